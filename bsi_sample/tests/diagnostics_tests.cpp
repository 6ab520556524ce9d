/*
 * Tests the console helpers: naming status codes and access rules, printing the library's last
 * error, and reading prompted lines and hex strings. Tables of cases drive the name lookups and
 * the hex prompt; the other tests queue answers or input and compare the printed text. The
 * printing helpers are judged by captured output, the ones that fill a buffer by its contents as
 * well.
 */
#include <cstring>
#include <ostream>

#include "test_support.h"

namespace {

// The expected line is compared exactly, including the blank before the line feed that the entries
// for 32 and 33 lack.
struct StatusCase {
    uint32_t status;
    std::string line;
};

void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << "status " << c.status;
}

class StatusNames : public DormundTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusNames, PrintBsiStatusShowsTheNameBehindDots) {
    PrintBsiStatus(GetParam().status);
    EXPECT_EQ(Output(), " ... " + GetParam().line);
}

// Besides the named codes, the table tries the gaps at 13 and 18, both edges of the gap from 25 to
// 31, and 34 just past the last name. Values with the top bit set print as negative numbers, so
// 0xFFFFFFFF gives -1.
INSTANTIATE_TEST_SUITE_P(
    EveryStatus, StatusNames,
    ::testing::Values(
        StatusCase{0, "BSI_OK \n"}, StatusCase{1, "BSI_ACCESS_DENIED \n"},
        StatusCase{2, "BSI_ACR_NOT_AVAILABLE \n"}, StatusCase{3, "BSI_BAD_AID \n"},
        StatusCase{4, "BSI_BAD_ALGO_ID \n"}, StatusCase{5, "BSI_BAD_AUTH \n"},
        StatusCase{6, "BSI_BAD_HANDLE \n"}, StatusCase{7, "BSI_BAD_PARAM \n"},
        StatusCase{8, "BSI_BAD_TAG \n"}, StatusCase{9, "BSI_CARD_ABSENT \n"},
        StatusCase{10, "BSI_CARD_REMOVED \n"},
        StatusCase{11, "BSI_NO_SPSSERVICE (not implemented) \n"}, StatusCase{12, "BSI_IO_ERROR \n"},
        StatusCase{14, "BSI_INSUFFICIENT_BUFFER \n"}, StatusCase{15, "BSI_NO_CARDSERVICE \n"},
        StatusCase{16, "BSI_NO_MORE_SPACE \n"}, StatusCase{17, "BSI_PIN_BLOCKED \n"},
        StatusCase{19, "BSI_TAG_EXISTS \n"}, StatusCase{20, "BSI_TIMEOUT_ERROR \n"},
        StatusCase{21, "BSI_TERMINAL_AUTH \n"}, StatusCase{22, "BSI_NO_TEXT_AVAILABLE \n"},
        StatusCase{23, "BSI_UNKNOWN_ERROR \n"}, StatusCase{24, "BSI_UNKNOWN_READER \n"},
        StatusCase{32, "BSI_NOT_TRANSACTED\n"}, StatusCase{33, "BSI_NOT_IMPLEMENTED\n"},
        // Statuses without a name, shown as signed numbers.
        StatusCase{13, "Unknown error (13)\n"}, StatusCase{18, "Unknown error (18)\n"},
        StatusCase{25, "Unknown error (25)\n"}, StatusCase{31, "Unknown error (31)\n"},
        StatusCase{34, "Unknown error (34)\n"}, StatusCase{0xFFFFFFFF, "Unknown error (-1)\n"},
        StatusCase{0x80000000, "Unknown error (-2147483648)\n"}));

struct AcrCase {
    uint32_t ruleType;
    std::wstring name;
};

void PrintTo(const AcrCase& c, std::ostream* os) {
    *os << "rule " << c.ruleType;
}

class AcrNames : public DormundTest, public ::testing::WithParamInterface<AcrCase> {};

