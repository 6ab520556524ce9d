// The bridge's side of the vpcd protocol, over a socket pair: no pcscd.
#include "vpcd_bridge/vpcd_link.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/trace.h"
#include "fake_vpcd.h"
#include "piv/piv_explainer.h"
#include "virtual_card/virtual_card.h"

namespace cardmw::vpcd {
namespace {

using testing::FakeVpcd;

TEST(VpcdFrame, LengthIsTwoBytesBigEndian) {
    struct Case {
        std::size_t size;
        std::uint8_t high, low;
    };
    for (const Case c : {Case{0, 0x00, 0x00}, Case{1, 0x00, 0x01}, Case{261, 0x01, 0x05},
                         Case{65535, 0xFF, 0xFF}}) {
        const Bytes payload(c.size, 0xAB);
        const std::optional<Bytes> message = frame(payload);
        ASSERT_TRUE(message) << c.size;
        ASSERT_EQ(message->size(), c.size + 2);
        EXPECT_EQ((*message)[0], c.high);
        EXPECT_EQ((*message)[1], c.low);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), message->begin() + 2));
    }
    EXPECT_FALSE(frame(Bytes(65536, 0)));
}

// A bridge serving the demo card on one end of a socket pair, vpcd's part
// played on the other.
class VpcdSession : public ::testing::Test {
  protected:
    void SetUp() override {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        bridgeSocket_ = pair[0];
        vpcd_ = std::make_unique<FakeVpcd>(pair[1]);
        server_ = std::thread([this] {
            Session session;
            session.socket = bridgeSocket_;
            session.card = &card_;
            session.trace = trace_.get();
            end_ = serve(session, detail_);
        });
    }
    void TearDown() override {
        vpcd_->close();
        if (server_.joinable()) {
            server_.join();
        }
        ::close(bridgeSocket_);
    }
    // Waits for the bridge to stop after vpcd hung up.
    End finish() {
        vpcd_->close();
        server_.join();
        return end_;
    }

    std::unique_ptr<Trace> trace_;  // set before SetUp to trace the session
    VirtualCard card_{demoCard()};
    VirtualCard reference_{demoCard()};
    int bridgeSocket_ = -1;
    std::unique_ptr<FakeVpcd> vpcd_;
    std::thread server_;
    End end_ = End::Stopped;
    std::string detail_;
};

const Bytes kSelectPiv{0x00, 0xA4, 0x04, 0x00, 0x09, 0xA0, 0x00, 0x00,
                       0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x00};
const Bytes kGetChuid{0x00, 0xCB, 0x3F, 0xFF, 0x05, 0x5C, 0x03, 0x5F, 0xC1, 0x02, 0x00};
const Bytes kVerify{0x00, 0x20, 0x00, 0x80, 0x08, '1', '2', '3', '4', '5', '6', 0xFF, 0xFF};
const Bytes kPinStatus{0x00, 0x20, 0x00, 0x80};
const Bytes kGetFingerprints{0x00, 0xCB, 0x3F, 0xFF, 0x05, 0x5C, 0x03, 0x5F, 0xC1, 0x03, 0x00};

TEST_F(VpcdSession, AnswersTheAtrRequestAndEveryApduAsTheCardDoes) {
    vpcd_->send(Bytes{control::powerOn});
    EXPECT_EQ(vpcd_->exchange(Bytes{control::sendAtr}), card_.atr());
    for (const Bytes& command : {kSelectPiv, kGetChuid, kVerify, kPinStatus, kGetFingerprints}) {
        EXPECT_EQ(vpcd_->exchange(command), reference_.process(command)) << toHex(command, " ");
    }
}

TEST_F(VpcdSession, ResetAndPowerCyclesEndTheCardSession) {
    for (const std::uint8_t cycle : {control::reset, control::powerOff, control::powerOn}) {
        SCOPED_TRACE(static_cast<int>(cycle));
        EXPECT_EQ(vpcd_->exchange(kSelectPiv), reference_.process(kSelectPiv));
        EXPECT_EQ(vpcd_->exchange(kVerify), reference_.process(kVerify));
        vpcd_->send(Bytes{cycle});
        reference_.reset();
        // Selection and PIN status are gone: the card refuses the read.
        const std::optional<Bytes> answer = vpcd_->exchange(kGetFingerprints);
        EXPECT_EQ(answer, reference_.process(kGetFingerprints));
        ASSERT_TRUE(answer && answer->size() >= 2);
        EXPECT_NE(Bytes(answer->end() - 2, answer->end()), (Bytes{0x90, 0x00}));
    }
}

TEST_F(VpcdSession, UnknownControlIsNotAnswered) {
    vpcd_->send(Bytes{0x03});
    EXPECT_EQ(vpcd_->exchange(kSelectPiv), reference_.process(kSelectPiv));
}

TEST_F(VpcdSession, MessageArrivingInPiecesIsOneMessage) {
    Bytes message = *frame(kSelectPiv);
    for (std::uint8_t byte : message) {
        vpcd_->sendRaw(Bytes{byte});
    }
    EXPECT_EQ(vpcd_->receive(), reference_.process(kSelectPiv));
}

TEST_F(VpcdSession, EndsWhenVpcdHangsUp) {
    EXPECT_EQ(vpcd_->exchange(Bytes{control::sendAtr}), card_.atr());
    EXPECT_EQ(finish(), End::ConnectionLost);
    EXPECT_EQ(detail_, "vpcd closed the connection");
}

TEST_F(VpcdSession, EndsWhenVpcdHangsUpInTheMiddleOfAMessage) {
    vpcd_->sendRaw(Bytes{0x00, 0x0F, 0x00, 0xA4});
    EXPECT_EQ(finish(), End::ConnectionLost);
    EXPECT_EQ(detail_, "vpcd closed the connection in the middle of a message");
}

// The bridge sees the card's side of a chain: it names each part as it
// comes, and the count once the last part shows it.
class TracedVpcdSession : public VpcdSession {
  protected:
    std::string path = ::testing::TempDir() + "vpcd-session.trace";
    void SetUp() override {
        std::remove(path.c_str());
        trace_ = std::make_unique<Trace>(path, &pivExplainer());
        VpcdSession::SetUp();
    }
    ~TracedVpcdSession() override { std::remove(path.c_str()); }
};

TEST_F(TracedVpcdSession, NamesChainedPartsAsTheCardReceivesThem) {
    Bytes request{0x7C, 0x82, 0x01, 0x06, 0x82, 0x00, 0x81, 0x82, 0x01, 0x00};
    request.resize(request.size() + 256, 0x01);
    Bytes first{0x10, 0x87, 0x07, 0x9E, 0xFF};
    first.insert(first.end(), request.begin(), request.begin() + 255);
    Bytes last{0x00, 0x87, 0x07, 0x9E, 0x0B};
    last.insert(last.end(), request.begin() + 255, request.end());
    last.push_back(0x00);
    for (const Bytes& command : {kSelectPiv, first, last}) {
        EXPECT_EQ(vpcd_->exchange(command), reference_.process(command)) << toHex(command, " ");
    }
    finish();
    std::ifstream in(path);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (const char* words :
         {"  SELECT PIV card application\n",
          "  GENERAL AUTHENTICATE RSA-2048 with key 9E, part 1 (chained)\n",
          "  GENERAL AUTHENTICATE RSA-2048 with key 9E, part 2 of 2\n",
          "  7C dynamic authentication template, 260 bytes; 61 08: 8 more bytes\n"}) {
        EXPECT_NE(text.find(words), std::string::npos) << words << "\n" << text;
    }
}

}  // namespace
}  // namespace cardmw::vpcd
