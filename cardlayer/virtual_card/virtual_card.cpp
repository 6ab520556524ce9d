#include "virtual_card.h"

#include <algorithm>

#include "core/tlv.h"

namespace cardmw {

namespace {
constexpr std::size_t minimumAidPrefix = 5;  // the registered application provider identifier

CardReply status(std::uint16_t s) {
    return CardReply{{}, s};
}

bool aidMatches(ByteView given, ByteView full) {
    return given.size() >= minimumAidPrefix && given.size() <= full.size() &&
           std::equal(given.begin(), given.end(), full.begin());
}

// The answer to a check of the PIN or PUK: the tries left after a wrong
// one.
CardReply pinOutcome(PinState::Outcome outcome, int triesLeft) {
    switch (outcome) {
        case PinState::Outcome::Ok:
            return status(sw::ok);
        case PinState::Outcome::Blocked:
            return status(sw::pinBlocked);
        case PinState::Outcome::Wrong:
            break;
    }
    return status(sw::wrongPin(triesLeft));
}

// The answer to a question without a PIN: is the PIN verified?
CardReply pinStatus(const PinState& pins) {
    if (pins.pinVerified())
        return status(sw::ok);
    const int left = pins.pinTriesLeft();
    return status(left > 0 ? sw::wrongPin(left) : sw::pinBlocked);
}

// The application property template of the PIV card application.
Bytes pivProperties() {
    Bytes inner;
    tlv::append(inner, 0x4F, pivAid);
    const std::uint8_t authority[] = {0xA0, 0x00, 0x00, 0x03, 0x08};
    tlv::append(inner, 0x79, tlv::encode(0x4F, authority));
    const std::string_view label = "Cardmw Virtual PIV";
    tlv::append(inner, 0x50,
                ByteView(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()));
    Bytes algorithms;
    for (std::uint8_t a : {algorithm::rsa1024, algorithm::rsa2048}) {
        const std::uint8_t id[] = {a};
        tlv::append(algorithms, 0x80, id);
    }
    tlv::append(algorithms, 0x06, {});
    tlv::append(inner, 0xAC, algorithms);
    return tlv::encode(0x61, inner);
}
}  // namespace

VirtualCard::VirtualCard(CardDescription description)
    : spec_(std::move(description)), pins_(spec_) {
    wipe(spec_.pin.data(), spec_.pin.size());
    wipe(spec_.puk.data(), spec_.puk.size());
}

VirtualCard::~VirtualCard() = default;

Bytes VirtualCard::atr() const {
    Bytes atr{0x3B, 0x88, 0x80, 0x01, 'C', 'a', 'r', 'd', 'm', 'w', 'V', 'C'};
    std::uint8_t check = 0;
    for (std::size_t i = 1; i < atr.size(); ++i) check ^= atr[i];
    atr.push_back(check);
    return atr;
}

void VirtualCard::reset() {
    std::lock_guard lock(mutex_);
    pins_.resetSecurityStatus();
    selected_ = Applet::None;
    pinJustVerified_ = false;
    chain_.reset();
    pending_.clear();
}

Bytes VirtualCard::process(ByteView apdu) {
    std::lock_guard lock(mutex_);
    auto decoded = decodeCommand(apdu);
    if (!decoded) {
        chain_.reset();
        pending_.clear();
        return respond(status(sw::wrongLength), std::nullopt);
    }
    Command command = std::move(*decoded);
    const std::uint8_t cla = command.cla;
    const std::uint8_t kind = cla & 0xF0;
    if (kind != 0x00 && kind != 0x10 && kind != 0x80 && kind != 0x90)
        return respond(status(sw::claNotSupported), std::nullopt);
    if (cla & 0x03)
        return respond(status(sw::channelNotSupported), std::nullopt);
    if (cla & 0x0C)
        return respond(status(sw::secureMessagingNotSupported), std::nullopt);

    if (command.ins == ins::getResponse && (cla & chainBit) == 0) {
        if (command.p1 != 0 || command.p2 != 0)
            return respond(status(sw::wrongP1P2), std::nullopt);
        if (pending_.empty())
            return respond(status(sw::noResponseAvailable), std::nullopt);
        CardReply rest{std::move(pending_), sw::ok};
        pending_.clear();
        return respond(std::move(rest), command.le ? command.le : anyLength);
    }
    pending_.clear();

    if (cla & chainBit) {
        if (chain_ &&
            (chain_->ins != command.ins || chain_->p1 != command.p1 || chain_->p2 != command.p2)) {
            chain_.reset();
            return respond(status(sw::lastCommandOfChainExpected), std::nullopt);
        }
        if (!chain_) {
            chain_ = std::move(command);
            chain_->cla &= static_cast<std::uint8_t>(~chainBit);
        } else {
            chain_->data.insert(chain_->data.end(), command.data.begin(), command.data.end());
        }
        if (chain_->data.size() > 65536) {
            chain_.reset();
            return respond(status(sw::wrongLength), std::nullopt);
        }
        return respond(status(sw::ok), std::nullopt);
    }
    if (chain_) {
        if (chain_->ins != command.ins || chain_->p1 != command.p1 || chain_->p2 != command.p2) {
            chain_.reset();
            return respond(status(sw::lastCommandOfChainExpected), std::nullopt);
        }
        Command whole = std::move(*chain_);
        chain_.reset();
        whole.data.insert(whole.data.end(), command.data.begin(), command.data.end());
        whole.le = command.le;
        whole.extended = command.extended;
        command = std::move(whole);
    }
    const auto le = command.le;
    const bool extended = command.extended;
    CardReply reply = dispatch(command);
    if (carriesSecret(command.ins))
        wipe(command.data.data(), command.data.size());
    if (le && *le == anyLength && extended)
        return respond(std::move(reply), 65536);
    return respond(std::move(reply), le);
}

Bytes VirtualCard::respond(CardReply reply, std::optional<std::size_t> le) {
    Bytes out;
    if (reply.sw != sw::ok || reply.data.empty()) {
        out.push_back(static_cast<std::uint8_t>(reply.sw >> 8));
        out.push_back(static_cast<std::uint8_t>(reply.sw));
        return out;
    }
    // A command without Le is answered as if Le were 00, as PIV cards on T=1
    // answer it (tools such as yubico-piv-tool send SELECT and GET DATA that
    // way and take only 90 00): up to 256 bytes now, the rest after 61 xx.
    std::size_t room = 256;
    if (le && *le != anyLength)
        room = *le;
    const std::size_t now = std::min(room, reply.data.size());
    out.assign(reply.data.begin(), reply.data.begin() + static_cast<std::ptrdiff_t>(now));
    pending_.assign(reply.data.begin() + static_cast<std::ptrdiff_t>(now), reply.data.end());
    if (pending_.empty()) {
        out.push_back(0x90);
        out.push_back(0x00);
    } else {
        out.push_back(0x61);
        out.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(pending_.size(), 256)));
    }
    return out;
}

