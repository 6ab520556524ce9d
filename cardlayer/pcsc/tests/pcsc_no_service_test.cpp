// Without pcscd there are no PC/SC readers, which is not an error. Run with
// PCSCLITE_CSOCK_NAME pointing where no pcscd listens, so that it holds on
// a machine where pcscd runs too.
#include <gtest/gtest.h>

#include "pcsc/pcsc_driver.h"

namespace cardmw::pcsc {
namespace {

TEST(PcscWithoutService, NoPcscdIsNoReadersAndNoReaderOfAnyName) {
    Driver driver;
    std::vector<std::string> names;
    EXPECT_EQ(driver.listReaders(names), ReaderStatus::NoService);
    EXPECT_TRUE(names.empty());
    std::unique_ptr<CardConnection> connection;
    EXPECT_EQ(driver.connect("Virtual PCD 00 00", ShareMode::Shared, connection),
              ReaderStatus::UnknownReader);
    EXPECT_FALSE(connection);
}

}  // namespace
}  // namespace cardmw::pcsc
