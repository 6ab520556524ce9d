// The real dormund binary, run against the scripted double built as
// libovbsi21.so: the menu loop, its exit codes and one full scenario.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bsi_script.h"
#include "ovbsi21.h"
#include "portable.h"

namespace {

using bsidouble::Answer;
using bsidouble::ScriptLine;

// The exit code starts at -1, so a result that was not filled in does not look like success.
struct RunResult {
    int exitCode = -1;
    std::string output;
    std::vector<std::string> calls;
};

// Opened as binary so that bytes arrive as they were written. A file that cannot be opened gives
// empty text, which RunDormund turns into an empty call list.
std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Runs dormund with input as its whole standard input (a file, so not a
// terminal: no clearing and no key waits) and the double programmed by script.
RunResult RunDormund(const std::string& input, const std::vector<ScriptLine>& script = {}) {
    // Stays in scope to the end of the function, because the log inside it is read after the
    // program has ended.
    const portable::ScratchDir dir;
    const std::string scriptPath = dir.file("script");
    const std::string logPath = dir.file("calls");
    // The temporary stream is closed at the end of this statement, so the whole script is on disk
    // before the program starts.
    std::ofstream(scriptPath, std::ios::binary) << bsidouble::FormatScript(script);

    portable::RunOptions options;
    options.libraryDir = BSI_DOUBLE_DIR;
    // The double runs inside the child process, out of reach of Queue and Calls; these two files
    // carry the answers in and the calls out.
    options.environment = {{"BSI_DOUBLE_SCRIPT", scriptPath}, {"BSI_DOUBLE_LOG", logPath}};
    const portable::ProgramRun program = portable::RunProgram(DORMUND_PATH, input, options);

    RunResult run;
    run.exitCode = program.exitCode;
    run.output = program.output;
    std::istringstream calls(ReadFile(logPath));
    for (std::string line; std::getline(calls, line);) run.calls.push_back(line);
    return run;
}

const std::string kVersion = "7.1.0";
// Kept apart from the menu text because it is printed before the version is requested, so it also
// appears when that call fails.
const std::string kBanner =
    "\nCopyright (c) Tessivar. All rights reserved.\n\nTessivar BSI API C sample";

// One pass of the menu up to the choice prompt.
std::string Menu(const std::string& version = kVersion) {
    // The version is the text the double returned, so a match also shows that the program really
    // loaded and asked the double.
    return kBanner + "\n\nThis sample demonstrates how to use the BSI API version 2.1 (" + version +
           ") provided by Orvanto 7.1 from a C program.\nIt implements the following scenarios:"
           "\n\t- How to use a private key to sign some data.\n\t- How to read data items from "
           "the card.\n\t- How to send APDUs to an applet instance."
           "\n\n==================\n\n Select the scenario:\n"
           "\n\t1: Data signature\n\t2: Data items read\n\t3: APDUs sending\n\n\tQ: Quit\n"
           "\n\nEnter your choice  : ";
}

const std::string kExiting = "\nExiting program.\n";
// Follows a scenario or an unknown command, but not a quit.
const std::string kAfterChoice = "\n\n";
const std::string kVersionCall = "gscBsiUtilGetVersion(buf,512)";

// Both answers are defaults, not queued ones: the version is requested on each pass of the menu,
// and a queued answer would be used up by the first.
std::vector<ScriptLine> Version() {
    return {{"gscBsiUtilGetVersion", Answer{0, kVersion}, true},
            {"gscBsiUtilGetExtendedErrorText", Answer{0, "card said no"}, true}};
}

// Works on its own copy of the script and appends, so answers queued for the same function keep
// the order in which they are consumed.
std::vector<ScriptLine> With(std::vector<ScriptLine> script, const std::vector<ScriptLine>& more) {
    script.insert(script.end(), more.begin(), more.end());
    return script;
}

struct QuitCase {
    std::string name;
    std::string input;
};

class Quitting : public ::testing::TestWithParam<QuitCase> {};

// One pass of the menu, one version call and no disconnect, since nothing was connected.
TEST_P(Quitting, EndsWithExitCodeZero) {
    const RunResult run = RunDormund(GetParam().input, Version());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, Menu() + kExiting);
    EXPECT_EQ(run.calls, std::vector<std::string>{kVersionCall});
}

// The first character decides, in either case, so "quit now" quits too. A last line without its
// line feed still counts, and input that has ended is treated like a quit.
INSTANTIATE_TEST_SUITE_P(Inputs, Quitting,
                         ::testing::Values(QuitCase{"LowerQ", "q\n"}, QuitCase{"UpperQ", "Q\n"},
                                           QuitCase{"WordBeginningWithQ", "quit now\n"},
                                           QuitCase{"WithoutLineFeed", "q"},
                                           QuitCase{"EndOfInput", ""}),
                         [](const ::testing::TestParamInfo<QuitCase>& info) {
                             return info.param.name;
                         });

// Four lines are refused: an empty one, " 1", "x" and "4". Unlike the reader choice, the menu does
// not skip a leading blank. With the pass that meets the end of input, this makes five menus.
TEST(Program, UnknownCommandsKeepTheLoopGoingUntilInputEnds) {
    const RunResult run = RunDormund("\n 1\nx\n4\n", Version());
    const std::string unknown = "\nUnknown command !\n" + kAfterChoice;
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, Menu() + unknown + Menu() + unknown + Menu() + unknown + Menu() +
                              unknown + Menu() + kExiting);
    // The version is asked on every pass.
    EXPECT_EQ(run.calls, std::vector<std::string>(5, kVersionCall));
}

