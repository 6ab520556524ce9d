/*
 * Whole runs of the calvex program against the scripted PIV double, loaded
 * in place of the card layer (see portable::RunOptions). Standard input and
 * output are files, so the console neither clears nor waits.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "calvex_texts.h"
#include "ovpivapi.h"
#include "piv_double.h"
#include "portable.h"

namespace {

using pivdouble::Answer;
using pivdouble::Fn;

struct RunResult {
    int exitCode = -1;
    std::string output;
    std::vector<std::string> calls;  // the double's log, one call a line
};

// Binary mode keeps line ends as they were written. A file that does not exist gives an empty
// text, so a run without any logged call yields no log lines rather than an error.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/* A fresh directory holding the double's script, and where its log goes. */
class Run {
  public:
    // The stream is closed when the constructor returns, so the script is complete on disk before
    // a program can be started with Options().
    explicit Run(const std::vector<Answer>& script) {
        std::ofstream lines(dir_.file("script"), std::ios::binary);
        for (const Answer& answer : script) lines << pivdouble::AnswerToLine(answer) << '\n';
    }
    /* calvex on the double. */
    portable::RunOptions Options() const {
        portable::RunOptions options;
        options.libraryDir = PIV_DOUBLE_DIR;
        // The double inside the program finds its two files through these variables. Both names
        // must match those that LoadScript and LogCall look up.
        options.environment = {{"PIV_DOUBLE_SCRIPT", dir_.file("script")},
                               {"PIV_DOUBLE_LOG", dir_.file("log")}};
        return options;
    }
    std::vector<std::string> LogLines() const {
        std::vector<std::string> calls;
        std::istringstream log(ReadFile(dir_.file("log")));
        for (std::string line; std::getline(log, line);) calls.push_back(line);
        return calls;
    }

  private:
    portable::ScratchDir dir_;
};

// Runs the program to its end and then reads the log, while the scratch directory is still held by
// files. Both the printed text and the calls come back for comparison.
RunResult RunCalvex(const std::string& input, const std::vector<Answer>& script) {
    const Run files(script);
    const portable::ProgramRun program = portable::RunProgram(CALVEX_PATH, input, files.Options());
    // EXPECT and not ASSERT, because a function that returns a value cannot use the ASSERT macros.
    // The caller still gets whatever output there was.
    EXPECT_GE(program.exitCode, 0) << "calvex did not exit normally";
    RunResult run;
    run.exitCode = program.exitCode;
    run.output = program.output;
    run.calls = files.LogLines();
    return run;
}

/* The calls' functions, from the double's log. */
std::vector<std::string> Fns(const RunResult& run) {
    std::vector<std::string> fns;
    // For "crypt handle=9 ..." this keeps "crypt". An unexpected call yields "UNEXPECTED" instead,
    // so comparing with plain function names also proves that the script was followed.
    for (const std::string& line : run.calls) fns.push_back(line.substr(0, line.find(' ')));
    return fns;
}

const char kVersion[] = "7.1.0.42";

Answer Version() {
    // sizeof counts the terminating zero, so nine bytes are sent for the eight characters and the
    // program receives a finished C string.
    std::vector<uint8_t> text(kVersion, kVersion + sizeof kVersion);
    return Answer{Fn::Version, 0, std::nullopt, std::nullopt, text};
}

const std::string kMenu =
    "Select a scenario:\n\t1. PIV signature\n\t2. PIV objects read\n\n\tQ. Quit\n";

/* One pass of the loop up to the choice and the line feed after it. */
std::string MenuPass(const std::string& version = kVersion) {
    // The line feed in front comes before the banner and the one at the end follows the choice.
    // The typed characters are not part of the text, as input from a file is not echoed.
    return "\n" + Banner(version) + kMenu + kChoicePrompt + "\n";
}

std::string Ending(const std::string& message) {
    return message + "\n" + "\n";
}

// Builds the answer to the first connect call of a scenario, the one that lists readers: the name,
// its terminator, and one more zero that ends the list. "R" becomes three bytes, and the length 3
// counts both zeros.
Answer ReaderList(const std::string& name) {
    std::vector<uint8_t> list(name.begin(), name.end());
    list.push_back(0);
    list.push_back(0);
    return Answer{Fn::Connect, 0, static_cast<uint32_t>(list.size()), std::nullopt, list};
}

/* --- Leaving ---------------------------------------------------------- */

class QuitTest : public ::testing::TestWithParam<std::string> {};

// The exact comparison also shows that no pause text is printed on leaving, and the log shows that
// quitting touches the library for nothing but the version.
TEST_P(QuitTest, EndsWithExitCodeZeroAndNoPause) {
    const RunResult run = RunCalvex(GetParam(), {Version()});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, MenuPass());
    EXPECT_EQ(Fns(run), std::vector<std::string>{"version"});
}

