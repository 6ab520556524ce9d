// calvex.exe and dormund.exe under Wine, over Wine's WinSCard, pcsc-lite,
// vpcd and cardmw-vpcd, print byte for byte what the Linux programs print
// over the same stack for the same input, end with the same exit code, and
// send the same commands: their APDU traces are the same but for the times.
// Each run meets a fresh card, as PIN tries and PIN status live as long as
// the bridge. Skipped unless the Windows programs are named
// (programs_under_test.h).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "programs_under_test.h"
#include "vpcd_fixture.h"

namespace cardmw::testing {
namespace {

struct Dialogue {
    const char* name;
    bool dormund;  // else calvex
    const char* input;
    const char* shows;     // a text of the dialogue's end, so that two equal failures do not pass
    Settings settings{};   // beside pcscOnly()
    const char* pullOn{};  // the card leaves in the middle of the first such command
};

struct Outcome {
    std::optional<int> status;
    std::string output;
    std::string trace;
};

// The trace without the time each answer and each library call took
// ("< 90 00  0.13 ms  ...", "@ pivConnect -> PIV_SUCCESS, cardHandle 1, 0.03 ms").
std::string withoutTimes(const std::string& trace) {
    static const std::regex time(R"((  |, )[0-9]+\.[0-9]+ ms)");
    return std::regex_replace(trace, time, "");
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Where two texts part, with some of each for the failure message.
std::string firstDifference(const std::string& a, const std::string& b) {
    std::size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) {
        ++at;
    }
    const std::size_t from = at < 80 ? 0 : at - 80;
    return "at byte " + std::to_string(at) + "\nLinux:   ..." + a.substr(from, 160) +
           "\nWindows: ..." + b.substr(from, 160);
}

class SameDialoguesOverPcsc : public VpcdTest {
  protected:
    Outcome runOn(const Programs& programs, const Dialogue& d) {
        card_.reset();
        card_ = std::make_unique<ServedCard>(d.pullOn != nullptr ? d.pullOn : "");
        EXPECT_TRUE(card_->ready()) << card_->output();
        const std::filesystem::path trace =
            std::filesystem::temp_directory_path() /
            ("cardmw-same-" + std::to_string(getpid()) + "-" + programs.platform + ".trace");
        std::filesystem::remove(trace);
        Settings settings = pcscOnly();
        settings["CARDMW_TRACE"] = trace.string();
        for (const auto& [name, value] : d.settings) {
            settings[name] = value;
        }
        const RunResult run =
            testing::run(d.dormund ? programs.dormund : programs.calvex, d.input, settings, 60s);
        Outcome outcome{run.status, run.output, withoutTimes(readFile(trace))};
        std::filesystem::remove(trace);
        return outcome;
    }
};

TEST_F(SameDialoguesOverPcsc, WindowsProgramsSayWhatLinuxProgramsSay) {
    const Programs* windows = windowsPrograms();
    if (windows == nullptr) {
        GTEST_SKIP() << "no Windows programs named (CARDMW_WINDOWS_BIN)";
    }
    const Settings allReaders{{"CARDMW_READERS", std::nullopt}};
    const Settings noPcscd{
        {"CARDMW_READERS", std::nullopt},
        {"PCSCLITE_CSOCK_NAME",
         (std::filesystem::temp_directory_path() / "no-pcscd-here" / "pcscd.comm").string()}};
    const Dialogue dialogues[] = {
        {"calvex signs with 9A", false, "1\n1\n1\n123456\nq\n",
         "PIV signature scenario completed."},
        {"calvex signs twice with 9C (PIN always)", false, "1\n1\n2\n123456\n123456\nq\n",
         "PIV signature scenario completed."},
        {"calvex with a wrong PIN", false, "1\n1\n1\n999999\nq\n",
         "pivLogIntoCardApplication failed with error PIV_AUTHENTICATION_FAILURE\n"},
        {"calvex reads a PIN-protected object", false, "2\n1\n7\n123456\nq\n",
         "PIV objects read scenario completed."},
        {"calvex lists every reader", false, "1\n3\n3\nq\n", "PIV signature scenario completed.",
         allReaders},
        {"calvex without pcscd", false, "1\n1\n3\nq\n", "PIV signature scenario completed.",
         noPcscd},
        {"calvex, card pulled out in the PIN login",
         false,
         "1\n1\n1\n123456\nq\n",
         "PIV signature scenario aborted!",
         {},
         "00200080"},
        {"dormund signs", true, "1\n1\nA0000001160100\nA0000000790300\n123456\nq\n",
         "\n\nFinished Sign Data Scenario\n"},
        {"dormund reads a PIN-protected container", true,
         "2\n1\nA0000001163001\nA0000000790300\n123456\nq\n", "\n\nFinished Read Data Scenario\n"},
        {"dormund with a wrong PIN", true, "2\n1\nA0000001163001\nA0000000790300\n999999\nq\n",
         "\nCalling gscBsiUtilAcquireContext failed."},
        {"dormund sends APDUs", true, "3\n1\nA0000000790300\nq\n",
         "\n\nFinished Send APDU Scenario\n"},
        {"dormund without pcscd", true, "2\n1\nA0000001163000\nq\n",
         "\n\nFinished Read Data Scenario\n", noPcscd},
        {"dormund, card pulled out in a pass-through",
         true,
         "3\n1\nA0000000790300\nq\n",
         "Calling gscBsiUtilPassthru failed.",
         {},
         "00A4040007A0000000790300"},
    };
    for (const Dialogue& d : dialogues) {
        SCOPED_TRACE(d.name);
        const Outcome onLinux = runOn(linuxPrograms(), d);
        const Outcome onWindows = runOn(*windows, d);
        EXPECT_EQ(onLinux.status, 0) << onLinux.output;
        EXPECT_NE(onLinux.output.find(d.shows), std::string::npos) << onLinux.output;
        EXPECT_EQ(onWindows.status, onLinux.status);
        EXPECT_TRUE(onWindows.output == onLinux.output)
            << firstDifference(onLinux.output, onWindows.output);
        EXPECT_TRUE(onWindows.trace == onLinux.trace)
            << firstDifference(onLinux.trace, onWindows.trace);
    }
}

}  // namespace
}  // namespace cardmw::testing
