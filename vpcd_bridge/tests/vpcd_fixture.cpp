#include "vpcd_fixture.h"

#include <signal.h>
#include <winscard.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/tlv.h"
#include "pcsc/pcsc_driver.h"
#include "virtual_card/virtual_card.h"

namespace cardmw::testing {

std::string vpcdUnavailable() {
    // A pcscd started just before the tests may not have set up its
    // readers yet: give it a moment, but only when it answers at all.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        pcsc::Driver driver;
        std::vector<std::string> names;
        if (const ReaderStatus status = driver.listReaders(names); status != ReaderStatus::Ok) {
            return std::string("pcscd is not available: ") + readerStatusText(status);
        }
        std::string missing;
        for (const char* wanted : {kServedReader, kEmptyReader}) {
            if (std::find(names.begin(), names.end(), wanted) == names.end()) {
                missing = std::string("pcscd shows no reader \"") + wanted +
                          "\" (install vsmartcard-vpcd, then restart pcscd)";
            }
        }
        if (missing.empty() || std::chrono::steady_clock::now() >= deadline) {
            return missing;
        }
        std::this_thread::sleep_for(200ms);
    }
}

bool waitForCard(const std::string& reader, bool present, std::chrono::milliseconds timeout) {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    SCARD_READERSTATE state{};
    state.szReader = reader.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    bool reached = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        const LONG result =
            SCardGetStatusChange(context, static_cast<DWORD>(left.count()), &state, 1);
        if (result != SCARD_S_SUCCESS) {
            break;
        }
        const bool hasCard = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
        if (hasCard == present) {
            reached = true;
            break;
        }
        state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
    }
    SCardReleaseContext(context);
    return reached;
}

std::string demoObjectContents(std::uint8_t lastTagByte, bool verifyPin) {
    VirtualCard card(demoCard());
    card.process(Bytes{0x00, 0xA4, 0x04, 0x00, 0x09, 0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10,
                       0x00, 0x00});
    if (verifyPin) {
        card.process(Bytes{0x00, 0x20, 0x00, 0x80, 0x08, '1', '2', '3', '4', '5', '6', 0xFF, 0xFF});
    }
    Bytes answer = card.process(
        Bytes{0x00, 0xCB, 0x3F, 0xFF, 0x05, 0x5C, 0x03, 0x5F, 0xC1, lastTagByte, 0x00});
    while (answer.size() >= 2 && answer[answer.size() - 2] == 0x61) {
        const std::uint8_t more = answer.back();
        answer.resize(answer.size() - 2);
        const Bytes rest = card.process(Bytes{0x00, 0xC0, 0x00, 0x00, more});
        answer.insert(answer.end(), rest.begin(), rest.end());
    }
    if (answer.size() < 2 || answer[answer.size() - 2] != 0x90) {
        return {};
    }
    const std::optional<tlv::Item> object =
        tlv::readItem(ByteView(answer).first(answer.size() - 2));
    return object ? std::string(object->value.begin(), object->value.end()) : std::string();
}

std::uint16_t vpcdPort() {
    const char* setting = std::getenv("CARDMW_VPCD_PORT");
    const long port = setting != nullptr ? std::strtol(setting, nullptr, 10) : 0;
    return port > 0 && port < 65536 ? static_cast<std::uint16_t>(port) : 35963;
}

ServedCard::ServedCard(const std::string& pullOn) {
    start(Served{}, pullOn);
}

ServedCard::ServedCard(const Served& served) {
    start(served, {});
}

void ServedCard::start(const Served& served, const std::string& pullOn) {
    reader_ = served.secondReader ? kEmptyReader : kServedReader;
    const std::uint16_t port =
        static_cast<std::uint16_t>(vpcdPort() + (served.secondReader ? 1 : 0));
    std::vector<std::string> argv{CARDMW_VPCD_BRIDGE, "--wait", "10", "--port",
                                  std::to_string(port)};
    if (!pullOn.empty()) {
        argv.insert(argv.end(), {"--pull-on", pullOn});
    }
    if (!served.profile.empty()) {
        argv.insert(argv.end(), {"--profile", served.profile, "--reader", served.reader});
    }
    if (!served.cardFile.empty()) {
        argv.insert(argv.end(), {"--card", served.cardFile});
    }
    // A card that left a moment ago still shows in the reader until pcscd
    // polls it again, and would pass for the new one.
    waitForCard(reader_, false, 5s);
    bridge_ = std::make_unique<ChildProcess>(
        argv, std::map<std::string, std::optional<std::string>>{{"CARDMW_PROFILE", std::nullopt},
                                                                {"CARDMW_TRACE", std::nullopt}});
    ready_ = bridge_->started() && bridge_->waitFor("cardmw-vpcd: serving ") &&
             waitForCard(reader_, true);
}

ServedCard::~ServedCard() {
    if (bridge_) {
        stop(SIGTERM);
    }
}

std::optional<int> ServedCard::stop(int signal) {
    bridge_->signal(signal);
    const std::optional<int> status = bridge_->wait(10s);
    waitForCard(reader_, false, 5s);
    return status;
}

void ServedCard::pull() {
    bridge_->signal(SIGKILL);
    bridge_->wait(10s);
}

void VpcdTest::SetUp() {
    const std::string why = vpcdUnavailable();
    CARDMW_REQUIRE(why.empty(), why);
    card_ = std::make_unique<ServedCard>();
    ASSERT_TRUE(card_->ready()) << "the bridge did not put the card into \"" << kServedReader
                                << "\":\n"
                                << card_->output();
}

void VpcdTest::TearDown() {
    if (card_) {
        const std::optional<int> status = card_->stop(SIGTERM);
        // A test that killed the bridge itself has its status already.
        EXPECT_TRUE(status == 0 || status == 128 + SIGKILL) << card_->output();
        card_.reset();
    }
}

}  // namespace cardmw::testing
