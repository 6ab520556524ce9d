// The card file reader of cardmw-vpcd --card: any bytes as the file's text.
// It reads a card or gives one fault text; a card it reads is written back
// to a text that reads as the same card.
#include "virtual_card/card_file.h"

#include <string>
#include <variant>

#include "harness/fuzz_support.h"

using namespace cardmw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto card = readCardFile(text);
    if (const auto* fault = std::get_if<std::string>(&card)) {
        FUZZ_CHECK(!fault->empty());
        return 0;
    }
    const std::string written = cardFileText(std::get<CardDescription>(card));
    auto again = readCardFile(written);
    FUZZ_CHECK(std::holds_alternative<CardDescription>(again));
    FUZZ_CHECK(cardFileText(std::get<CardDescription>(again)) == written);
    return 0;
}