CardReply VirtualCard::dispatch(const Command& command) {
    if (command.ins == ins::select) {
        pinJustVerified_ = false;
        return select(command);
    }
    switch (selected_) {
        case Applet::Piv:
            return piv(command);
        case Applet::AccessControl:
            return accessControl(command);
        case Applet::None:
            break;
    }
    pinJustVerified_ = false;
    return status(sw::insNotSupported);
}

CardReply VirtualCard::select(const Command& c) {
    if (c.cla != 0x00)
        return status(sw::claNotSupported);
    if (c.p1 != 0x04 || (c.p2 != 0x00 && c.p2 != 0x0C))
        return status(sw::wrongP1P2);
    if (c.data.empty())
        return status(sw::wrongLength);
    if (aidMatches(c.data, pivAid)) {
        selected_ = Applet::Piv;
        return c.p2 == 0x0C ? status(sw::ok) : CardReply{pivProperties(), sw::ok};
    }
    if (aidMatches(c.data, accessControlAid)) {
        selected_ = Applet::AccessControl;
        return status(sw::ok);
    }
    return status(sw::notFound);
}

CardReply VirtualCard::accessControl(const Command& c) {
    pinJustVerified_ = false;
    if (c.ins != ins::verify)
        return status(sw::insNotSupported);
    if (c.p1 != 0x00 || c.p2 != 0x00)
        return status(sw::wrongP1P2);
    if (!c.data.empty())
        return status(sw::wrongData);
    return pinStatus(pins_);
}

CardReply VirtualCard::piv(const Command& c) {
    const bool fresh = pinJustVerified_;
    pinJustVerified_ = false;
    if (c.cla != 0x00)
        return status(sw::claNotSupported);
    switch (c.ins) {
        case ins::getData:
            return getData(c);
        case ins::verify:
            return verify(c);
        case ins::changeReferenceData:
            return changeReference(c);
        case ins::resetRetryCounter:
            return resetRetryCounter(c);
        case ins::generalAuthenticate: {
            // "PIN always" keys take the PIN for the one command after it.
            pinJustVerified_ = fresh;
            CardReply reply = generalAuthenticate(c);
            pinJustVerified_ = false;
            return reply;
        }
        default:
            return status(sw::insNotSupported);
    }
}

