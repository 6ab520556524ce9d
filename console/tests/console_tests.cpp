#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "console.h"
#include "portable.h"

namespace {

// Feeds the console from a pipe and collects what it writes in a file.
class ConsoleFixture : public ::testing::Test {
  protected:
    void TearDown() override {
        ConsoleSetStreams(0, 1);
        portable::CloseFd(in_);
    }
    void Input(const std::string& bytes) {
        int p[2];
        ASSERT_TRUE(portable::MakePipe(p));
        ASSERT_TRUE(portable::WriteAll(p[1], bytes));
        portable::CloseFd(p[1]);
        in_ = p[0];
        ConsoleSetStreams(in_, out_.fd());
    }
    std::string Output() { return out_.contents(); }
    portable::ScratchFile out_;
    int in_ = -1;
};

TEST_F(ConsoleFixture, WideFormatsFollowTheOriginalPlatform) {
    Input("");
    ConsolePrint(L"[%s|%S|%u|%d|%02X |%c]", L"wide", "narrow", 4294967295u, -1, 0xAB, L'q');
    ConsolePrintNarrow("\n\t %d: %s|", 2, "Reader B ");
    ConsolePrint(L"[%*.*S]", 5, 3, "ab\0cd");
    EXPECT_EQ(Output(), "[wide|narrow|4294967295|-1|AB |q]\n\t 2: Reader B |[   ab]");
}

TEST_F(ConsoleFixture, EightBitTextIsShownByteForByteAndControlBytesAsDots) {
    Input("");
    ConsolePrint(L"%S", "A\xE9\x1b[2J\x7f\x85\xA0z");
    // E9 and A0 are the characters U+00E9 and U+00A0; ESC, DEL and 85 are not shown.
    EXPECT_EQ(Output(), "A\xC3\xA9.[2J..\xC2\xA0z");
}

TEST_F(ConsoleFixture, PlainTextIsNeverAFormat) {
    Input("");
    ConsoleWrite(L"100% %s %n\n");
    EXPECT_EQ(Output(), "100% %s %n\n");
}

TEST(ConsoleFormat, CutsToTheCapacityAndSaysSo) {
    wchar_t buffer[9];
    EXPECT_EQ(ConsoleFormat(buffer, 9, L"\n\t- %u. %S", 1u, "A"), 8);
    EXPECT_STREQ(buffer, L"\n\t- 1. A");
    EXPECT_EQ(ConsoleFormat(buffer, 9, L"\n\t- %u. %S", 1u, "AB"), -1);
    EXPECT_STREQ(buffer, L"\n\t- 1. A");
    EXPECT_EQ(ConsoleFormat(buffer, 0, L"x"), -1);
}

struct LineCase {
    const char* name;
    std::string input;
    std::wstring first;
    std::wstring second;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadLineCases : public ConsoleFixture, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ReadLineCases, ReadsOneLineAtATime) {
    const LineCase& c = GetParam();
    Input(c.input);
    wchar_t line[512];
    ConsoleReadLine(line, 511);
    EXPECT_EQ(std::wstring(line), c.first);
    ConsoleReadLine(line, 511);
    EXPECT_EQ(std::wstring(line), c.second);
}

const std::string k600(600, 'x');

// U+1F600, beyond U+FFFF: four bytes of UTF-8, and two UTF-16 units, which
// the line's 510 count on every platform.
const std::string kBeyond = "\xF0\x9F\x98\x80";

std::string Repeat(const std::string& text, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += text;
    return out;
}

// n times U+1F600 as this platform's wide text holds it.
std::wstring WideBeyond(size_t n) {
    const std::wstring one = sizeof(wchar_t) == 2 ? std::wstring{static_cast<wchar_t>(0xD83D),
                                                                 static_cast<wchar_t>(0xDE00)}
                                                  : std::wstring(1, static_cast<wchar_t>(0x1F600));
    std::wstring out;
    for (size_t i = 0; i < n; ++i) out += one;
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ReadLineCases,
    ::testing::Values(
        LineCase{"plain", "1\nq\n", L"1\n", L"q\n"},
        LineCase{"crlf", "12\r\nab\r\n", L"12\n", L"ab\n"},
        LineCase{"lone_cr_kept", "a\rb\n", L"a\rb\n", L""},
        LineCase{"utf8", "\xC3\xA9\xE2\x82\xAC\n", L"\u00E9\u20AC\n", L""},
        LineCase{"invalid_utf8",
                 "\xFF"
                 "a\xC3(\n",
                 L"\uFFFD"
                 L"a\uFFFD(\n",
                 L""},
        LineCase{"no_final_lf", "abc", L"abc", L""},
        LineCase{"long_line_rest_discarded", k600 + "\nnext\n", std::wstring(510, L'x'), L"next\n"},
        LineCase{"exactly_509_and_lf", std::string(509, 'y') + "\nz\n",
                 std::wstring(509, L'y') + L"\n", L"z\n"},
        LineCase{"beyond_bmp_counts_two", Repeat(kBeyond, 254) + "\nz\n", WideBeyond(254) + L"\n",
                 L"z\n"},
        LineCase{"beyond_bmp_cut_at_510_units", Repeat(kBeyond, 300) + "\nz\n", WideBeyond(255),
                 L"z\n"},
        LineCase{"beyond_bmp_never_cut_in_half", std::string(509, 'x') + kBeyond + "\nz\n",
                 std::wstring(509, L'x'), L"z\n"}),
    [](const auto& info) { return info.param.name; });

// Characters beyond U+FFFF (a surrogate pair where wchar_t is 16 bits, as on
// Windows) come back out as the bytes that brought them in, written plain or
// through a wide format.
TEST_F(ConsoleFixture, CharactersBeyondTheBasicPlaneComeOutAsTheyCameIn) {
    const std::string text = "a\xF0\x9F\x98\x80\xC3\xA9\xF4\x8F\xBF\xBFz\n";  // U+1F600, U+10FFFF
    Input(text);
    wchar_t line[512];
    ASSERT_TRUE(ConsoleReadLine(line, 511));
    ConsoleWrite(line);
    ConsolePrint(L"[%s]", line);
    EXPECT_EQ(Output(), text + "[" + text + "]");
}

TEST_F(ConsoleFixture, EndOfInputGivesEmptyLinesAndIsRemembered) {
    Input("last\n");
    wchar_t line[512];
    EXPECT_TRUE(ConsoleReadLine(line, 511));
    EXPECT_FALSE(ConsoleInputEnded());
    line[0] = L'!';
    EXPECT_FALSE(ConsoleReadLine(line, 511));
    EXPECT_EQ(line[0], L'\0');
    EXPECT_TRUE(ConsoleInputEnded());
    EXPECT_FALSE(ConsoleReadSecretLine(line, 511));
}

TEST_F(ConsoleFixture, WithoutATerminalNothingClearsWaitsOrEchoes) {
    Input("1234\nnext\n");
    ConsoleClear();
    ConsoleWaitKey();
    wchar_t line[512];
    ConsoleReadSecretLine(line, 511);
    EXPECT_EQ(std::wstring(line), L"1234\n");
    ConsoleReadLine(line, 511);
    EXPECT_EQ(std::wstring(line), L"next\n");
    EXPECT_EQ(Output(), "");
}

struct SecretCase {
    const char* name;
    bool fromChunkEnd;  // start counts from the end of the first chunk, else from the input's start
    long start;         // where the PIN line starts
    size_t pinLength;   // characters before its line feed
};

void PrintTo(const SecretCase& c, std::ostream* os) {
    *os << c.name;
}

class PipedSecretLines : public ConsoleFixture, public ::testing::WithParamInterface<SecretCase> {};

// Piped input arrives in chunks of the input buffer's size; wherever a PIN
// line lies among them, none of its bytes stays in the buffer once it is read.
TEST_P(PipedSecretLines, LeaveNoByteOfThePinInTheInputBuffer) {
    const SecretCase& c = GetParam();
    size_t chunk = 0;
    ConsoleInputBuffer(&chunk);
    const size_t offset =
        static_cast<size_t>((c.fromChunkEnd ? static_cast<long>(chunk) : 0) + c.start);
    const std::string before = offset == 0 ? "" : std::string(offset - 1, 'x') + "\n";
    Input(before + std::string(c.pinLength, '7') + "\nnext\n");

    wchar_t line[512];
    if (!before.empty())
        ConsoleReadLine(line, 511);
    ConsoleReadSecretLine(line, 511);
    EXPECT_EQ(std::wstring(line), c.pinLength + 1 <= 510 ? std::wstring(c.pinLength, L'7') + L"\n"
                                                         : std::wstring(510, L'7'));
    ConsoleReadLine(line, 511);
    EXPECT_EQ(std::wstring(line), L"next\n") << "what follows the PIN line is still read";

    size_t size = 0;
    const unsigned char* buffer = ConsoleInputBuffer(&size);
    const std::string held(reinterpret_cast<const char*>(buffer), size);
    EXPECT_EQ(held.find('7'), std::string::npos) << "a PIN byte at " << held.find('7');
}

INSTANTIATE_TEST_SUITE_P(Placements, PipedSecretLines,
                         ::testing::Values(SecretCase{"first_in_the_input", false, 0, 8},
                                           SecretCase{"straddling_a_refill", true, -3, 8},
                                           SecretCase{"line_feed_after_the_refill", true, -8, 8},
                                           SecretCase{"right_after_a_refill", true, 0, 8},
                                           SecretCase{"long_line_straddling_a_refill", true, -100,
                                                      600},
                                           SecretCase{"longer_than_the_buffer", false, 10, 5000}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
