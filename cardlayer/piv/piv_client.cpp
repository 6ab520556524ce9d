#include "piv_client.h"

#include <algorithm>

#include "core/tlv.h"
#include "piv_objects.h"

namespace cardmw {

std::optional<PivPin> PivPin::from(ByteView pin) {
    if (pin.empty() || pin.size() > maxLength)
        return std::nullopt;
    return PivPin(pin);
}

PivPin::PivPin(ByteView pin) {
    padded_.bytes().assign(maxLength, 0xFF);
    std::copy(pin.begin(), pin.end(), padded_.bytes().begin());
}

PivClient::PivClient(std::unique_ptr<CardChannel> channel) : channel_(std::move(channel)) {}

Response PivClient::select(ByteView aid) {
    Command c{0x00, 0xA4, 0x04, 0x00, Bytes(aid.begin(), aid.end()), 0, false};
    Response r = channel_->transmit(c);
    if (r.reader != ReaderStatus::Ok)
        return r;
    const bool isPiv =
        r.sw == sw::ok && aid.size() >= sizeof pivAidTruncated &&
        std::equal(std::begin(pivAidTruncated), std::end(pivAidTruncated), aid.begin());
    // A successful select of another application deselects PIV; a failed
    // select leaves the card's selection as it was.
    if (r.sw == sw::ok)
        pivSelected_ = isPiv;
    return r;
}

Response PivClient::ensurePivSelected() {
    if (pivSelected_)
        return Response{ReaderStatus::Ok, sw::ok, {}};
    return select(pivAidTruncated);
}

Response PivClient::getData(std::uint32_t tag) {
    if (auto it = cache_.find(tag); it != cache_.end())
        return Response{ReaderStatus::Ok, it->second.sw, it->second.data};
    Command c{0x00, 0xCB, 0x3F, 0xFF, {}, 0, false};
    c.data.push_back(0x5C);
    c.data.push_back(static_cast<std::uint8_t>(tlv::tagSize(tag)));
    tlv::appendTag(c.data, tag);
    Response r = channel_->transmit(c);
    if (r.reader == ReaderStatus::Ok && (r.sw == sw::ok || r.sw == sw::notFound))
        cache_[tag] = CachedAnswer{r.sw, r.data, pinVerified_};
    return r;
}

Response PivClient::verifyPin(const PivPin& pin) {
    const ByteView padded = pin.padded();
    Command c{0x00,         0x20, 0x00, pinReference, Bytes(padded.begin(), padded.end()),
              std::nullopt, false};
    Response r = channel_->transmit(c);
    wipe(c.data.data(), c.data.size());
    if (r.reader != ReaderStatus::Ok)
        return r;
    const bool wasVerified = pinVerified_;
    pinVerified_ = r.sw == sw::ok;
    if (wasVerified && !pinVerified_)
        dropPinDependentEntries();
    return r;
}

Response PivClient::resetSecurityStatus() {
    Command c{0x00, 0x20, 0xFF, pinReference, {}, std::nullopt, false};
    Response r = channel_->transmit(c);
    if (r.reader == ReaderStatus::Ok) {
        pinVerified_ = false;
        dropPinDependentEntries();
    }
    return r;
}

Response PivClient::generalAuthenticate(std::uint8_t algorithm, std::uint8_t keyReference,
                                        ByteView templ) {
    Command c{0x00, 0x87, algorithm, keyReference, Bytes(templ.begin(), templ.end()), 0, false};
    return channel_->transmit(c);
}

ReaderStatus PivClient::passthrough(ByteView apdu, Bytes& response) {
    forgetCardState();
    return channel_->transmitRaw(apdu, response);
}

void PivClient::forgetCardState() {
    cache_.clear();
    pivSelected_ = false;
    pinVerified_ = false;
}

void PivClient::dropPinDependentEntries() {
    std::erase_if(cache_, [](const auto& entry) { return entry.second.readWithPin; });
}

}  // namespace cardmw
