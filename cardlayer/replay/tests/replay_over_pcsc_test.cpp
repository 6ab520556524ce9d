// Both programs recorded through PC/SC (pcscd, the vpcd driver, cardmw-vpcd
// and the demo card) with CARDMW_TRACE, then replayed from the recording
// alone with the same input: the same dialogue byte for byte, the same exit
// code, the same steps at the reader. Each recording is left in the build
// folder (recordings/) with its input and output: cardlayer/replay/recordings
// keeps such a set for the platforms that cannot record through pcscd.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "pcsc/pcsc_driver.h"
#include "test_support.h"
#include "vpcd_fixture.h"

namespace cardmw::testing {
namespace {

const std::filesystem::path kRecordings = CARDMW_RECORDINGS_OUT;

// The programs see the PC/SC readers only, whatever the machine has set.
std::map<std::string, std::optional<std::string>> pcscOnly(const std::string& trace) {
    return {{"CARDMW_READERS", "pcsc"},
            {"CARDMW_PROFILE", std::nullopt},
            {"CARDMW_REPLAY", std::nullopt},
            {"CARDMW_TRACE", trace}};
}

std::map<std::string, std::optional<std::string>> replayOf(const std::string& recording,
                                                           const std::string& trace) {
    return {{"CARDMW_READERS", "replay"},
            {"CARDMW_PROFILE", std::nullopt},
            {"CARDMW_REPLAY", recording},
            {"CARDMW_TRACE", trace}};
}

// A reader's number in both programs' menus: PC/SC's order, from 1.
std::string menuNumber(const std::string& reader) {
    pcsc::Driver driver;
    std::vector<std::string> names;
    driver.listReaders(names);
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == reader)
            return std::to_string(i + 1);
    ADD_FAILURE() << reader << " is not listed";
    return "0";
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class ReplayOverPcsc : public VpcdTest {
  protected:
    void SetUp() override {
        VpcdTest::SetUp();
        std::filesystem::create_directories(kRecordings);
    }

    // Replays the recording kept under the name with its input: the
    // dialogue it recorded, and the same steps at the reader.
    static void expectTheSameReplay(const std::string& program, const std::string& name,
                                    const std::string& input, const RunResult& recorded) {
        const std::string recording = (kRecordings / (name + ".trace")).string();
        writeFile(kRecordings / (name + ".input"), input);
        writeFile(kRecordings / (name + ".output"), recorded.output);
        const std::string replayed = (kRecordings / (name + ".replayed")).string();
        std::filesystem::remove(replayed);
        const RunResult again = run({program}, input, replayOf(recording, replayed));
        EXPECT_EQ(again.status, recorded.status);
        EXPECT_EQ(again.output, recorded.output);
        EXPECT_EQ(again.errors, "");
        EXPECT_EQ(test::traceSteps(replayed), test::traceSteps(recording));
        EXPECT_TRUE(test::traceLines(replayed, "# replay").empty());
    }

    // Records a whole session through pcscd, then replays it.
    static void recordAndReplay(const std::string& program, const std::string& name,
                                const std::string& input) {
        const std::string recording = (kRecordings / (name + ".trace")).string();
        std::filesystem::remove(recording);
        const RunResult recorded = run({program}, input, pcscOnly(recording));
        ASSERT_EQ(recorded.status, 0) << recorded.output << recorded.errors;
        ASSERT_EQ(recorded.errors, "");
        expectTheSameReplay(program, name, input, recorded);
    }
};

TEST_F(ReplayOverPcsc, CalvexSessionReplaysByteForByte) {
    const std::string r = menuNumber(kServedReader);
    const std::string e = menuNumber(kEmptyReader);
    recordAndReplay(CARDMW_CALVEX, "calvex-pcsc",
                    "1\n" + r + "\n1\n123456\n"                // sign with 9A
                        + "1\n" + r + "\n2\n123456\n123456\n"  // 9C, the PIN before each
                        + "1\n" + r + "\n3\n"                  // 9E, no PIN
                        + "1\n" + r + "\n1\n999999\n"          // a wrong PIN
                        + "2\n" + r + "\n2\n"                  // a free object
                        + "2\n" + r + "\n3\n"                  // a certificate, in parts
                        + "2\n" + r + "\n7\n123456\n"          // a PIN-protected object
                        + "1\n" + e + "\n"                     // a reader without a card
                        + "q\n");
}

TEST_F(ReplayOverPcsc, DormundSessionReplaysByteForByte) {
    const std::string r = menuNumber(kServedReader);
    const std::string e = menuNumber(kEmptyReader);
    recordAndReplay(CARDMW_DORMUND, "dormund-pcsc",
                    "1\n" + r + "\nA0000001160100\nA0000000790300\n123456\n"        // sign with 9C
                        + "1\n" + r + "\nA0000001160500\n"                          // 9E, no PIN
                        + "2\n" + r + "\nA0000001163000\n"                          // free items
                        + "2\n" + r + "\nA0000001163001\nA0000000790300\n999999\n"  // wrong PIN
                        + "2\n" + r + "\nA0000001163001\nA0000000790300\n123456\n"  // protected
                        + "3\n" + r + "\nA0000000790300\n"  // APDUs in a transaction
                        + "1\n" + e + "\n"                  // a reader without a card
                        + "q\n");
}

// The card leaves the reader while the program waits for the PIN: the
// recording holds the reader's failures, and the replay fails the same way.
TEST_F(ReplayOverPcsc, ACardPulledOutMidScenarioReplaysTheSame) {
    struct Case {
        const char* name;
        std::string program;
        std::vector<std::string> before;  // lines up to the PIN prompt
        std::string pinPrompt;
        std::string afterwards;  // what the program says when it is done with the scenario
    };
    const std::string r = menuNumber(kServedReader);
    const Case cases[] = {
        {"calvex-pcsc-card-pulled",
         CARDMW_CALVEX,
         {"1", r, "1"},
         "Enter your PIN: ",
         "PIV signature scenario aborted!"},
        {"dormund-pcsc-card-pulled",
         CARDMW_DORMUND,
         {"1", r, "A0000001160101", "A0000000790300"},
         "Enter PIN (alphanumeric string; ex.: \"6085\"):  : ",
         "\n\nFinished Sign Data Scenario\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!card_)
            card_ = std::make_unique<ServedCard>();
        ASSERT_TRUE(card_->ready());
        const std::string recording = (kRecordings / (std::string(c.name) + ".trace")).string();
        std::filesystem::remove(recording);
        ChildProcess program({c.program}, pcscOnly(recording), false);
        std::string input;
        for (const std::string& line : c.before) {
            program.write(line + "\n");
            input += line + "\n";
        }
        ASSERT_TRUE(program.waitFor(c.pinPrompt)) << program.output();
        card_->stop(SIGKILL);
        card_.reset();
        // The PIN, then a scenario on the reader that is empty now, then quit.
        const std::string rest = "123456\n1\n" + r + "\nq\n";
        program.write(rest);
        input += rest;
        program.closeInput();
        RunResult recorded;
        recorded.status = program.wait(20s);
        recorded.output = program.output();
        recorded.errors = program.errors();
        ASSERT_EQ(recorded.status, 0) << recorded.output;
        ASSERT_NE(recorded.output.find(c.afterwards), std::string::npos) << recorded.output;
        expectTheSameReplay(c.program, c.name, input, recorded);
    }
}

}  // namespace
}  // namespace cardmw::testing
