// Both programs on a recorded session: a trace recorded with CARDMW_TRACE,
// replayed with the same input (CARDMW_READERS=replay CARDMW_REPLAY=...),
// gives the same dialogue byte for byte and the same exit code: recorded
// here on the virtual card, and through PC/SC in the committed recordings
// (cardlayer/replay/recordings, made by the PC/SC replay tests on Linux).
// A replay with other input is caught at the command where it departs, and
// the program fails as it fails when the card is pulled out there.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "portable.h"
#include "test_support.h"

namespace cardmw {
namespace {

struct Outcome {
    int exitCode;
    std::string output;  // standard output alone: what the user reads
};

// Runs a program with only these card layer settings (the virtual card
// unless they say otherwise).
Outcome run(const char* program, const std::string& input, const portable::Environment& settings) {
    portable::RunOptions options;
    options.environment = {{"CARDMW_PROFILE", std::nullopt},
                           {"CARDMW_TRACE", std::nullopt},
                           {"CARDMW_REPLAY", std::nullopt},
                           {"CARDMW_READERS", "virtual"}};
    for (const auto& [name, value] : settings) options.environment[name] = value;
    const portable::ProgramRun r = portable::RunProgram(program, input, options);
    return Outcome{r.exitCode, r.output};
}

Outcome record(const char* program, const std::string& input, const std::string& trace) {
    return run(program, input, {{"CARDMW_TRACE", trace}});
}

Outcome replay(const char* program, const std::string& input, const std::string& recording,
               const std::string& trace) {
    return run(
        program, input,
        {{"CARDMW_READERS", "replay"}, {"CARDMW_REPLAY", recording}, {"CARDMW_TRACE", trace}});
}

struct Dialogue {
    const char* name;
    const char* program;
    const char* input;
};

// Every scenario of both programs to its end, a wrong PIN, refused choices
// and end of input inside a scenario.
const Dialogue dialogues[] = {
    {"CalvexSign9A", CARDMW_CALVEX, "1\n1\n1\n123456\nq\n"},
    {"CalvexSign9CTwice", CARDMW_CALVEX, "1\n1\n2\n123456\n123456\nq\n"},
    {"CalvexSign9E", CARDMW_CALVEX, "1\n1\n3\nq\n"},
    {"CalvexWrongPin", CARDMW_CALVEX, "1\n1\n1\n999999\nq\n"},
    {"CalvexReadFree", CARDMW_CALVEX, "2\n1\n2\nq\n"},
    {"CalvexReadCertificate", CARDMW_CALVEX, "2\n1\n3\nq\n"},
    {"CalvexReadProtected", CARDMW_CALVEX, "2\n1\n7\n123456\nq\n"},
    {"CalvexRefusedChoices", CARDMW_CALVEX, "1\n9\n2\n1\n0\nx\nq\n"},
    {"CalvexEndInScenario", CARDMW_CALVEX, "2\n1\n"},
    {"DormundSign", CARDMW_DORMUND, "1\n1\nA0000001160100\nA0000000790300\n123456\nq\n"},
    {"DormundSignNoPin", CARDMW_DORMUND, "1\n1\nA0000001160500\nq\n"},
    {"DormundReadFree", CARDMW_DORMUND, "2\n1\nA0000001163000\nq\n"},
    {"DormundReadProtected", CARDMW_DORMUND, "2\n1\nA0000001163001\nA0000000790300\n123456\nq\n"},
    {"DormundWrongPin", CARDMW_DORMUND, "2\n1\nA0000001163001\nA0000000790300\n999999\nq\n"},
    {"DormundApdus", CARDMW_DORMUND, "3\n1\nA0000000790300\nq\n"},
    {"DormundEndInScenario", CARDMW_DORMUND, "1\n1\n"},
};

class RecordedOnTheVirtualCard : public ::testing::TestWithParam<Dialogue> {};

TEST_P(RecordedOnTheVirtualCard, ReplaysTheSameDialogue) {
    const Dialogue& d = GetParam();
    const std::string recording = test::tempPath("recording.trace");
    const std::string replayed = test::tempPath("replayed.trace");
    const Outcome recorded = record(d.program, d.input, recording);
    const Outcome again = replay(d.program, d.input, recording, replayed);
    EXPECT_EQ(again.exitCode, recorded.exitCode);
    EXPECT_EQ(again.output, recorded.output);
    // The replay went through the same steps with the same bytes.
    EXPECT_EQ(test::traceSteps(replayed), test::traceSteps(recording));
    EXPECT_TRUE(test::traceLines(replayed, "# replay").empty());
    std::remove(recording.c_str());
    std::remove(replayed.c_str());
}

INSTANTIATE_TEST_SUITE_P(EveryScenario, RecordedOnTheVirtualCard, ::testing::ValuesIn(dialogues),
                         [](const auto& info) { return std::string(info.param.name); });

// The committed recordings, made through pcscd and the vpcd bridge: the
// dialogue as it went on Linux, on every platform.
TEST(RecordedThroughPcsc, ReplaysTheSameDialogue) {
    const std::filesystem::path folder = CARDMW_RECORDINGS_DIR;
    std::size_t recordings = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".trace")
            continue;
        ++recordings;
        const std::string name = entry.path().stem().string();
        SCOPED_TRACE(name);
        const char* program = name.rfind("calvex", 0) == 0 ? CARDMW_CALVEX : CARDMW_DORMUND;
        const std::string base = (folder / name).string();
        const std::string replayed = test::tempPath("replayed.trace");
        const Outcome again =
            replay(program, test::readFile(base + ".input"), entry.path().string(), replayed);
        EXPECT_EQ(again.exitCode, 0);
        EXPECT_EQ(again.output, test::readFile(base + ".output"))
            << "When the programs or the card layer changed on purpose, record again on Linux "
               "(see cardlayer/replay/recordings/README.md).";
        EXPECT_TRUE(test::traceLines(replayed, "# replay").empty())
            << test::traceLines(replayed, "# replay")[0];
        std::remove(replayed.c_str());
    }
    EXPECT_GE(recordings, 2u) << folder;
}

