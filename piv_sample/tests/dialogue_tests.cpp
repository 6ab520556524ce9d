/*
 * Exercises the text dialogue of the program: naming a status, showing bytes, parsing a menu
 * choice, taking a line and printing the banner. The tests on the CalvexTest fixture queue typed
 * text with Input(), call the function and compare the printed text, taken from Output(), with an
 * exact expectation. The banner tests also queue library answers with pivdouble::Expect before
 * DisplayHeader runs, and rely on the version text kept in g_szMiddlewareVersion from one banner
 * to the next.
 */
#include <cstring>

#include "calvex.h"
#include "calvex_fixture.h"
#include "console.h"

namespace {

// The numbers between named statuses (4, 12, 14, 17, 18, 21) are listed too, so a name shifted by
// one place fails here. 23 and 0xFFFFFFFF check the range above the last name.
TEST(PivStatusNameTest, NamesEveryStatusOfTheTableAndNoOther) {
    const struct {
        uint32_t status;
        const wchar_t* name;
    } cases[] = {
        {0, L"No Error"},
        {1, L"PIV_CONNECTION_DESCRIPTION_MALFORMED"},
        {2, L"PIV_CONNECTION_FAILURE"},
        {3, L"PIV_CONNECTION_LOCKED"},
        {5, L"PIV_INVALID_CARD_HANDLE"},
        {6, L"PIV_CARD_APPLICATION_NOT_FOUND"},
        {7, L"PIV_AUTHENTICATOR_MALFORMED"},
        {8, L"PIV_AUTHENTICATION_FAILURE"},
        {9, L"PIV_INVALID_OID"},
        {10, L"PIV_DATA_OBJECT_NOT_FOUND"},
        {11, L"PIV_SECURITY_CONDITIONS_NOT_SATISFIED"},
        {13, L"PIV_INVALID_KEYREF_OR_ALGORITHM or PIV_INVALID_KEY_OR_KEYALG_COMBINATION"},
        {15, L"PIV_INPUT_BYTES_MALFORMED"},
        {16, L"PIV_INSUFFICIENT_CARD_RESOURCE"},
        {19, L"PIV_UNSUPPORTED_CRYPTOGRAPHIC_MECHANISM"},
        {20, L"PIV_INSUFFICIENT_BUFFER"},
        {22, L"PIV_CARD_READER_ERROR"},
        {4, L"Unknown Error"},
        {12, L"Unknown Error"},
        {14, L"Unknown Error"},
        {17, L"Unknown Error"},
        {18, L"Unknown Error"},
        {21, L"Unknown Error"},
        {23, L"Unknown Error"},
        {16000, L"Unknown Error"},
        {0xFFFFFFFFu, L"Unknown Error"},
    };
    for (const auto& c : cases) {
        ASSERT_NE(PivStatusName(c.status), nullptr);
        EXPECT_STREQ(PivStatusName(c.status), c.name) << "status " << c.status;
    }
}

using DialogueTest = CalvexTest;

TEST_F(DialogueTest, DisplayDataShowsEachByteAsTwoUpperCaseDigitsAndABlank) {
    const uint8_t bytes[] = {0x00, 0xAB, 0x7F};
    EXPECT_EQ(DisplayData(bytes, 3), 0u);
    EXPECT_EQ(Output(), "00 AB 7F ");
}

// Zero bytes is a success, a null pointer is an error. Together the two calls print the message
// only once.
TEST_F(DialogueTest, DisplayDataOfNothing) {
    const uint8_t byte = 0x55;
    EXPECT_EQ(DisplayData(&byte, 0), 0u);
    EXPECT_EQ(DisplayData(nullptr, 3), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Output(), "No data available");
}

// One expected type serves every format: -5 read with %d is compared as 4294967291, and a
// character as its code.
struct ChoiceCase {
    const wchar_t* format;
    std::string line;
    uint32_t expected;  // the preset 77 when nothing is stored
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ChoiceCase. Only the letter after the percent sign is examined, so "%u " is shown as %u.
void PrintTo(const ChoiceCase& c, std::ostream* os) {
    *os << (c.format[1] == L'c'   ? "%c"
            : c.format[1] == L'd' ? "%d"
            : c.format[1] == L'u' ? "%u"
                                  : "other")
        << " on \"" << c.line << "\"";
}

class GetUserChoiceTest : public CalvexTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(GetUserChoiceTest, ParsesTheLineAsTheFormatSays) {
    const ChoiceCase& c = GetParam();
    Input(c.line + "\n");
    // Both targets start at 77, so a call that stores nothing can be told from one that stores 0.
    uint32_t out = 77;
    wchar_t character = 77;
    // The whole format is compared: only an exact "%c" gets the wchar_t, and the others, supported
    // or not, get the 32-bit target.
    const bool isChar = std::wcscmp(c.format, L"%c") == 0;
    GetUserChoice(L"Pick one:\n", c.format, isChar ? static_cast<void*>(&character) : &out);
    EXPECT_EQ(isChar ? static_cast<uint32_t>(character) : out, c.expected);
    EXPECT_EQ(Output(), "Pick one:\n" + kChoicePrompt);
}

// With %u, "-1" wraps to 4294967295 while "99999999999" is clamped to that same value; %d clamps
// at both ends of the 32-bit range. %c takes the first character even when it is a blank, and the
// UTF-8 pair C3 A9 counts as the single character 0xE9. The last two formats are not recognised
// and leave 77.
INSTANTIATE_TEST_SUITE_P(
    Lines, GetUserChoiceTest,
    ::testing::Values(ChoiceCase{L"%u", "2", 2}, ChoiceCase{L"%u", "-1", 4294967295u},
                      ChoiceCase{L"%u", "  +7 and more", 7}, ChoiceCase{L"%u", "12abc", 12},
                      ChoiceCase{L"%u", "4294967295", 4294967295u},
                      ChoiceCase{L"%u", "99999999999", 4294967295u}, ChoiceCase{L"%u", "abc", 77},
                      ChoiceCase{L"%u", "", 77}, ChoiceCase{L"%u", "-", 77},
                      ChoiceCase{L"%d", "-5", static_cast<uint32_t>(-5)},
                      ChoiceCase{L"%d", "-99999999999", static_cast<uint32_t>(INT32_MIN)},
                      ChoiceCase{L"%d", "99999999999", static_cast<uint32_t>(INT32_MAX)},
                      ChoiceCase{L"%c", "12", L'1'}, ChoiceCase{L"%c", " 1", L' '},
                      ChoiceCase{L"%c", "", 77}, ChoiceCase{L"%c", "\xC3\xA9t\xC3\xA9", 0xE9},
                      ChoiceCase{L"%x", "12", 77}, ChoiceCase{L"%u ", "12", 77}));

TEST_F(DialogueTest, AMenuTextIsNeverReadAsAFormat) {
    Input("1\n");
    uint32_t out = 0;
    // Used as a printf format, this text would make %s, %u and %n fetch arguments that were not
    // passed.
    GetUserChoice(L"100% sure: %s %u %n\n", L"%u", &out);
    EXPECT_EQ(out, 1u);
    EXPECT_EQ(Output(), "100% sure: %s %u %n\n" + kChoicePrompt);
}

TEST_F(DialogueTest, GetUserInputTakesTheLineWithoutItsLineFeed) {
    // The carriage return before the first line feed must vanish as well.
    Input("first line\r\nsecond\n");
    wchar_t line[CALVEX_LINE_SIZE];
    GetUserInput(L"Say", line);
    EXPECT_STREQ(line, L"first line");
    GetUserInput(L"Again", line);
    EXPECT_STREQ(line, L"second");
    GetUserInput(L"More", line);  // end of input
    EXPECT_STREQ(line, L"");
    EXPECT_EQ(Output(), "\nSay: \nAgain: \nMore: ");
}

TEST_F(DialogueTest, ALongLineGivesItsFirst510CharactersAndTheNextReadTheNextLine) {
    const std::string longLine(600, 'x');
    Input(longLine + "\nnext\n");
    wchar_t line[CALVEX_LINE_SIZE];
    // The filler makes a write beyond the permitted 511 elements visible: 510 characters and the
    // terminating null end at index 510, so index 511 must still hold '#'.
    std::wmemset(line, L'#', CALVEX_LINE_SIZE);
    GetUserInput(L"Long", line);
    EXPECT_EQ(std::wcslen(line), 510u);
    EXPECT_EQ(std::wstring(line), std::wstring(510, L'x'));
    EXPECT_EQ(line[511], L'#') << "the read wrote past its capacity of 511";
    // The 90 characters left over from the 600 must be dropped, or they would be returned here.
    GetUserInput(L"Next", line);
    EXPECT_STREQ(line, L"next");
}

TEST_F(DialogueTest, GetUserInputWithoutPromptOrLineReadsNothing) {
    Input("kept\n");
    wchar_t line[CALVEX_LINE_SIZE] = L"untouched";
    // A call with either argument null neither prints nor consumes input, so "kept" is still
    // waiting for the last call.
    GetUserInput(nullptr, line);
    EXPECT_STREQ(line, L"untouched");
    GetUserInput(L"Prompt", nullptr);
    EXPECT_EQ(Output(), "");
    GetUserInput(L"Now", line);
    EXPECT_STREQ(line, L"kept");
}

// Adds no terminating null; a test that wants one in the answer appends it itself.
std::vector<uint8_t> Text(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

TEST_F(DialogueTest, TheBannerShowsTheVersionAskedForOnce) {
    pivdouble::Expect(
        Answer{Fn::Version, 0, std::nullopt, std::nullopt, Text(std::string("7.1.0.42") + '\0')});
    DisplayHeader();
    DisplayHeader();
    EXPECT_EQ(Output(), Banner("7.1.0.42") + Banner("7.1.0.42"));
    // One library call for two banners shows that the second used the stored text.
    ASSERT_EQ(CallFns(), std::vector<Fn>{Fn::Version});
    EXPECT_TRUE(pivdouble::Calls()[0].bufferGiven);
}

TEST_F(DialogueTest, AFailedVersionQueryShowsItsStatusThenUnknownForGood) {
    // The failed answer carries bytes as well, to show that they never reach the banner.
    pivdouble::Expect(
        Answer{Fn::Version, PIV_CARD_READER_ERROR, std::nullopt, std::nullopt, Text("garbage")});
    DisplayHeader();
    DisplayHeader();
    EXPECT_EQ(Output(), "pivMiddlewareVersion - Return code: PIV_CARD_READER_ERROR" +
                            Banner("<Unknown>") + Banner("<Unknown>"));
    EXPECT_STREQ(g_szMiddlewareVersion, "<Unknown>");
}

TEST_F(DialogueTest, AnEmptyVersionIsAskedForAgainAtTheNextBanner) {
    // Success without any bytes leaves the version empty, which counts as not yet known, so a
    // second answer is needed.
    pivdouble::Expect(Answer{Fn::Version, 0});
    pivdouble::Expect(Answer{Fn::Version, 0, std::nullopt, std::nullopt, Text("7.1")});
    DisplayHeader();
    DisplayHeader();
    EXPECT_EQ(Output(), Banner("") + Banner("7.1"));
}

TEST_F(DialogueTest, AVersionWithoutItsNulStaysInsideItsBuffer) {
    // Of 600 digits without a null, 511 are shown.
    pivdouble::Expect(Answer{Fn::Version, 0, std::nullopt, std::nullopt, Repeat('7', 600)});
    DisplayHeader();
    EXPECT_EQ(Output(), Banner(std::string(511, '7')));
}

}  // namespace
