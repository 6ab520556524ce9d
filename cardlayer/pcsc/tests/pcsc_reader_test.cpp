// The PC/SC driver against a real pcscd, with the virtual card served into
// "Virtual PCD 00 00" by cardmw-vpcd and "Virtual PCD 00 01" left empty.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "pcsc/pcsc_driver.h"
#include "virtual_card/virtual_card.h"
#include "vpcd_fixture.h"

namespace cardmw::testing {
namespace {

const Bytes kSelectPiv{0x00, 0xA4, 0x04, 0x00, 0x09, 0xA0, 0x00, 0x00,
                       0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x00};

std::uint16_t statusWord(const Bytes& response) {
    return response.size() < 2
               ? 0
               : static_cast<std::uint16_t>(response[response.size() - 2] << 8 | response.back());
}

using PcscReaders = VpcdTest;

TEST_F(PcscReaders, ListsTheVpcdReadersInPcscdsOrder) {
    pcsc::Driver driver;
    std::vector<std::string> names{"already there"};
    ASSERT_EQ(driver.listReaders(names), ReaderStatus::Ok);
    const auto served = std::find(names.begin(), names.end(), kServedReader);
    const auto empty = std::find(names.begin(), names.end(), kEmptyReader);
    ASSERT_NE(served, names.end());
    ASSERT_NE(empty, names.end());
    EXPECT_LT(served, empty);
    EXPECT_EQ(names.front(), "already there");  // appended, not replaced
}

TEST_F(PcscReaders, ConnectsAndTalksToTheServedCard) {
    pcsc::Driver driver;
    std::unique_ptr<CardConnection> connection;
    ASSERT_EQ(driver.connect(kServedReader, ShareMode::Shared, connection), ReaderStatus::Ok);
    EXPECT_EQ(connection->atr(), VirtualCard(demoCard()).atr());
    Bytes response;
    ASSERT_EQ(connection->transmit(kSelectPiv, response), ReaderStatus::Ok);
    EXPECT_EQ(statusWord(response), 0x9000);
    // The application property template names the PIV application.
    EXPECT_EQ(response.front(), 0x61);
    EXPECT_EQ(connection->disconnect(Disposition::Leave), ReaderStatus::Ok);
    EXPECT_EQ(connection->transmit(kSelectPiv, response), ReaderStatus::CardRemoved);
    EXPECT_EQ(connection->disconnect(Disposition::Leave), ReaderStatus::CardRemoved);
}

TEST_F(PcscReaders, AnEmptyOrUnknownReaderGivesNoConnection) {
    struct Case {
        const char* reader;
        ReaderStatus status;
    };
    for (const Case c : {Case{kEmptyReader, ReaderStatus::NoCard},
                         Case{"No Such Reader 00 00", ReaderStatus::UnknownReader}}) {
        pcsc::Driver driver;
        std::unique_ptr<CardConnection> connection;
        EXPECT_EQ(driver.connect(c.reader, ShareMode::Shared, connection), c.status) << c.reader;
        EXPECT_FALSE(connection);
    }
}

TEST_F(PcscReaders, ACardHeldExclusivelyRefusesOtherConnections) {
    pcsc::Driver holder;
    pcsc::Driver other;
    std::unique_ptr<CardConnection> held;
    std::unique_ptr<CardConnection> refused;
    ASSERT_EQ(holder.connect(kServedReader, ShareMode::Exclusive, held), ReaderStatus::Ok);
    for (const ShareMode mode : {ShareMode::Shared, ShareMode::Exclusive}) {
        EXPECT_EQ(other.connect(kServedReader, mode, refused), ReaderStatus::SharingViolation);
    }
    held.reset();  // closing releases the card
    EXPECT_EQ(other.connect(kServedReader, ShareMode::Shared, refused), ReaderStatus::Ok);
    // ...and a shared connection keeps an exclusive one out.
    EXPECT_EQ(holder.connect(kServedReader, ShareMode::Exclusive, held),
              ReaderStatus::SharingViolation);
}

TEST_F(PcscReaders, TransactionsBeginAndEndInPairs) {
    pcsc::Driver driver;
    std::unique_ptr<CardConnection> connection;
    ASSERT_EQ(driver.connect(kServedReader, ShareMode::Shared, connection), ReaderStatus::Ok);
    EXPECT_EQ(connection->endTransaction(), ReaderStatus::NotTransacted);
    EXPECT_EQ(connection->beginTransaction(true), ReaderStatus::Ok);
    Bytes response;
    EXPECT_EQ(connection->transmit(kSelectPiv, response), ReaderStatus::Ok);
    EXPECT_EQ(connection->endTransaction(), ReaderStatus::Ok);
    EXPECT_EQ(connection->endTransaction(), ReaderStatus::NotTransacted);
    // A connection closed inside a transaction does not keep the card.
    EXPECT_EQ(connection->beginTransaction(false), ReaderStatus::Ok);
    connection.reset();
    pcsc::Driver other;
    std::unique_ptr<CardConnection> exclusive;
    EXPECT_EQ(other.connect(kServedReader, ShareMode::Exclusive, exclusive), ReaderStatus::Ok);
}

// However pcscd and the reader report it (the card known gone; a command
// sent before pcscd polled the reader; a card gone in the middle of a
// command), a pulled card is a removed card, and the connection says so in
// the words a user reads.
TEST_F(PcscReaders, APulledCardIsRemovedWhateverPcscdKnowsOfIt) {
    const Bytes getChuid{0x00, 0xCB, 0x3F, 0xFF, 0x05, 0x5C, 0x03, 0x5F, 0xC1, 0x02, 0x00};
    enum class Pulled { PcscdKnows, PcscdDoesNotKnowYet, InTheMiddleOfACommand };
    const std::pair<Pulled, const char*> cases[] = {
        {Pulled::PcscdKnows, "pulled out, and pcscd knows"},
        {Pulled::PcscdDoesNotKnowYet, "pulled out just now: pcscd does not know yet"},
        {Pulled::InTheMiddleOfACommand, "pulled out in the middle of a command"}};
    for (const auto& [pulled, name] : cases) {
        SCOPED_TRACE(name);
        card_.reset();
        card_ = std::make_unique<ServedCard>(
            pulled == Pulled::InTheMiddleOfACommand ? toHex(ByteView(getChuid).first(4)) : "");
        ASSERT_TRUE(card_->ready()) << card_->output();
        pcsc::Driver driver;
        std::unique_ptr<CardConnection> connection;
        ASSERT_EQ(driver.connect(kServedReader, ShareMode::Shared, connection), ReaderStatus::Ok);
        Bytes response;
        ASSERT_EQ(connection->transmit(kSelectPiv, response), ReaderStatus::Ok);
        if (pulled == Pulled::PcscdKnows) {
            card_->stop(SIGKILL);
        } else if (pulled == Pulled::PcscdDoesNotKnowYet) {
            card_->pull();
        }
        EXPECT_EQ(connection->transmit(getChuid, response), ReaderStatus::CardRemoved)
            << connection->failureDetail();
        EXPECT_TRUE(response.empty());
        EXPECT_EQ(connection->failureDetail().rfind("SCardTransmit: ", 0), 0u)
            << connection->failureDetail();
        EXPECT_EQ(connection->beginTransaction(true), ReaderStatus::CardRemoved);
        EXPECT_EQ(connection->failureDetail().rfind("SCardBeginTransaction: ", 0), 0u)
            << connection->failureDetail();
    }
}

}  // namespace
}  // namespace cardmw::testing