// The banner is out before the version is requested, but the menu is not, and the waiting "q" has
// no effect. The answers are queued here, not defaults, so that the later run can let the first
// version call succeed and the second fail.
TEST(Program, AFailedVersionCallEndsTheProgramWith255) {
    const std::string failure =
        "\nLast BSI return code diagnosis: |card said no|"
        "\n\nError getting API version.\n";
    // On the first pass.
    RunResult run =
        RunDormund("q\n", {{"gscBsiUtilGetVersion", Answer{BSI_NO_CARDSERVICE}},
                           {"gscBsiUtilGetExtendedErrorText", Answer{0, "card said no"}}});
    EXPECT_EQ(run.exitCode, 255);
    EXPECT_EQ(run.output, kBanner + failure);
    EXPECT_EQ(run.calls, (std::vector<std::string>{kVersionCall,
                                                   "gscBsiUtilGetExtendedErrorText(0xFFFFFFFF)"}));

    // On a later pass, with no text for the failure either.
    run = RunDormund("x\nq\n", {{"gscBsiUtilGetVersion", Answer{0, kVersion}},
                                {"gscBsiUtilGetVersion", Answer{BSI_NO_CARDSERVICE}},
                                {"gscBsiUtilGetExtendedErrorText", Answer{BSI_NO_TEXT_AVAILABLE}}});
    // A missing error text changes the messages but not the exit code.
    EXPECT_EQ(run.exitCode, 255);
    EXPECT_EQ(run.output, Menu() + "\nUnknown command !\n" + kAfterChoice + kBanner +
                              "\nCalling gscBsiUtilGetExtendedErrorText failed."
                              "\nFailed to get last error description\n"
                              "\n\nError getting API version.\n");
}

// The first character selects the scenario, so "1abc" starts the first. No reader list is
// scripted, and each scenario finds no reader, prints its closing line and returns to the menu.
// Only the texts between the start and finish lines would differ with a reader present.
TEST(Program, EachDigitRunsItsScenario) {
    const RunResult run = RunDormund("1abc\n2\n3\n", Version());
    const std::string noReader = "\nNo available readers.... Card Connection handle : -1\n";
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, Menu() + "\nStarting Sign Data Scenario\n" + noReader +
                              "\n\nFinished Sign Data Scenario\n" + kAfterChoice + Menu() +
                              "\nStarting Read Data Scenario\n" + noReader +
                              "\n\nFinished Read Data Scenario\n" + kAfterChoice + Menu() +
                              "\nStarting Send APDU Scenario\n" + noReader +
                              "\n\nFinished Send APDU Scenario\n" + kAfterChoice + Menu() +
                              kExiting);
}

// Input that ends inside a scenario gives empty lines there; the menu then
// meets the end of input and quits.
TEST(Program, InputEndingInsideAScenarioEndsItAndThenTheProgram) {
    // Size 10 covers the name, its NUL and the NUL that ends the list; it returns as the capacity
    // of the second list call.
    const std::string list("Reader A\0\0", 10);
    const RunResult run =
        RunDormund("3\n1\n", With(Version(), {{"gscBsiUtilGetReaderList", Answer{0, list}},
                                              {"gscBsiUtilGetReaderList", Answer{0, list}},
                                              {"gscBsiUtilPassthru", Answer{0, "6A82"}}}));
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output,
              Menu() + "\nStarting Send APDU Scenario\n" +
                  "\nSelect a reader:\n\t 1: Reader A|\n\nEnter Reader choice : " +
                  " Card Connection handle : 65537\n" +
                  "\n\nEnter PIN Container AID (hexadecimal string; ex.: \"A0000000790300\") : " +
                  "Sending Select Applet APDU: 00A4040007\n" +
                  "\tResponse len: 5 (i.e. 2 bytes)\n\tResponse : 6A82\n" +
                  "\tError: Invalid Response\n" + "\n\nFinished Send APDU Scenario\n" +
                  kAfterChoice + Menu() + kExiting);
    // The empty AID still leads to a select command: 10 digits and a NUL make the 11 passed to
    // gscBsiUtilPassthru. The response "6A82" is reported as 5 with its NUL, shown as 2 bytes.
    // After the invalid response the card is disconnected before the menu asks for the version
    // again.
    EXPECT_EQ(run.calls, (std::vector<std::string>{
                             kVersionCall, "gscBsiUtilGetReaderList(null,0)",
                             "gscBsiUtilGetReaderList(buf,10)", "gscBsiUtilConnect(\"Reader A\",9)",
                             "gscBsiUtilBeginTransaction(0x00010001,1)",
                             "gscXsiNotifySynchronizationStart(0x00010001)",
                             "gscBsiUtilPassthru(0x00010001,\"00A4040007\",11,buf,512)",
                             "gscBsiUtilDisconnect(0x00010001)", kVersionCall}));
}