std::string QuitName(const ::testing::TestParamInfo<std::string>& info) {
    // Looked up by the index of the parameter, so the order and the number of names must follow
    // the values below. GoogleTest wants unique names of letters, digits and underscores, which
    // inputs such as "q\n" or "" cannot supply.
    static const char* const names[] = {"LowerQ", "UpperQ", "QWithoutLineFeed", "QuitWord",
                                        "EndOfInput"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Inputs, QuitTest, ::testing::Values("q\n", "Q\n", "q", "quit\n", ""),
                         QuitName);

TEST(ProgramTest, AFailedVersionQueryLeavesUnknownForTheWholeRun) {
    const RunResult run = RunCalvex("x\nq\n", {Answer{Fn::Version, PIV_CARD_READER_ERROR}});
    EXPECT_EQ(run.exitCode, 0);
    // The first pass is spelled out because the error message stands between its opening line feed
    // and the banner. The second pass is an ordinary one with the replacement text as version.
    EXPECT_EQ(run.output, "\npivMiddlewareVersion - Return code: PIV_CARD_READER_ERROR" +
                              Banner("<Unknown>") + kMenu + kChoicePrompt + "\n" +
                              Ending("Unknown command!") + MenuPass("<Unknown>"));
    // The banner is shown twice, yet one query is logged: a failed result is kept and not asked
    // for again.
    EXPECT_EQ(Fns(run), std::vector<std::string>{"version"});
}

TEST(ProgramTest, OnlyTheFirstCharacterIsTheCommand) {
    // An empty line, a blank before the 1, and a word: none is a command.
    const RunResult run = RunCalvex("\n 1\n3\nQ\n", {Version()});
    EXPECT_EQ(run.exitCode, 0);
    // Each of the three refused lines costs one message and brings one more menu, which makes four
    // passes with the one that takes the Q.
    EXPECT_EQ(run.output, MenuPass() + Ending("Unknown command!") + MenuPass() +
                              Ending("Unknown command!") + MenuPass() + Ending("Unknown command!") +
                              MenuPass());
}

/* --- Scenarios ---------------------------------------------------------- */

TEST(ProgramTest, TwelveRunsTheSignatureScenarioWhichAbortsWithoutReaders) {
    // The 2 after the 1 must be thrown away with its line; read as a command of its own, it would
    // start the other scenario. A length of 0 in the connect answer is an empty reader list.
    const RunResult run = RunCalvex("12\nq\n", {Version(), Answer{Fn::Connect, 0, 0u}});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, MenuPass() + Banner(kVersion) + "Starting PIV signature scenario..." +
                              "\n" + "\n" + "No smart card reader connected." + "\n" + "\n" +
                              Ending("PIV signature scenario aborted!") + MenuPass());
    // With no reader to open, there is no second connect, and so no disconnect either.
    EXPECT_EQ(Fns(run), (std::vector<std::string>{"version", "connect"}));
}

TEST(ProgramTest, ACompletedSignatureScenario) {
    const std::vector<uint8_t> signature = {0x7C, 0x03, 0x82, 0x01, 0x99};
    // The input picks scenario 1, reader 1, certificate 1 and then quits. Two probes find nothing
    // and the third reports a size, so the menu holds the card authentication certificate alone,
    // whose key signs without a login. That is why no login or logout is queued.
    const RunResult run = RunCalvex(
        "1\n1\n1\nq\n",
        {Version(), ReaderList("Virtual Card 0"), Answer{Fn::Connect, 0, std::nullopt, 9u},
         Answer{Fn::Select, 0}, Answer{Fn::GetData, PIV_DATA_OBJECT_NOT_FOUND},
         Answer{Fn::GetData, PIV_DATA_OBJECT_NOT_FOUND},
         Answer{Fn::GetData, PIV_INSUFFICIENT_BUFFER, 900u},
         Answer{Fn::Crypt, 0, 5u, std::nullopt, signature},
         Answer{Fn::Crypt, 0, 5u, std::nullopt, signature}, Answer{Fn::Disconnect, 0}});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output,
              MenuPass() + Banner(kVersion) + "Starting PIV signature scenario..." + "\n" + "\n" +
                  "Select a reader:\n\t- 1. Virtual Card 0\n" + kChoicePrompt + "\n" +
                  "Select a certificate:\n\t- 1. X.509 Certificate for Card Authentication\n" +
                  kChoicePrompt + "\n" + "\n" + "Signature:" + "\n" + "7C 03 82 01 99 " + "\n" +
                  "\n" + "Signature:" + "\n" + "7C 03 82 01 99 " + "\n" + "\n" +
                  Ending("PIV signature scenario completed.") + MenuPass());
    // Entry 7 is the first signature, after version, two connects, select and three probes at 0 to
    // 6. The log is decimal: key 158 is 0x9E, and the capacity 266 is a 10-byte header plus a
    // 256-byte block.
    EXPECT_EQ(run.calls.at(7), "crypt handle=9 algorithm=7 key=158 capacity=266");
    EXPECT_EQ(run.calls.back(), "disconnect handle=9");
}

