#include <openssl/crypto.h>

#include <algorithm>

#include "virtual_card.h"

namespace cardmw {

namespace {
Bytes padded(const Bytes& value) {
    Bytes out(8, 0xFF);
    std::copy_n(value.begin(), std::min<std::size_t>(value.size(), 8), out.begin());
    return out;
}
bool same(const Bytes& a, ByteView b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

PinState::PinState(const CardDescription& description)
    : pin_(padded(description.pin)),
      puk_(padded(description.puk)),
      pinLimit_(description.pinTries),
      pukLimit_(description.pukTries),
      pinLeft_(description.pinTries),
      pukLeft_(description.pukTries) {}

PinState::~PinState() {
    wipe(pin_.data(), pin_.size());
    wipe(puk_.data(), puk_.size());
}

PinState::Outcome PinState::verifyPin(ByteView value) {
    if (pinLeft_ == 0)
        return Outcome::Blocked;
    if (same(pin_, value)) {
        pinLeft_ = pinLimit_;
        verified_ = true;
        return Outcome::Ok;
    }
    --pinLeft_;
    verified_ = false;
    return Outcome::Wrong;
}

PinState::Outcome PinState::verifyPuk(ByteView value) {
    if (pukLeft_ == 0)
        return Outcome::Blocked;
    if (same(puk_, value)) {
        pukLeft_ = pukLimit_;
        return Outcome::Ok;
    }
    --pukLeft_;
    return Outcome::Wrong;
}

void PinState::changePin(ByteView value) {
    wipe(pin_.data(), pin_.size());
    pin_.assign(value.begin(), value.end());
}

void PinState::changePuk(ByteView value) {
    wipe(puk_.data(), puk_.size());
    puk_.assign(value.begin(), value.end());
}

void PinState::unblockPin(ByteView value) {
    changePin(value);
    pinLeft_ = pinLimit_;
}

}  // namespace cardmw