CardReply VirtualCard::getData(const Command& c) {
    if (c.p1 != 0x3F || c.p2 != 0xFF)
        return status(sw::wrongP1P2);
    auto items = tlv::readItems(c.data);
    if (!items || items->size() != 1 || (*items)[0].tag != 0x5C || (*items)[0].value.empty() ||
        (*items)[0].value.size() > 3)
        return status(sw::wrongData);
    std::uint32_t tag = 0;
    for (std::uint8_t b : (*items)[0].value) tag = tag << 8 | b;
    auto it = spec_.objects.find(tag);
    if (it == spec_.objects.end())
        return status(sw::notFound);
    if (spec_.protectedTags.count(tag) != 0 && !pins_.pinVerified())
        return status(sw::securityNotSatisfied);
    return CardReply{it->second, sw::ok};
}

CardReply VirtualCard::verify(const Command& c) {
    if (c.p2 != pinReference)
        return status(sw::referenceNotFound);
    if (c.p1 == 0xFF) {
        if (!c.data.empty())
            return status(sw::wrongLength);
        pins_.resetSecurityStatus();
        return status(sw::ok);
    }
    if (c.p1 != 0x00)
        return status(sw::wrongP1P2);
    if (c.data.empty())
        return pinStatus(pins_);
    if (c.data.size() != 8)
        return status(sw::wrongData);
    const PinState::Outcome outcome = pins_.verifyPin(c.data);
    pinJustVerified_ = outcome == PinState::Outcome::Ok;
    return pinOutcome(outcome, pins_.pinTriesLeft());
}

CardReply VirtualCard::changeReference(const Command& c) {
    if (c.p1 != 0x00)
        return status(sw::wrongP1P2);
    if (c.p2 != pinReference && c.p2 != pukReference)
        return status(sw::referenceNotFound);
    if (c.data.size() != 16)
        return status(sw::wrongData);
    const ByteView data(c.data);
    const bool isPin = c.p2 == pinReference;
    const auto outcome = isPin ? pins_.verifyPin(data.first(8)) : pins_.verifyPuk(data.first(8));
    if (outcome == PinState::Outcome::Ok) {
        if (isPin)
            pins_.changePin(data.subspan(8));
        else
            pins_.changePuk(data.subspan(8));
    }
    return pinOutcome(outcome, isPin ? pins_.pinTriesLeft() : pins_.pukTriesLeft());
}

CardReply VirtualCard::resetRetryCounter(const Command& c) {
    if (c.p1 != 0x00)
        return status(sw::wrongP1P2);
    if (c.p2 != pinReference)
        return status(sw::referenceNotFound);
    if (c.data.size() != 16)
        return status(sw::wrongData);
    const ByteView data(c.data);
    const PinState::Outcome outcome = pins_.verifyPuk(data.first(8));
    if (outcome == PinState::Outcome::Ok)
        pins_.unblockPin(data.subspan(8));
    return pinOutcome(outcome, pins_.pukTriesLeft());
}

CardReply VirtualCard::generalAuthenticate(const Command& c) {
    auto key = spec_.keys.find(c.p2);
    if (key == spec_.keys.end() || pivAlgorithmOf(key->second.get()) != c.p1)
        return status(sw::wrongP1P2);
    switch (key->second.policy) {
        case PivKey::PinPolicy::Never:
            break;
        case PivKey::PinPolicy::Once:
            if (!pins_.pinVerified())
                return status(sw::securityNotSatisfied);
            break;
        case PivKey::PinPolicy::Always:
            if (!pins_.pinVerified() || !pinJustVerified_)
                return status(sw::securityNotSatisfied);
            break;
    }
    auto outer = tlv::readItems(c.data);
    if (!outer || outer->size() != 1 || (*outer)[0].tag != authentication::templateTag)
        return status(sw::wrongData);
    auto inner = tlv::readItems((*outer)[0].value);
    if (!inner)
        return status(sw::wrongData);
    std::optional<ByteView> challenge;
    bool responseAsked = false;
    for (const auto& item : *inner) {
        if (item.tag == authentication::challengeTag && !challenge)
            challenge = item.value;
        else if (item.tag == authentication::responseTag && item.value.empty() && !responseAsked)
            responseAsked = true;
        else
            return status(sw::wrongData);
    }
    if (!challenge || !responseAsked)
        return status(sw::wrongData);
    auto result = rsaRawPrivate(key->second.get(), *challenge);
    if (!result)
        return status(sw::wrongData);
    return CardReply{
        tlv::encode(authentication::templateTag, tlv::encode(authentication::responseTag, *result)),
        sw::ok};
}

}  // namespace cardmw