TEST(ProgramTest, ACompletedAndAnAbortedObjectsReadScenario) {
    std::vector<Answer> script = {Version()};
    // The same scenario twice in one process. The passes differ in the last read alone, so the
    // second also shows that nothing left over from the first gets in its way.
    for (int pass = 0; pass < 2; ++pass) {
        script.push_back(ReaderList("R"));
        script.push_back(Answer{Fn::Connect, 0, std::nullopt, 5u});
        script.push_back(Answer{Fn::Select, 0});
        script.push_back(Answer{Fn::GetData, PIV_INSUFFICIENT_BUFFER, 3u});
        // Starts at 1 because the answer above already serves the first object. Together that
        // makes 33 probes, of which one reports a size, so the menu has a single entry.
        for (int j = 1; j < 33; ++j)
            script.push_back(Answer{Fn::GetData, PIV_DATA_OBJECT_NOT_FOUND});
        // The chosen object is asked for its size once more, and then read with the answer queued
        // next.
        script.push_back(Answer{Fn::GetData, PIV_INSUFFICIENT_BUFFER, 3u});
        // Both outcomes are followed by the disconnect below, so the card is closed after a failed
        // read as well.
        script.push_back(pass == 0 ? Answer{Fn::GetData, 0, 3u, std::nullopt, {0xF0, 0x0D, 0x01}}
                                   : Answer{Fn::GetData, PIV_CARD_READER_ERROR});
        script.push_back(Answer{Fn::Disconnect, 0});
    }
    // There is no q at the end: after the second scenario the menu meets the end of the input and
    // leaves with exit code 0.
    const RunResult run = RunCalvex("2\n1\n1\n2\n1\n1\n", script);
    EXPECT_EQ(run.exitCode, 0);
    // Shared by both passes, since the two print the same text up to the point where the object is
    // read.
    const std::string start = Banner(kVersion) + "Starting PIV objects read scenario..." + "\n" +
                              "\n" + "Select a reader:\n\t- 1. R\n" + kChoicePrompt + "\n" +
                              "Select a piv object:\n\t- 1. Card Capability Container\n" +
                              kChoicePrompt + "\n";
    EXPECT_EQ(run.output, MenuPass() + start + "Object data:" + "\n" + "F0 0D 01 " + "\n" + "\n" +
                              Ending("PIV objects read scenario completed.") + MenuPass() + start +
                              "pivGetData failed with error PIV_CARD_READER_ERROR" + "\n" + "\n" +
                              Ending("PIV objects read scenario aborted!") + MenuPass());
}

TEST(ProgramTest, EndOfInputInsideAScenarioAbortsItAndThenEndsTheProgram) {
    // The one line starts the scenario, so the reader prompt already meets the end of the input.
    // It counts as a bad index, and the menu after it then ends the program instead of looping.
    const RunResult run = RunCalvex("1\n", {Version(), ReaderList("R")});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, MenuPass() + Banner(kVersion) + "Starting PIV signature scenario..." +
                              "\n" + "\n" + "Select a reader:\n\t- 1. R\n" + kChoicePrompt + "\n" +
                              "Bad reader index." + "\n" + "\n" +
                              Ending("PIV signature scenario aborted!") + MenuPass());
}

/* --- In a terminal -------------------------------------------------------- */

/* calvex on the slave side of a pseudo-terminal, driven like a user would. */
class Terminal {
  public:
    // Members are built in the order of their declaration, and files_ stands before terminal_
    // below. Keep it so: the program is started with options taken from files_ and needs its
    // script on disk.
    explicit Terminal(const std::vector<Answer>& script)
        : files_(script), terminal_(CALVEX_PATH, files_.Options()) {}
    /* False when the machine gives no pseudo-terminal. */
    bool started() const { return terminal_.started(); }