TEST_P(AcrNames, GetAcrNameWritesTheNameAndPrintsNothing) {
    wchar_t text[kLineSize];
    // Filled with a visible character so that a missing terminator would show up in the
    // comparison.
    std::wmemset(text, L'#', kLineSize);
    GetAcrName(GetParam().ruleType, text);
    EXPECT_EQ(std::wstring(text), GetParam().name);
    EXPECT_EQ(Output(), "");
}

// Types 5, 8, 9, 10 and 12 lie between or after the named ones. The number is printed signed, so
// 0xFFFFFFFE gives -2.
INSTANTIATE_TEST_SUITE_P(
    EveryRule, AcrNames,
    ::testing::Values(AcrCase{0, L"BSI_ACR_ALWAYS"}, AcrCase{1, L"BSI_ACR_NEVER"},
                      AcrCase{2, L"BSI_ACR_XAUTH"}, AcrCase{3, L"BSI_ACR_XAUTH_OR_PIN"},
                      AcrCase{4, L"BSI_SECURE_CHANNEL_OP"}, AcrCase{6, L"BSI_ACR_PIN"},
                      AcrCase{7, L"BSI_ACR_XAUTH_THEN_PIN"}, AcrCase{11, L"BSI_SECURE_CHANNEL_ISO"},
                      AcrCase{5, L"UNKNOWN ACR : 5"}, AcrCase{8, L"UNKNOWN ACR : 8"},
                      AcrCase{9, L"UNKNOWN ACR : 9"}, AcrCase{10, L"UNKNOWN ACR : 10"},
                      AcrCase{12, L"UNKNOWN ACR : 12"}, AcrCase{0xFFFFFFFE, L"UNKNOWN ACR : -2"}));

using PrintLastErrorTest = DormundTest;

// The handle in g_hCard is passed on as it stands; without a connection that is BSI_NO_HANDLE,
// shown as 0xFFFFFFFF.
TEST_F(PrintLastErrorTest, AsksForTheTextOfTheCurrentHandleEvenWithoutConnection) {
    PrintLastError();
    g_hCard = kHandle;
    PrintLastError();
    EXPECT_EQ(Output(), Diagnosis() + Diagnosis());
    EXPECT_EQ(Calls(), (std::vector<std::string>{ErrorTextCall("0xFFFFFFFF"), ErrorTextCall()}));
}

// A failure of the text call itself is not diagnosed further, since that would mean making the
// same call again.
TEST_F(PrintLastErrorTest, FailureToGetTheTextIsReportedInTwoMessages) {
    Fail("gscBsiUtilGetExtendedErrorText", BSI_NO_TEXT_AVAILABLE);
    PrintLastError();
    EXPECT_EQ(Output(),
              "\nCalling gscBsiUtilGetExtendedErrorText failed."
              "\nFailed to get last error description\n");
}

// Bytes outside printable ASCII, here 0x1B and 0x85, become dots, and the rest of an escape
// sequence stays as plain text.
TEST_F(PrintLastErrorTest, ControlBytesShowAsDotsAndTheTextStopsAt255Bytes) {
    Queue("gscBsiUtilGetExtendedErrorText", {0, "bad\x1b[2Jcard\x85"});
    PrintLastError();
    // A library that fills the whole buffer without a NUL.
    Queue("gscBsiUtilGetExtendedErrorText", {0, std::string(300, 'x')});
    PrintLastError();
    EXPECT_EQ(Output(),
              "\nLast BSI return code diagnosis: |bad.[2Jcard.|"
              "\nLast BSI return code diagnosis: |" +
                  std::string(255, 'x') + "|");
}

using PromptLineTest = DormundTest;

// The carriage return goes along with the line feed. The helper adds a line feed before the prompt
// and " : " after it.
TEST_F(PromptLineTest, PrintsThePromptAndTakesTheLineWithoutItsLineEnd) {
    Input("first line\r\nsecond\n");
    wchar_t line[kLineSize];
    PromptLine(L"\nEnter something", line);
    EXPECT_EQ(std::wstring(line), L"first line");
    PromptLine(L"\nAgain", line);
    EXPECT_EQ(std::wstring(line), L"second");
    EXPECT_EQ(Output(), "\n\nEnter something : \n\nAgain : ");
}

