// The PIV card client's own rules, apart from any card.
#include "piv/piv_client.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace cardmw {
namespace {

// VERIFY carries 1 to 8 bytes padded with FF; anything else is refused
// whole, never cut to fit.
TEST(PivPinTest, TakesOneToEightBytesPaddedAndRefusesTheRest) {
    struct Case {
        const char* pin;
        const char* padded;  // nullptr: refused
    } cases[] = {
        {"", nullptr},
        {"1", "31FFFFFFFFFFFFFF"},
        {"123456", "313233343536FFFF"},
        {"12345678", "3132333435363738"},
        {"123456789", nullptr},
        {"1234567890123456", nullptr},
    };
    for (const auto& c : cases) {
        const std::string text(c.pin);
        const auto pin =
            PivPin::from(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        if (c.padded == nullptr) {
            EXPECT_FALSE(pin) << c.pin;
            continue;
        }
        ASSERT_TRUE(pin) << c.pin;
        EXPECT_EQ(toHex(pin->padded()), c.padded);
    }
}

}  // namespace
}  // namespace cardmw
