#include <openssl/crypto.h>

#include <algorithm>

#include "virtual_card.h"

namespace cardmw {

namespace {
bool samePadded(const Bytes& value, ByteView padded) {
    std::uint8_t expected[8];
    std::fill(std::begin(expected), std::end(expected), 0xFF);
    std::copy_n(value.begin(), std::min<std::size_t>(value.size(), 8), expected);
    const bool same = padded.size() == 8 && CRYPTO_memcmp(expected, padded.data(), 8) == 0;
    wipe(expected, sizeof expected);
    return same;
}

// The value without its FF padding.
void assignUnpadded(Bytes& value, ByteView padded) {
    wipe(value.data(), value.size());
    const auto end = std::find(padded.begin(), padded.end(), 0xFF);
    value.assign(padded.begin(), end);
}
}  // namespace

PinState::PinState(CardDescription& card) : card_(card) {}

PinState::Outcome PinState::verifyPin(ByteView value) {
    if (card_.pinLeft == 0)
        return Outcome::Blocked;
    if (samePadded(card_.pin, value)) {
        card_.pinLeft = card_.pinTries;
        verified_ = true;
        return Outcome::Ok;
    }
    --card_.pinLeft;
    verified_ = false;
    return Outcome::Wrong;
}

PinState::Outcome PinState::verifyPuk(ByteView value) {
    if (card_.pukLeft == 0)
        return Outcome::Blocked;
    if (samePadded(card_.puk, value)) {
        card_.pukLeft = card_.pukTries;
        return Outcome::Ok;
    }
    --card_.pukLeft;
    return Outcome::Wrong;
}

void PinState::changePin(ByteView value) {
    assignUnpadded(card_.pin, value);
}

void PinState::changePuk(ByteView value) {
    assignUnpadded(card_.puk, value);
}

void PinState::unblockPin(ByteView value) {
    changePin(value);
    card_.pinLeft = card_.pinTries;
}

}  // namespace cardmw