// The 90 characters left over are thrown away with their line, so the second prompt gets "next"
// and not the tail of the first answer.
TEST_F(PromptLineTest, TakesTheFirst510CharactersOfALongerLine) {
    Input(std::string(600, 'a') + "\nnext\n");
    wchar_t line[kLineSize];
    PromptLine(L"x", line);
    EXPECT_EQ(std::wstring(line), std::wstring(510, L'a'));
    PromptLine(L"x", line);
    EXPECT_EQ(std::wstring(line), L"next");
}

// The length counts the NUL: 14 digits give 15, and an accepted empty line gives 1, which keeps it
// apart from the 0 of a rejection.
struct HexCase {
    std::string name;
    std::string input;  // one console line, without its line feed
    uint32_t capacity;
    std::string expected;  // the text on acceptance
    uint32_t length;       // 0: rejected
};

void PrintTo(const HexCase& c, std::ostream* os) {
    *os << c.name;
}

class PromptHexStringTest : public DormundTest, public ::testing::WithParamInterface<HexCase> {};

TEST_P(PromptHexStringTest, AcceptsHexDigitsAsTypedAndRejectsAllElse) {
    const HexCase& c = GetParam();
    Input(c.input + "\n");
    // Eight bytes beyond the largest capacity, so a write past the end lands in the array and can
    // be seen.
    char buffer[kHexTextSize + 8];
    std::memset(buffer, 0x5A, sizeof buffer);
    // Goes in as the capacity and comes back as the length of the text with its NUL.
    uint32_t length = c.capacity;
    PromptHexString(L"\nEnter AID", buffer, &length);

    EXPECT_EQ(Output(), "\n\nEnter AID : ");
    EXPECT_EQ(length, c.length);
    if (c.length != 0) {
        EXPECT_EQ(std::string(buffer), c.expected);
    } else {
        // A rejected line leaves the whole capacity zeroed, with no part of the typed text.
        EXPECT_EQ(std::string(buffer, c.capacity), std::string(c.capacity, '\0'));
    }
    // Nothing is written beyond the capacity.
    EXPECT_EQ(std::string(buffer + c.capacity, 8), std::string(8, '\x5A'));
}

// Case is kept and an odd digit count passes; blanks, a 0x prefix and a full-width digit in UTF-8
// do not. With a capacity of 8, seven digits and a NUL just fit, while eight digits would need 9
// bytes and are rejected.
INSTANTIATE_TEST_SUITE_P(
    Lines, PromptHexStringTest,
    ::testing::Values(
        HexCase{"UpperCase", "A0000000790300", 512, "A0000000790300", 15},
        HexCase{"LowerCaseKept", "a0000000790300", 512, "a0000000790300", 15},
        HexCase{"OddDigitCount", "A00", 512, "A00", 4}, HexCase{"EmptyLine", "", 512, "", 1},
        HexCase{"Longest", std::string(510, 'F'), 512, std::string(510, 'F'), 511},
        HexCase{"LeadingBlank", " A000", 512, "", 0}, HexCase{"InnerBlank", "A0 00", 512, "", 0},
        HexCase{"NotHex", "A0G0", 512, "", 0}, HexCase{"Prefix0x", "0xA0", 512, "", 0},
        HexCase{"FullWidthDigit", "A0\xEF\xBC\x91", 512, "", 0},
        // Smaller capacities: the text and its NUL must fit.
        HexCase{"FitsCapacity", "1234567", 8, "1234567", 8},
        HexCase{"OneOverCapacity", "12345678", 8, "", 0},
        HexCase{"BeyondTwiceCapacity", "12345678901234567", 8, "", 0}),
    [](const ::testing::TestParamInfo<HexCase>& info) { return info.param.name; });

}  // namespace