    /* Reads until text has been shown (line feeds as the terminal shows
     * them, "\r\n"); false when it has not within ten seconds. */
    bool WaitFor(const std::string& text) {
        // One deadline for the whole wait, so a program that keeps printing other text cannot
        // stretch it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Searches from seen_ and not from the start. The choice prompt appears several times, and
        // an earlier one must not satisfy a later wait.
        while (screen_.find(text, seen_) == std::string::npos) {
            if (!terminal_.ReadSome(screen_, deadline))
                return false;
        }
        // Moves just behind the match, so the next wait needs text shown after it. Text that
        // arrived in the same read stays available.
        seen_ = screen_.find(text, seen_) + text.size();
        return true;
    }
    /* True when nothing more is shown for a while. */
    bool Quiet() {
        // Compares sizes around a read of at most 300 milliseconds. Whatever does arrive is kept
        // in screen_, so a later WaitFor can still find it.
        const size_t before = screen_.size();
        terminal_.ReadSome(screen_,
                           std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
        return screen_.size() == before;
    }
    // A failed ASSERT leaves this helper alone, not the test that called it; the test goes on and
    // fails at its next wait.
    void Type(const std::string& keys) { ASSERT_TRUE(terminal_.Type(keys)); }
    int Finish() {
        const int code = terminal_.Finish();
        EXPECT_GE(code, 0) << "calvex did not exit normally";
        // Collects output still on its way after the exit, until a read brings nothing within 100
        // milliseconds.
        while (terminal_.ReadSome(
            screen_, std::chrono::steady_clock::now() + std::chrono::milliseconds(100))) {
        }
        return code;
    }
    const std::string& screen() const { return screen_; }

  private:
    Run files_;
    portable::Terminal terminal_;
    std::string screen_;
    size_t seen_ = 0;
};

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    // Goes on one character behind each match, so overlapping matches would count separately. The
    // texts counted here cannot overlap themselves.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST(TerminalTest, ClearsTheScreenWaitsForOneKeyAndHidesThePin) {
    const std::vector<uint8_t> signature = {0x7C, 0x03, 0x82, 0x01, 0x99};
    // Only the first probe reports a size, so the menu offers the PIV authentication certificate.
    // Its key wants the PIN once: a single login stands before the two signatures, and a logout
    // before the disconnect.
    Terminal terminal({Version(), ReaderList("R"), Answer{Fn::Connect, 0, std::nullopt, 9u},
                       Answer{Fn::Select, 0}, Answer{Fn::GetData, PIV_INSUFFICIENT_BUFFER, 900u},
                       Answer{Fn::GetData, PIV_DATA_OBJECT_NOT_FOUND},
                       Answer{Fn::GetData, PIV_DATA_OBJECT_NOT_FOUND}, Answer{Fn::Login, 0},
                       Answer{Fn::Crypt, 0, 5u, std::nullopt, signature},
                       Answer{Fn::Crypt, 0, 5u, std::nullopt, signature}, Answer{Fn::Logout, 0},
                       Answer{Fn::Disconnect, 0}});
    // Terminal control sequences: cursor to the top left, erase the screen, erase the scrollback.
    // The screen text holds them as raw bytes, so clearings can be counted.
    const std::string clear = "\x1b[H\x1b[2J\x1b[3J";
    const std::string prompt = "Enter your choice: ";
    if (!terminal.started())
        GTEST_SKIP() << "no pseudo-terminal on this machine";

    ASSERT_TRUE(terminal.WaitFor(prompt));
    EXPECT_EQ(Count(terminal.screen(), clear), 1u);
    // The Enter key sends a carriage return in a terminal, not a line feed.
    terminal.Type("1\r");
    ASSERT_TRUE(terminal.WaitFor(prompt));  // the reader
    // Starting the scenario shows the banner again on a cleared screen.
    EXPECT_EQ(Count(terminal.screen(), clear), 2u);
    terminal.Type("1\r");
    ASSERT_TRUE(terminal.WaitFor(prompt));  // the certificate
    terminal.Type("1\r");
    ASSERT_TRUE(terminal.WaitFor("Enter your PIN: "));
    // Echo goes off once the prompt is out; a user's first key comes later.
    EXPECT_TRUE(terminal.Quiet());
    terminal.Type("246810\r");
    ASSERT_TRUE(terminal.WaitFor("PIV signature scenario completed."));
    ASSERT_TRUE(terminal.WaitFor("Press any key to continue . . . "));
    // Searched in everything shown so far, not just behind the prompt, so an echo at any point
    // would be found.
    EXPECT_EQ(terminal.screen().find("246810"), std::string::npos) << "the PIN was echoed";

    EXPECT_TRUE(terminal.Quiet()) << "no key yet, yet the program went on";
    terminal.Type("x");  // one key, no Enter
    ASSERT_TRUE(terminal.WaitFor(prompt));
    // The third clearing belongs to the menu that follows the pause; the first came at the start
    // and the second with the scenario.
    EXPECT_EQ(Count(terminal.screen(), clear), 3u);
    // The x must be used up by the pause. Left in the input, it would reach the menu as the start
    // of a command.
    EXPECT_EQ(Count(terminal.screen(), "Unknown command!"), 0u) << "the key was taken as a command";
    terminal.Type("q\r");
    EXPECT_EQ(terminal.Finish(), 0);
}

}  // namespace
