// What the command families of the virtual card share: the reply and the
// answers about the PIN.
#pragma once

#include "virtual_card.h"

namespace cardmw {

inline CardReply status(std::uint16_t s) {
    return CardReply{{}, s};
}

// The answer to a question without a PIN: is the PIN verified?
inline CardReply pinStatus(const PinState& pins) {
    if (pins.pinVerified())
        return status(sw::ok);
    const int left = pins.pinTriesLeft();
    return status(left > 0 ? sw::wrongPin(left) : sw::pinBlocked);
}

}  // namespace cardmw
