// PIN hygiene: after logins through both programs on the virtual card, with
// the right PIN and with a wrong one, neither the console output (which
// carries the extended error texts dormund shows) nor the APDU trace holds
// a PIN in any of its forms: as typed, as hexadecimal text, with the trace's
// blanks, or padded with FF as VERIFY sends it; nor do the trace's call
// lines tell the PIN's length. The same when the trace is replayed, with the
// PIN typed again and with another one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "portable.h"

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Every form in which a PIN could leak, in upper case.
std::vector<std::string> formsOf(const std::string& pin) {
    std::string hex, spaced;
    char digits[4];
    for (unsigned char c : pin) {
        std::snprintf(digits, sizeof digits, "%02X", c);
        hex += digits;
        spaced += std::string(spaced.empty() ? "" : " ") + digits;
    }
    std::string padded = hex, paddedSpaced = spaced;
    for (std::size_t n = pin.size(); n < 8; ++n) {
        padded += "FF";
        paddedSpaced += " FF";
    }
    return {upper(pin), hex, spaced, padded, paddedSpaced};
}

struct Dialogue {
    const char* name;
    const char* program;
    const char* input;
    const char* pin;  // typed in the dialogue
};

// Names the dialogue in test listings instead of dumping its bytes.
void PrintTo(const Dialogue& d, std::ostream* os) {
    *os << d.name;
}

// Every form in which a PIN's length could show in the lines of the calls
// that pass it:
// the authenticator's lengths (67 L 81 n), the BSI PIN string's length (its
// digits and the NUL), and a count of bytes.
std::vector<std::string> lengthFormsOf(const std::string& pin) {
    char text[64];
    std::vector<std::string> forms;
    std::snprintf(text, sizeof text, "81 %02zX", pin.size());
    forms.emplace_back(text);
    std::snprintf(text, sizeof text, "67 %02zX", pin.size() + 5);
    forms.emplace_back(text);
    forms.push_back("AUTHENTICATORLENGTH " + std::to_string(pin.size() + 7));
    forms.push_back("AUTHVALUELENGTH " + std::to_string(2 * pin.size() + 1));
    forms.push_back("(" + std::to_string(pin.size()) + " BYTES)");
    forms.push_back("(" + std::to_string(2 * pin.size()) + " BYTES)");
    return forms;
}

void expectNoPin(const std::string& console, const std::string& trace, const std::string& pin) {
    const std::string output = upper(console);
    const std::string apdus = upper(trace);
    ASSERT_FALSE(apdus.empty());
    for (const std::string& form : formsOf(pin)) {
        EXPECT_EQ(output.find(form), std::string::npos) << form << " in the output:\n" << output;
        EXPECT_EQ(apdus.find(form), std::string::npos) << form << " in the trace:\n" << apdus;
    }
    std::string calls;
    for (std::size_t at = 0; at < apdus.size();) {
        const std::size_t end = std::min(apdus.find('\n', at), apdus.size());
        const std::string_view line = std::string_view(apdus).substr(at, end - at);
        for (const std::string_view call :
             {"@ PIVLOGINTOCARDAPPLICATION(", "@ GSCBSIUTILACQUIRECONTEXT("})
            if (line.substr(0, call.size()) == call)
                calls += std::string(line) + "\n";
        at = end + 1;
    }
    for (const std::string& form : lengthFormsOf(pin))
        EXPECT_EQ(calls.find(form), std::string::npos) << form << " in the calls:\n" << calls;
}

class PinHygiene : public ::testing::TestWithParam<Dialogue> {};

TEST_P(PinHygiene, NoPinInOutputOrTrace) {
    const Dialogue& d = GetParam();
    const std::string dir = ::testing::TempDir();
    // ctest runs the cases side by side: each keeps its own files.
    const std::string base = dir + "pin-" + d.name;
    const std::string trace = base + "-trace";
    std::remove(trace.c_str());
    portable::RunOptions options;
    options.environment = {
        {"CARDMW_PROFILE", std::nullopt}, {"CARDMW_READERS", "virtual"}, {"CARDMW_TRACE", trace}};
    options.mergeErrors = true;
    const portable::ProgramRun run = portable::RunProgram(d.program, d.input, options);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // The login really happened: a VERIFY with its data masked.
    ASSERT_NE(readFile(trace).find("> 00 20 00 80 **  "), std::string::npos) << readFile(trace);
    expectNoPin(run.output, readFile(trace), d.pin);

    const std::string replayed = base + "-replayed";
    for (const std::string& pin : {std::string(d.pin), std::string("qwerty")}) {
        SCOPED_TRACE("replayed with " + pin);
        std::string input = d.input;
        for (std::size_t at = input.find(d.pin); at != std::string::npos;
             at = input.find(d.pin, at + pin.size()))
            input.replace(at, std::string(d.pin).size(), pin);
        std::remove(replayed.c_str());
        options.environment = {{"CARDMW_PROFILE", std::nullopt},
                               {"CARDMW_READERS", "replay"},
                               {"CARDMW_REPLAY", trace},
                               {"CARDMW_TRACE", replayed}};
        const portable::ProgramRun again = portable::RunProgram(d.program, input, options);
        ASSERT_EQ(again.exitCode, 0) << again.output;
        expectNoPin(again.output, readFile(replayed), pin);
    }
}

INSTANTIATE_TEST_SUITE_P(
    BothPrograms, PinHygiene,
    ::testing::Values(
        Dialogue{"CalvexSignsWithPivAuthentication", CALVEX_PATH, "1\n1\n1\n123456\nq\n", "123456"},
        Dialogue{"CalvexSignsTwiceWithPinAlways", CALVEX_PATH, "1\n1\n2\n123456\n123456\nq\n",
                 "123456"},
        Dialogue{"CalvexReadsPrintedInformation", CALVEX_PATH, "2\n1\n7\n123456\nq\n", "123456"},
        Dialogue{"CalvexWrongPin", CALVEX_PATH, "1\n1\n1\n975318\nq\n", "975318"},
        Dialogue{"DormundSigns", DORMUND_PATH, "1\n1\nA0000001160100\nA0000000790300\n123456\nq\n",
                 "123456"},
        Dialogue{"DormundReadsPrintedInformation", DORMUND_PATH,
                 "2\n1\nA0000001163001\nA0000000790300\n123456\nq\n", "123456"},
        Dialogue{"DormundWrongPin", DORMUND_PATH,
                 "2\n1\nA0000001163001\nA0000000790300\n975318\nq\n", "975318"}),
    [](const ::testing::TestParamInfo<Dialogue>& info) { return std::string(info.param.name); });

}  // namespace
