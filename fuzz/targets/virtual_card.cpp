// The virtual card's command processing: any bytes as command APDUs. The
// input is a sequence of commands, each a two-byte big-endian length and
// its bytes, sent to a fresh demo card in order (so chaining, GET RESPONSE
// and the PIN state are reached). Every answer is a well-formed response:
// at least a status word, never more than an extended Le asks for.
#include "virtual_card/virtual_card.h"

#include <algorithm>

#include "harness/fuzz_support.h"
#include "virtual_card/card_description.h"

using namespace cardmw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const CardDescription demo = demoCard();
    VirtualCard card(demo);
    fuzz::Input input(data, size);
    while (!input.empty()) {
        const std::size_t length = static_cast<std::size_t>(input.byte()) << 8 | input.byte();
        const auto command = input.take(length);
        // The command from a heap copy of its exact size, so that a read
        // past its end is seen.
        fuzz::Buffer apdu(command.size());
        std::copy(command.begin(), command.end(), apdu.data());
        const Bytes response = card.process(ByteView(apdu.data(), command.size()));
        FUZZ_CHECK(response.size() >= 2);
        FUZZ_CHECK(response.size() <= 65536 + 2);
        const std::uint8_t sw1 = response[response.size() - 2];
        // Data come only with 90 00 or 61 xx.
        if (response.size() > 2)
            FUZZ_CHECK(sw1 == 0x90 || sw1 == 0x61);
    }
    return 0;
}
