// The virtual card's commands that change it: any bytes as command APDUs
// (two-byte big-endian length, bytes, repeated) to a fresh demo card whose
// session has already authenticated with the card management key, so that
// GENERATE, PUT DATA and the PIN and PUK commands are reached. Every answer
// is a well-formed response, and whatever the card keeps afterwards is a
// card file that reads back as the same card.
#include "core/tlv.h"
#include "harness/card_commands.h"
#include "virtual_card/card_file.h"
#include "virtual_card/virtual_card.h"

using namespace cardmw;

namespace {
Bytes authenticate(VirtualCard& card) {
    const SymmetricAlgorithm& tdes = *symmetricAlgorithm(0x03);
    const Bytes key = ManagementKey::defaultValue();
    card.process(Bytes{0x00, 0xA4, 0x04, 0x00, 0x05, 0xA0, 0x00, 0x00, 0x03, 0x08});
    const Bytes first =
        card.process(Bytes{0x00, 0x87, 0x03, 0x9B, 0x04, 0x7C, 0x02, 0x80, 0x00, 0x00});
    const auto outer = tlv::readItem(ByteView(first).first(first.size() - 2));
    FUZZ_CHECK(outer.has_value());
    const auto witness = tlv::find(outer->value, 0x80);
    FUZZ_CHECK(witness.has_value());
    const Bytes plain = *blockCipher(tdes, key, witness->value, false);
    Bytes second{0x00, 0x87, 0x03, 0x9B, 0x16, 0x7C, 0x14, 0x80, 0x08};
    second.insert(second.end(), plain.begin(), plain.end());
    second.insert(second.end(), {0x81, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 0x00});
    return card.process(second);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const CardDescription demo = demoCard();
    VirtualCard card(demo);
    const Bytes authenticated = authenticate(card);
    FUZZ_CHECK(authenticated.size() >= 2 && authenticated[authenticated.size() - 2] == 0x90);
    fuzz::Input input(data, size);
    fuzz::sendCommands(card, input);
    const std::string text = cardFileText(card.state());
    auto back = readCardFile(text);
    FUZZ_CHECK(std::holds_alternative<CardDescription>(back));
    FUZZ_CHECK(cardFileText(std::get<CardDescription>(back)) == text);
    return 0;
}
