// Settings the card layer cannot use: each leaves the readers the guides
// promise and says once, in one line on standard error and in the trace,
// what is wrong and what to do.
#include <gtest/gtest.h>

#include <cstdio>

#include "pcsc/pcsc_platform.h"
#include "portable.h"
#include "readers/registry.h"
#include "test_support.h"

namespace cardmw {
namespace {

#ifdef _WIN32
constexpr const char* pcscService = "the Smart Card service";
#else
constexpr const char* pcscService = "pcscd";
#endif

// What this machine's PC/SC answers when there is no service to reach:
// pcsc-lite is pointed where no pcscd listens; a WinSCard answers as it
// does (the Smart Card service stopped, or a Wine whose winscard is stubs).
LONG pcscWithoutService() {
    portable::SetEnv("PCSCLITE_CSOCK_NAME", "cardmw-no-pcscd-here.comm");
    SCARDCONTEXT context = 0;
    const LONG result = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
    if (result == SCARD_S_SUCCESS)
        SCardReleaseContext(context);
    return result;
}

struct Outcome {
    std::vector<std::string> readers;
    ReaderStatus status;
    std::string line;  // without "card layer: "; empty for none
};

TEST(UnusableSettings, LeaveThePromisedReadersAndSayOnceWhatToDo) {
    const std::string profile = test::tempPath("bad-profile.json");
    test::writeFile(profile, R"({"readers": [{"name": "A", "card": {"pin": "123456789"}}]})");
    const std::string missing = test::tempPath("no-such-answers.bin");
    const LONG pcsc = pcscWithoutService();
    const std::string pcscRemedy = "; use CARDMW_READERS=virtual to list the virtual readers alone";

    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> settings;
        Outcome expected;
        bool needsPcsc = false;
    } cases[] = {
        {"unknown CARDMW_READERS",
         {{"CARDMW_READERS", "smartcard"}},
         {{},
          ReaderStatus::NoService,
          "CARDMW_READERS is \"smartcard\": it must be all, pcsc, virtual or replay"}},
        {"bad profile",
         {{"CARDMW_READERS", "virtual"}, {"CARDMW_PROFILE", profile.c_str()}},
         {{},
          ReaderStatus::NoService,
          "card profile " + profile + ": readers[0].card.pin must have 1 to 8 characters"}},
        {"unreadable CARDMW_REPLAY",
         {{"CARDMW_READERS", "replay"}, {"CARDMW_REPLAY", missing.c_str()}},
         {{},
          ReaderStatus::NoService,
          "CARDMW_REPLAY: cannot read " + missing +
              " (No such file or directory); it must name a recorded trace or answer stream"}},
        {"pcsc with no PC/SC service",
         {{"CARDMW_READERS", "pcsc"}},
         pcsc == SCARD_E_NO_SERVICE
             ? Outcome{{},
                       ReaderStatus::Ok,
                       std::string(pcscService) +
                           " is not running; start it, or use CARDMW_READERS=virtual"}
             : Outcome{{}, ReaderStatus::ReaderFailure, pcscRemedy},
         true},
        {"all with no PC/SC service",
         {{"CARDMW_READERS", nullptr}},
         pcsc == SCARD_E_NO_SERVICE ? Outcome{{"Virtual Card 0"}, ReaderStatus::Ok, ""}
                                    : Outcome{{}, ReaderStatus::ReaderFailure, pcscRemedy},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A PC/SC service that answers cannot be made absent from here.
        if (c.needsPcsc && pcsc == SCARD_S_SUCCESS)
            continue;
        const std::string trace = test::tempPath("settings.trace");
        test::Settings base{{"CARDMW_READERS", nullptr},
                            {"CARDMW_PROFILE", nullptr},
                            {"CARDMW_REPLAY", nullptr},
                            {"CARDMW_TRACE", trace.c_str()}};
        for (const auto& [name, value] : c.settings)
            portable::SetEnv(name, value ? std::optional<std::string>(value) : std::nullopt);
        ReaderRegistry::reload();

        for (int listing = 0; listing < 2; ++listing) {
            testing::internal::CaptureStderr();
            std::vector<std::string> names;
            EXPECT_EQ(ReaderRegistry::instance().listReaders(names), c.expected.status);
            // A failed listing fails, whatever names it gathered on the way.
            if (c.expected.status != ReaderStatus::ReaderFailure) {
                EXPECT_EQ(names, c.expected.readers);
            }
            const std::string errors = testing::internal::GetCapturedStderr();
            if (listing == 1 || c.expected.line.empty()) {
                EXPECT_EQ(errors, "") << "listing " << listing;
            } else if (c.expected.line == pcscRemedy) {
                // The cause is what this machine's PC/SC answered.
                EXPECT_EQ(errors.rfind("card layer: PC/SC cannot list the readers: ", 0), 0u)
                    << errors;
                EXPECT_NE(errors.find(pcscRemedy + "\n"), std::string::npos) << errors;
                EXPECT_EQ(errors.find('\n'), errors.size() - 1) << errors;
            } else {
                EXPECT_EQ(errors, "card layer: " + c.expected.line + "\n");
            }
        }
        const auto noted = test::traceLines(trace, "# settings: ");
        EXPECT_EQ(noted.size(), c.expected.line.empty() ? 0u : 1u);
        if (!noted.empty() && c.expected.line != pcscRemedy) {
            EXPECT_EQ(noted[0], "# settings: " + c.expected.line);
        }
        ReaderRegistry::reload();
        std::remove(trace.c_str());
    }
    std::remove(profile.c_str());
}

}  // namespace
}  // namespace cardmw
