// The replay reader, and the card channel's limits on what a card may make
// the layer fetch, seen through both faces.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/card_channel.h"
#include "ovbsi21.h"
#include "ovpivapi.h"
#include "portable.h"
#include "readers/registry.h"
#include "replay/replay_driver.h"

namespace cardmw {
namespace {

Bytes stream(const std::vector<Bytes>& entries) {
    Bytes out;
    for (const auto& e : entries) {
        out.push_back(static_cast<std::uint8_t>(e.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(e.size()));
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

const Bytes atr{0x3B, 0x00};

class Replay : public ::testing::Test {
  protected:
    void SetUp() override {
        portable::SetEnv("CARDMW_READERS", "replay");
        portable::SetEnv("CARDMW_REPLAY", std::nullopt);
        portable::SetEnv("CARDMW_TRACE", std::nullopt);
        ReaderRegistry::reload();
    }
    void TearDown() override {
        portable::SetEnv("CARDMW_READERS", std::nullopt);
        ReaderRegistry::reload();
    }

    std::unique_ptr<CardChannel> open() {
        std::unique_ptr<CardConnection> connection;
        EXPECT_EQ(
            ReaderRegistry::instance().connect(replay::readerName, ShareMode::Shared, connection),
            ReaderStatus::Ok);
        return std::make_unique<CardChannel>(std::move(connection), nullptr);
    }
};

TEST_F(Replay, AnswersEntriesInOrderThenTheCardIsGone) {
    replay::load(stream({atr, {0x90, 0x00}, {0x01, 0x02, 0x6A, 0x82}}));
    std::unique_ptr<CardConnection> connection;
    ASSERT_EQ(ReaderRegistry::instance().connect(replay::readerName, ShareMode::Shared, connection),
              ReaderStatus::Ok);
    EXPECT_EQ(connection->atr(), atr);
    Bytes response;
    const Bytes command{0x00, 0xA4, 0x04, 0x00};
    ASSERT_EQ(connection->transmit(command, response), ReaderStatus::Ok);
    EXPECT_EQ(response, (Bytes{0x90, 0x00}));
    ASSERT_EQ(connection->transmit(command, response), ReaderStatus::Ok);
    EXPECT_EQ(response, (Bytes{0x01, 0x02, 0x6A, 0x82}));
    EXPECT_EQ(connection->transmit(command, response), ReaderStatus::CardRemoved);
}

TEST_F(Replay, AnEntryCutByTheEndAnswersWhatIsThere) {
    Bytes s = stream({atr});
    s.insert(s.end(), {0x00, 0x10, 0x90});
    replay::load(s);
    auto channel = open();
    Bytes response;
    // One byte is no response at all: the channel calls it a reader failure.
    EXPECT_EQ(channel->transmitRaw(Bytes{0x00, 0xCA, 0x00, 0x00}, response),
              ReaderStatus::ReaderFailure);
    EXPECT_EQ(response, Bytes{0x90});
}

TEST_F(Replay, NoStreamNoCard) {
    replay::load({});
    std::unique_ptr<CardConnection> connection;
    EXPECT_EQ(ReaderRegistry::instance().connect(replay::readerName, ShareMode::Shared, connection),
              ReaderStatus::NoCard);
    EXPECT_EQ(ReaderRegistry::instance().connect("Virtual Card 0", ShareMode::Shared, connection),
              ReaderStatus::UnknownReader);
}

// Cards that would keep the layer fetching: each answer exceeds a limit.
struct Overlong {
    const char* name;
    std::vector<Bytes> answers;
};

std::vector<Bytes> repeated(const Bytes& answer, std::size_t times) {
    return std::vector<Bytes>(times, answer);
}

Bytes part(std::size_t size, std::uint8_t sw1, std::uint8_t sw2) {
    Bytes b(size, 0x5A);
    b.push_back(sw1);
    b.push_back(sw2);
    return b;
}

class CardChannelLimits : public Replay, public ::testing::WithParamInterface<Overlong> {};

TEST_P(CardChannelLimits, StopWithResponseTooLong) {
    std::vector<Bytes> entries{atr};
    for (const auto& a : GetParam().answers) entries.push_back(a);
    replay::load(stream(entries));
    auto channel = open();
    const Response r = channel->transmit(
        Command{.ins = 0xCB, .p1 = 0x3F, .p2 = 0xFF, .data = {0x5C, 0x01, 0x7E}, .le = anyLength});
    EXPECT_EQ(r.reader, ReaderStatus::ResponseTooLong);
    EXPECT_TRUE(r.data.empty());
    EXPECT_LE(channel->apduCount(), 1025u);
}

INSTANTIATE_TEST_SUITE_P(
    Cards, CardChannelLimits,
    ::testing::Values(Overlong{"Endless61NoData", repeated({0x61, 0x00}, 1100)},
                      Overlong{"Endless61OneByte", repeated(part(1, 0x61, 0x01), 1100)},
                      Overlong{"MoreThan64KiB", repeated(part(256, 0x61, 0x00), 300)},
                      Overlong{"OneHugeAnswerThenMore",
                               {part(65533, 0x61, 0x00), part(10, 0x90, 0x00)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Replay, AnAnswerOfExactlyTheLimitIsTaken) {
    // 256 parts of 256 bytes: exactly 64 KiB.
    std::vector<Bytes> entries{atr};
    for (int i = 0; i < 255; ++i) entries.push_back(part(256, 0x61, 0x00));
    entries.push_back(part(256, 0x90, 0x00));
    replay::load(stream(entries));
    auto channel = open();
    const Response r = channel->transmit(
        Command{.ins = 0xCB, .p1 = 0x3F, .p2 = 0xFF, .data = {0x5C, 0x01, 0x7E}, .le = anyLength});
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.data.size(), 65536u);
}

TEST_F(Replay, BothFacesNameTheLimitClearly) {
    std::vector<Bytes> entries{atr, {0x90, 0x00}};  // SELECT
    for (const auto& a : repeated({0x61, 0x00}, 1100)) entries.push_back(a);
    replay::load(stream(entries));

    std::uint32_t h = 0;
    ASSERT_EQ(gscBsiUtilConnect(replay::readerName, std::strlen(replay::readerName) + 1, &h),
              BSI_OK);
    std::uint32_t count = 0;
    EXPECT_EQ(gscBsiGcReadTagList(h, "A0000001163000", 15, nullptr, &count), BSI_UNKNOWN_ERROR);
    char text[BSI_ERROR_TEXT_SIZE] = {};
    ASSERT_EQ(gscBsiUtilGetExtendedErrorText(h, text), BSI_OK);
    EXPECT_STREQ(text,
                 "gscBsiGcReadTagList: GET DATA 5FC102 (container 3000) failed: the card's answer "
                 "was longer than "
                 "any card object (over 64 KiB or 1024 parts)");
    gscBsiUtilDisconnect(h);

    entries = {atr};
    for (const auto& a : repeated({0x61, 0x00}, 1100)) entries.push_back(a);
    replay::load(stream(entries));
    std::uint8_t description[] = {0x7F, 0x21, 0x0C, 0x81, 0x08, 'R',  'e', 'p',
                                  'l',  'a',  'y',  ' ',  '0',  0x90, 0x00};
    std::uint32_t length = sizeof description;
    ASSERT_EQ(pivConnect(1, description, &length, &h), PIV_SUCCESS);
    std::uint32_t size = 0;
    EXPECT_EQ(pivGetData(h, "2.16.840.1.101.3.7.2.48.0", 26, nullptr, &size),
              PIV_CARD_READER_ERROR);
    pivDisconnect(h);
}

}  // namespace
}  // namespace cardmw