// Another key or object than the recording's: the replay names the command
// where the program departs, and from there the program meets what a card
// pulled out at that command gives it.
TEST(ReplayWithOtherInput, NamesTheDepartureAndFailsAsAPulledCard) {
    struct Case {
        const char* name;
        const char* program;
        const char* recordedInput;
        const char* input;
        const char* recordedCommand;  // the first bytes of each
        const char* sentCommand;
        const char* failure;  // what the program says
    } cases[] = {
        {"calvex, another key", CARDMW_CALVEX, "1\n1\n1\n123456\nq\n",
         "1\n1\n2\n123456\n123456\nq\n", "10 87 07 9A", "10 87 07 9C",
         "pivCrypt failed with error PIV_CARD_READER_ERROR"},
        {"calvex, another object", CARDMW_CALVEX, "2\n1\n7\n123456\nq\n", "2\n1\n6\n123456\nq\n",
         "00 CB 3F FF 05 5C 03 5F C1 09", "00 CB 3F FF 05 5C 03 5F C1 08",
         "pivGetData failed with error PIV_CARD_READER_ERROR"},
        {"dormund, another key", CARDMW_DORMUND,
         "1\n1\nA0000001160101\nA0000000790300\n123456\nq\n",
         "1\n1\nA0000001160100\nA0000000790300\n123456\nq\n", "00 CB 3F FF 05 5C 03 5F C1 05",
         "00 CB 3F FF 05 5C 03 5F C1 0A",
         "\nCalling gscBsiGetCryptoProperties failed.\nLast BSI return code diagnosis: "
         "|gscBsiGetCryptoProperties: GET DATA 5FC10A (container 0100) failed: the card was "
         "removed from the reader|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string recording = test::tempPath("recording.trace");
        const std::string replayed = test::tempPath("replayed.trace");
        record(c.program, c.recordedInput, recording);
        const Outcome departed = replay(c.program, c.input, recording, replayed);

        // Named right after the command the program sent instead.
        const std::vector<std::string> lines = test::traceLines(replayed, "");
        std::size_t at = 0;
        while (at < lines.size() && lines[at].rfind("# replay", 0) != 0) ++at;
        ASSERT_LT(at, lines.size());
        ASSERT_GT(at, 0u);
        EXPECT_EQ(lines[at - 1].rfind(std::string("> ") + c.sentCommand, 0), 0u) << lines[at - 1];
        EXPECT_NE(lines[at].find("holds the command " + std::string(c.recordedCommand)),
                  std::string::npos)
            << lines[at];
        EXPECT_NE(lines[at].find("but the program sent " + std::string(c.sentCommand)),
                  std::string::npos)
            << lines[at];
        EXPECT_EQ(test::traceLines(replayed, "# replay").size(), 1u);
        EXPECT_NE(departed.output.find(c.failure), std::string::npos) << departed.output;

        // The same input on a recording of its own whose card is pulled out
        // at that command: the same dialogue.
        const std::size_t sent = static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(at),
                          [](const std::string& line) { return line.rfind("> ", 0) == 0; }));
        const std::string own = test::tempPath("own.trace");
        record(c.program, c.input, own);
        std::string pulled;
        std::istringstream in(test::readFile(own));
        for (std::size_t commands = 0; commands < sent;) {
            std::string line;
            ASSERT_TRUE(std::getline(in, line));
            pulled += line + "\n";
            commands += line.rfind("> ", 0) == 0;
        }
        test::writeFile(own, pulled + "# reader: the card was removed from the reader\n");
        std::remove(replayed.c_str());
        const Outcome pulledOut = replay(c.program, c.input, own, replayed);
        EXPECT_EQ(departed.output, pulledOut.output);
        EXPECT_EQ(departed.exitCode, pulledOut.exitCode);
        for (const auto& path : {recording, replayed, own}) std::remove(path.c_str());
    }
}

}  // namespace
}  // namespace cardmw
