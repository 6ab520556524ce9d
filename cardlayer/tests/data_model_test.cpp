// The data model's table: its totals agree with the container capacities
// that SP 800-73-4 publishes (a wrong limit shows here), and an object's
// contents are judged by tag, order and length.
#include "piv/data_model.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace cardmw {
namespace {

TEST(DataModel, CapacitiesAreThoseOfTheStandard) {
    const struct {
        std::uint32_t tag;
        std::size_t capacity;
    } cases[] = {
        {0x5FC102, 2916}, {0x5FC105, 1905}, {0x5FC101, 1905}, {0x5FC10D, 1905},
        {0x5FC120, 1905}, {0x5FC103, 4006}, {0x5FC106, 1336}, {0x5FC108, 12710},
        {0x5FC109, 245},  {0x5FC10C, 128},  {0x5FC121, 7106},
    };
    for (const auto& c : cases) {
        const ObjectModel* model = dataModelOf(c.tag);
        ASSERT_NE(model, nullptr) << std::hex << c.tag;
        EXPECT_EQ(capacityOf(*model), c.capacity) << std::hex << c.tag;
    }
    EXPECT_EQ(dataModelOf(0x5FC1FF), nullptr);
}

TEST(DataModel, JudgesTagsOrderAndLengths) {
    const struct {
        std::uint32_t object;
        std::string_view contents;
        std::string fault;  // empty: within the model
    } cases[] = {
        // Elements may be left out; each may reach its limit.
        {0x5FC109, "", ""},
        {0x5FC109, "060F 414141414141414141414141414141 FE00", ""},
        {0x7E, "4F0BA0000003080000100001005F2F024000", ""},
        {0x5FC110, "7003010203 7101 00 FE00", ""},
        {0x5FC109, "0610 41414141414141414141414141414141",
         "Printed Information: tag 06 holds 16 bytes; the data model allows at most 15"},
        {0x5FC10C, "C1 02 0000",
         "Key History Object: tag C1 holds 2 bytes; the data model allows at most 1"},
        {0x5FC106, "BA 00 BC 00", "Security Object: tag BC is not a data element of this object"},
        {0x5FC102, "3400 3000",
         "Card Holder Unique Identifier: tag 30 stands after tag 34, against the object's order"},
        {0x5FC107, "F100 F100", "Card Capability Container: tag F1 stands twice"},
        {0x5FC102, "3005", "Card Holder Unique Identifier is not a sequence of BER-TLV items"},
        // An object the table does not describe is not judged.
        {0x5FC1FF, "3005", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dataModelFault(c.object, test::hex(c.contents)), c.fault) << c.contents;
}

}  // namespace
}  // namespace cardmw
