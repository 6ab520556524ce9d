// Test support for tests that go through a real pcscd: the vpcd readers,
// and the virtual card served into "Virtual PCD 00 00" by cardmw-vpcd,
// started per test and stopped by its process id.
//
// Without pcscd (or without its vpcd readers) such a test is skipped on a
// developer's machine, and fails when CI is set: there the PC/SC path must
// run for real.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "child_process.h"

// Skips the test on a developer's machine and fails it in CI, where the
// PC/SC path must run for real.
#define CARDMW_REQUIRE(condition, why)                                                       \
    do {                                                                                     \
        if (!(condition)) {                                                                  \
            if (std::getenv("CI") != nullptr) {                                              \
                FAIL() << (why) << " (CI is set: the PC/SC tests must run, not be skipped)"; \
            }                                                                                \
            GTEST_SKIP() << (why);                                                           \
        }                                                                                    \
    } while (0)

namespace cardmw::testing {

inline constexpr const char* kServedReader = "Virtual PCD 00 00";
inline constexpr const char* kEmptyReader = "Virtual PCD 00 01";

// vpcd's port for kServedReader: CARDMW_VPCD_PORT when set (a PC/SC stack
// whose vpcd listens elsewhere, so that the machine's own pcscd cannot
// take the bridge), else vpcd's own default.
std::uint16_t vpcdPort();

// Why the vpcd readers cannot be used; empty when they can.
std::string vpcdUnavailable();

// Waits until the reader shows a card (present true) or none.
bool waitForCard(const std::string& reader, bool present, std::chrono::milliseconds timeout = 10s);

// The contents (inside the 53 template) of the demo card's data object
// 5F C1 xx, as a fresh card answers GET DATA, after a VERIFY of the PIN
// when asked; empty when the card does not answer it.
std::string demoObjectContents(std::uint8_t lastTagByte, bool verifyPin = false);

// cardmw-vpcd serving a card into kServedReader: the demo card, or the
// card of a profile's reader.
class ServedCard {
  public:
    // pullOn: hexadecimal bytes; the card leaves the reader in the middle
    // of the first command that begins with them (cardmw-vpcd --pull-on).
    // Empty: it stays.
    explicit ServedCard(const std::string& pullOn = {});

    // What to serve, and where: a card of a profile, and vpcd's second
    // reader (kEmptyReader, the port after vpcdPort()) instead of the first.
    struct Served {
        std::string profile;  // empty: the demo card
        std::string reader;   // the profile's reader whose card is served
        bool secondReader = false;
        std::string cardFile;  // serve the card kept in this card file (--card)
    };
    explicit ServedCard(const Served& served);
    ~ServedCard();  // stops the bridge when it still runs
    ServedCard(const ServedCard&) = delete;
    ServedCard& operator=(const ServedCard&) = delete;

    // The card is in the reader.
    bool ready() const { return ready_; }
    // Ends the bridge with the signal and waits for it and for the reader
    // to show the card gone; the bridge's exit status.
    std::optional<int> stop(int signal);
    // The card pulled out: the bridge killed, and pcscd not waited for, so
    // that the next command may find the card gone before pcscd does.
    void pull();
    const std::string& output() const { return bridge_->output(); }
    pid_t pid() const { return bridge_->pid(); }

  private:
    void start(const Served& served, const std::string& pullOn);

    std::unique_ptr<ChildProcess> bridge_;
    std::string reader_;  // the vpcd reader the card is in
    bool ready_ = false;
};

// Starts the bridge for every test of the suite and skips or fails the
// test when pcscd is not there.
class VpcdTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<ServedCard> card_;
};

}  // namespace cardmw::testing
