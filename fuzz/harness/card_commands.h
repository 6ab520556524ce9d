// The command loop of the virtual card's targets: the input as command
// APDUs, each a two-byte big-endian length and its bytes, sent in order, and
// every answer a well-formed response: at least a status word, never more
// than an extended Le asks for, data only with 90 00 or 61 xx.
#pragma once

#include <algorithm>

#include "harness/fuzz_support.h"
#include "virtual_card/virtual_card.h"

namespace fuzz {

inline void sendCommands(cardmw::VirtualCard& card, Input& input) {
    while (!input.empty()) {
        const std::size_t length = static_cast<std::size_t>(input.byte()) << 8 | input.byte();
        const auto command = input.take(length);
        // The command from a heap copy of its exact size, so that a read
        // past its end is seen.
        Buffer apdu(command.size());
        std::copy(command.begin(), command.end(), apdu.data());
        const cardmw::Bytes response = card.process(cardmw::ByteView(apdu.data(), command.size()));
        FUZZ_CHECK(response.size() >= 2);
        FUZZ_CHECK(response.size() <= 65536 + 2);
        const std::uint8_t sw1 = response[response.size() - 2];
        if (response.size() > 2)
            FUZZ_CHECK(sw1 == 0x90 || sw1 == 0x61);
    }
}

}  // namespace fuzz
