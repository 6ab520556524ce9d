// The virtual card's command processing: any bytes as command APDUs. The
// input is a sequence of commands, each a two-byte big-endian length and
// its bytes, sent to a fresh demo card in order (so chaining, GET RESPONSE
// and the PIN state are reached). Every answer is a well-formed response:
// at least a status word, never more than an extended Le asks for.
#include "virtual_card/virtual_card.h"

#include "harness/card_commands.h"
#include "virtual_card/card_description.h"

using namespace cardmw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const CardDescription demo = demoCard();
    VirtualCard card(demo);
    fuzz::Input input(data, size);
    fuzz::sendCommands(card, input);
    return 0;
}