// Follows one signature from the menu to the quit. The input lines are the scenario, the reader,
// the key container, the PIN container, the PIN and "q".
TEST(Program, SignsWithAPinAgainstTheLibraryFoundAtRunTime) {
    const std::string list("Reader A\0\0", 10);
    // The block fills the 128-byte key: 2 leading bytes, 110 bytes of FF and 16 final bytes. As
    // text that is 256 digits, or 257 with the NUL, the length given to gscBsiPkiCompute.
    const std::string block =
        "0001" + std::string(2 * (128 - 18), 'F') + "818C6E601A24F72750DA0F6C9B8EBE28";
    const std::string signature(256, '7');
    // The 128 is the key length to report. Of the rule types 0, 0 and 6, the third is the one
    // shown for the compute service, as BSI_ACR_PIN; the first two would have read BSI_ACR_ALWAYS.
    // The handle has its top bit set, so 0x9000000A is printed as -1879048182.
    const RunResult run = RunDormund(
        "1\n1\nA0000000790300\nA0000000790301\n6085\nq\n",
        With(Version(), {{"gscBsiUtilGetReaderList", Answer{0, list}},
                         {"gscBsiUtilGetReaderList", Answer{0, list}},
                         {"gscBsiUtilConnect", Answer{0, {}, {}, 0x9000000A, {}}},
                         {"gscBsiGetCryptoProperties", Answer{0, {}, 128u, 0, {0, 0, 6}}},
                         {"gscBsiPkiCompute", Answer{0, signature}}}));

    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output,
              Menu() + "\nStarting Sign Data Scenario\n" +
                  "\nSelect a reader:\n\t 1: Reader A|\n\nEnter Reader choice : " +
                  " Card Connection handle : -1879048182\n" +
                  "\n\nEnter PKI Container AID (hexadecimal string; ex.: \"A0000000790300\") : " +
                  "\nGetting ACR for applet\t: A0000000790300" +
                  "\nCompute PKI service ACR\t: BSI_ACR_PIN\n\nKey Length: \t: 128\n" +
                  "\n\nEnter PIN Container AID (hexadecimal string; ex.: \"A0000000790300\") : " +
                  "\n\nEnter PIN (alphanumeric string; ex.: \"6085\"):  : " +
                  "Unsigned data (hexadecimal): " + block + "\n" +
                  "Signed data len: 257 (i.e. 128 bytes)\n" +
                  "Signed data (hexadecimal): " + signature + " ... BSI_OK \n" +
                  "\n\nFinished Sign Data Scenario\n" + kAfterChoice + Menu() + kExiting);
    // The context is acquired before the signature and released after it, before the disconnect,
    // on the PIN container and not the key container. The PIN goes over as the hex of its ASCII
    // characters, "6" becoming "36", so four characters make 8 digits and a length of 9 with the
    // NUL.
    EXPECT_EQ(
        run.calls,
        (std::vector<std::string>{
            kVersionCall, "gscBsiUtilGetReaderList(null,0)", "gscBsiUtilGetReaderList(buf,10)",
            "gscBsiUtilConnect(\"Reader A\",9)",
            "gscBsiGetCryptoProperties(0x9000000A,\"A0000000790300\",15,buf,buf)",
            "gscBsiUtilAcquireContext(0x9000000A,\"A0000000790301\",15,{6,1,\"36303835\",9},1)",
            "gscBsiPkiCompute(0x9000000A,\"A0000000790300\",15,0xA3,\"" + block + "\",257,buf,257)",
            "gscBsiUtilReleaseContext(0x9000000A,\"A0000000790301\",15)",
            "gscBsiUtilDisconnect(0x9000000A)", kVersionCall}));
}

}  // namespace
