#include <cstring>

#include "calvex.h"
#include "calvex_fixture.h"

namespace {

using ConnectionTest = CalvexTest;

std::vector<uint8_t> Text(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

const std::vector<uint8_t> kListRequest = {0x7F, 0x21, 0x04, 0x81, 0x00, 0x90, 0x00};
const std::vector<uint8_t> kPivAid = {0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00};

/* --- Connection description -------------------------------------------- */

struct DescriptionCase {
    size_t nameLength;
    std::vector<uint8_t> head;  // everything before the name
};

void PrintTo(const DescriptionCase& c, std::ostream* os) {
    *os << "name of " << c.nameLength << " bytes";
}

class ConnectDescriptionTest : public CalvexTest,
                               public ::testing::WithParamInterface<DescriptionCase> {};

TEST_P(ConnectDescriptionTest, NamesTheReaderInAConnectionDescriptionTemplate) {
    const DescriptionCase& c = GetParam();
    std::string name;
    for (size_t i = 0; i < c.nameLength; ++i) name += static_cast<char>('A' + i % 26);
    pivdouble::Expect(Answer{Fn::Connect, 0, std::nullopt, 0x1234u});

    uint32_t status = 99;
    uint32_t handle = 0;
    EXPECT_EQ(Connect(&status, &handle, name.c_str(), static_cast<uint32_t>(name.size() + 1)), 0u);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(handle, 0x1234u);

    const std::vector<uint8_t> expected = Concat({c.head, Text(name), {0x90, 0x00}});
    ASSERT_EQ(pivdouble::Calls().size(), 1u);
    const Call& call = pivdouble::Calls()[0];
    EXPECT_EQ(call.flag, 1u);
    EXPECT_EQ(call.capacity, expected.size());
    EXPECT_EQ(pivdouble::Hex(call.input), pivdouble::Hex(expected));
    EXPECT_EQ(Output(), "");
}

INSTANTIATE_TEST_SUITE_P(
    NameLengths, ConnectDescriptionTest,
    ::testing::Values(
        DescriptionCase{10, {0x7F, 0x21, 0x0E, 0x81, 0x0A}},  // 17 bytes
        DescriptionCase{0, {0x7F, 0x21, 0x04, 0x81, 0x00}},   // the reader list request
        DescriptionCase{1, {0x7F, 0x21, 0x05, 0x81, 0x01}},
        DescriptionCase{123, {0x7F, 0x21, 0x7F, 0x81, 0x7B}},  // the longest short form
        // Longer names take BER long lengths rather than a cut length byte.
        DescriptionCase{124, {0x7F, 0x21, 0x81, 0x80, 0x81, 0x7C}},
        DescriptionCase{127, {0x7F, 0x21, 0x81, 0x83, 0x81, 0x7F}},
        DescriptionCase{128, {0x7F, 0x21, 0x81, 0x85, 0x81, 0x81, 0x80}},
        DescriptionCase{250, {0x7F, 0x21, 0x81, 0xFF, 0x81, 0x81, 0xFA}},
        DescriptionCase{251, {0x7F, 0x21, 0x82, 0x01, 0x00, 0x81, 0x81, 0xFB}},
        DescriptionCase{511, {0x7F, 0x21, 0x82, 0x02, 0x05, 0x81, 0x82, 0x01, 0xFF}}));

TEST_F(ConnectionTest, AFailedConnectionStoresTheStatusAndNoHandle) {
    pivdouble::Expect(Answer{Fn::Connect, PIV_CONNECTION_FAILURE, std::nullopt, 0x55u});
    uint32_t status = 0;
    uint32_t handle = 7;
    EXPECT_EQ(Connect(&status, &handle, "Reader", 7), ERROR_PIV_FAILURE);
    EXPECT_EQ(status, PIV_CONNECTION_FAILURE);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(Output(), "");
}

TEST_F(ConnectionTest, WrappersRefuseMissingArgumentsWithoutCallingTheLibrary) {
    uint32_t status = 0;
    uint32_t handle = 0;
    const uint8_t pin[] = "123456";
    const struct {
        uint32_t result;
        const char* message;
    } cases[] = {
        {Connect(nullptr, &handle, "R", 2), "Connect: bad parameter."},
        {Connect(&status, nullptr, "R", 2), "Connect: bad parameter."},
        {Connect(&status, &handle, nullptr, 2), "Connect: bad parameter."},
        {Connect(&status, &handle, "R", 0), "Connect: bad parameter."},
        {SelectCardApplication(nullptr, 1), "SelectCardApplication: bad parameter."},
        {SelectCardApplication(&status, 0), "SelectCardApplication: bad parameter."},
        {LogIntoCardApplication(nullptr, 1, pin, 6), "LogIntoCardApplication: bad parameter."},
        {LogIntoCardApplication(&status, 0, pin, 6), "LogIntoCardApplication: bad parameter."},
        {LogIntoCardApplication(&status, 1, nullptr, 6), "LogIntoCardApplication: bad parameter."},
        {LogIntoCardApplication(&status, 1, pin, 0), "LogIntoCardApplication: bad parameter."},
        {LogoutOfCardApplication(nullptr, 1), "LogoutOfCardApplication: bad parameter."},
        {LogoutOfCardApplication(&status, 0), "LogoutOfCardApplication: bad parameter."},
        {Disconnect(nullptr, 1), "Disconnect: bad parameter."},
        {Disconnect(&status, 0), "Disconnect: bad parameter."},
        {ListReaders(nullptr, nullptr), "ListReaders: bad parameter."},
    };
    std::string expected;
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, ERROR_INVALID_PARAMETER) << c.message;
        expected += c.message;
    }
    EXPECT_EQ(Output(), expected);
    EXPECT_TRUE(pivdouble::Calls().empty());
}

/* --- Single calls --------------------------------------------------------- */

TEST_F(ConnectionTest, SelectCardApplicationSendsTheTruncatedPivAid) {
    pivdouble::Expect(Answer{Fn::Select, 0, 600u, std::nullopt, Repeat(0xEE, 600)});
    pivdouble::Expect(Answer{Fn::Select, PIV_CARD_APPLICATION_NOT_FOUND});
    uint32_t status = 99;
    EXPECT_EQ(SelectCardApplication(&status, 0x42), 0u);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(SelectCardApplication(&status, 0x42), ERROR_PIV_FAILURE);
    EXPECT_EQ(status, PIV_CARD_APPLICATION_NOT_FOUND);

    for (const Call& call : pivdouble::Calls()) {
        EXPECT_EQ(call.handle, 0x42u);
        EXPECT_EQ(call.input, kPivAid);
        EXPECT_EQ(call.inputLength, 9u);
        EXPECT_TRUE(call.bufferGiven);
        EXPECT_EQ(call.capacity, 512u);
        EXPECT_EQ(call.output, std::vector<uint8_t>(512, 0));
    }
}

TEST_F(ConnectionTest, ASixDigitPinGivesA13ByteAuthenticator) {
    pivdouble::Expect(Answer{Fn::Login, 0});
    pivdouble::Expect(Answer{Fn::Login, PIV_AUTHENTICATION_FAILURE});
    const uint8_t pin[] = {'1', '2', '3', '4', '5', '6'};
    uint32_t status = 99;
    EXPECT_EQ(LogIntoCardApplication(&status, 9, pin, 6), 0u);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(LogIntoCardApplication(&status, 9, pin, 6), ERROR_PIV_FAILURE);
    EXPECT_EQ(status, PIV_AUTHENTICATION_FAILURE);

    const std::vector<uint8_t> expected = {0x67, 0x0B, 0x81, 0x06, '1',  '2', '3',
                                           '4',  '5',  '6',  0x83, 0x01, 0x80};
    for (const Call& call : pivdouble::Calls()) {
        EXPECT_EQ(call.handle, 9u);
        EXPECT_EQ(call.inputLength, 13u);
        EXPECT_EQ(pivdouble::Hex(call.input), pivdouble::Hex(expected));
    }
    EXPECT_EQ(Output(), "");
}

TEST_F(ConnectionTest, APinTooLongForShortLengthsGetsLongOnes) {
    pivdouble::Expect(Answer{Fn::Login, PIV_AUTHENTICATOR_MALFORMED});
    const std::vector<uint8_t> pin = Repeat('9', 130);
    uint32_t status = 0;
    EXPECT_EQ(LogIntoCardApplication(&status, 9, pin.data(), 130), ERROR_PIV_FAILURE);
    const std::vector<uint8_t> expected =
        Concat({{0x67, 0x81, 0x88, 0x81, 0x81, 0x82}, pin, {0x83, 0x01, 0x80}});
    EXPECT_EQ(pivdouble::Hex(pivdouble::Calls().at(0).input), pivdouble::Hex(expected));
}

TEST_F(ConnectionTest, LogoutAndDisconnectPassTheHandleAndStoreTheStatus) {
    pivdouble::Expect({Answer{Fn::Logout, 0}, Answer{Fn::Logout, PIV_CARD_READER_ERROR},
                       Answer{Fn::Disconnect, 0}, Answer{Fn::Disconnect, PIV_INVALID_CARD_HANDLE}});
    uint32_t status = 99;
    EXPECT_EQ(LogoutOfCardApplication(&status, 5), 0u);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(LogoutOfCardApplication(&status, 5), ERROR_PIV_FAILURE);
    EXPECT_EQ(status, PIV_CARD_READER_ERROR);
    EXPECT_EQ(Disconnect(&status, 5), 0u);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(Disconnect(&status, 5), ERROR_PIV_FAILURE);
    EXPECT_EQ(status, PIV_INVALID_CARD_HANDLE);
    for (const Call& call : pivdouble::Calls()) EXPECT_EQ(call.handle, 5u);
}

/* --- Reader list -------------------------------------------------------- */

TEST_F(ConnectionTest, ListReadersAsksWithADescriptionNamingNoReader) {
    pivdouble::Expect(ReaderListAnswer({"A", "B"}));
    uint8_t list[16] = {};
    uint32_t length = sizeof list;
    EXPECT_EQ(ListReaders(list, &length), 0u);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(list), 5), ReaderList({"A", "B"}));

    const Call& call = pivdouble::Calls().at(0);
    EXPECT_EQ(call.flag, 1u);
    EXPECT_EQ(call.capacity, 5000u);
    EXPECT_EQ(call.handle, 0u);
    ASSERT_EQ(call.input.size(), 5000u);
    EXPECT_EQ(std::vector<uint8_t>(call.input.begin(), call.input.begin() + 7), kListRequest);
    EXPECT_EQ(Output(), "");
}

struct ListReadersCase {
    const char* name;
    Answer answer;
    uint32_t capacity;  // the caller's
    bool buffer;        // the caller gives a buffer of that capacity
    uint32_t result;
    uint32_t length;  // handed back
    size_t copied;    // bytes of the answer that reach the caller's buffer
};

void PrintTo(const ListReadersCase& c, std::ostream* os) {
    *os << c.name;
}

class ListReadersLengths : public CalvexTest,
                           public ::testing::WithParamInterface<ListReadersCase> {};

TEST_P(ListReadersLengths, AreCheckedAgainstTheCallersCapacityAsReported) {
    const ListReadersCase& c = GetParam();
    pivdouble::Expect(c.answer);
    std::vector<uint8_t> list(c.capacity + 1, 0);
    uint32_t length = c.capacity;
    EXPECT_EQ(ListReaders(c.buffer ? list.data() : nullptr, &length), c.result);
    EXPECT_EQ(length, c.length);

    const std::vector<uint8_t> expected(c.answer.bytes.begin(), c.answer.bytes.begin() + c.copied);
    EXPECT_EQ(std::vector<uint8_t>(list.begin(), list.begin() + c.copied), expected);
    EXPECT_EQ(list[c.copied], 0u) << "nothing copied beyond what the list holds";
    EXPECT_EQ(CallFns(), std::vector<Fn>{Fn::Connect});
    EXPECT_EQ(Output(), "");
}

const Answer kTwoReaders = ReaderListAnswer({"Reader A", "Reader B"});  // 19 bytes

INSTANTIATE_TEST_SUITE_P(
    Answers, ListReadersLengths,
    ::testing::Values(
        ListReadersCase{"fits", kTwoReaders, 19, true, 0u, 19, 19},
        ListReadersCase{"capacity_too_small", kTwoReaders, 8, true, ERROR_INSUFFICIENT_BUFFER, 19,
                        0},
        ListReadersCase{"no_buffer", kTwoReaders, 19, false, 0u, 19, 0},
        // A list longer than the reader menu's capacity is too large, not shown cut.
        ListReadersCase{"above_5000_for_5000",
                        Answer{Fn::Connect, 0, 5001u, std::nullopt, Repeat('R', 5001)}, 5000, true,
                        ERROR_INSUFFICIENT_BUFFER, 5001, 0},
        ListReadersCase{"far_above_any_buffer",
                        Answer{Fn::Connect, 0, 70000u, std::nullopt, Repeat('R', 5000)}, 6000, true,
                        ERROR_INSUFFICIENT_BUFFER, 70000, 0},
        ListReadersCase{"far_above_a_small_capacity",
                        Answer{Fn::Connect, 0, 70000u, std::nullopt, Repeat('R', 5000)}, 100, true,
                        ERROR_INSUFFICIENT_BUFFER, 70000, 0},
        // Within the caller's capacity but beyond the 5000 bytes offered to the
        // library: only what that buffer held is handed on.
        ListReadersCase{"above_the_library_buffer_within_the_capacity",
                        Answer{Fn::Connect, 0, 5500u, std::nullopt, Repeat('R', 5500)}, 6000, true,
                        0u, 5000, 5000}),
    [](const ::testing::TestParamInfo<ListReadersCase>& info) { return info.param.name; });

TEST_F(ConnectionTest, ListReadersGivesAnEmptyListAfterAFailureAndReleasesAnyHandle) {
    pivdouble::Expect(
        Answer{Fn::Connect, PIV_CARD_READER_ERROR, 5u, 0x77u, Text(ReaderList({"A", "B"}))});
    pivdouble::Expect(Answer{Fn::Disconnect, PIV_INVALID_CARD_HANDLE});
    pivdouble::Expect(Answer{Fn::Connect, 0, 0u, 0x78u});
    pivdouble::Expect(Answer{Fn::Disconnect, 0});
    uint8_t list[16] = {};
    uint32_t length = sizeof list;
    EXPECT_EQ(ListReaders(list, &length), 0u);
    EXPECT_EQ(length, 0u);
    length = sizeof list;
    EXPECT_EQ(ListReaders(list, &length), 0u);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(pivdouble::Calls().at(1).handle, 0x77u);
    EXPECT_EQ(pivdouble::Calls().at(3).handle, 0x78u);
    EXPECT_EQ(Output(), "");
}

/* --- Reader menu --------------------------------------------------------- */

TEST_F(ConnectionTest, EnteringTwoConnectsToTheSecondReader) {
    Input("2\n");
    ExpectPreamble({"A", "B"}, 0x99);
    uint32_t handle = 0;
    EXPECT_EQ(Preamble(&handle), 1);
    EXPECT_EQ(handle, 0x99u);
    EXPECT_EQ(Output(),
              "Select a reader:\n\t- 1. A\n\t- 2. B\n" + std::string(kChoicePrompt) + "\n");

    ASSERT_EQ(CallFns(), (std::vector<Fn>{Fn::Connect, Fn::Connect, Fn::Select}));
    EXPECT_EQ(pivdouble::Hex(pivdouble::Calls()[1].input),
              "7F2105810142"
              "9000");
    EXPECT_EQ(pivdouble::Calls()[2].handle, 0x99u);
}

TEST_F(ConnectionTest, GetSelectedReaderCopiesTheChosenName) {
    Input("1\n");
    pivdouble::Expect(ReaderListAnswer({"Virtual Card 0"}));
    char name[CALVEX_READER_NAME_SIZE];
    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(GetSelectedReader(name), 1);
    EXPECT_STREQ(name, "Virtual Card 0");
    EXPECT_EQ(Output(), PreambleOutput({"Virtual Card 0"}));
}

/* How the shape of the reader list decides what the menu shows. */
struct ReaderListCase {
    const char* name;
    Answer answer;
    std::string printed;   // everything Preamble prints, when the user enters 2
    std::string connects;  // the reader named in the connection; empty: none
};

void PrintTo(const ReaderListCase& c, std::ostream* os) {
    *os << c.name;
}

class ReaderLists : public CalvexTest, public ::testing::WithParamInterface<ReaderListCase> {};

TEST_P(ReaderLists, ShowWhatTheWalkReaches) {
    const ReaderListCase& c = GetParam();
    Input("2\n");
    pivdouble::Expect(c.answer);
    if (!c.connects.empty()) {
        pivdouble::Expect(Answer{Fn::Connect, 0, std::nullopt, 3u});
        pivdouble::Expect(Answer{Fn::Select, 0});
    }
    uint32_t handle = 0;
    EXPECT_EQ(Preamble(&handle), c.connects.empty() ? 0 : 1);
    EXPECT_EQ(Output(), c.printed);
    if (c.connects.empty()) {
        EXPECT_EQ(CallFns(), std::vector<Fn>{Fn::Connect});
    } else {
        ASSERT_EQ(CallFns(), (std::vector<Fn>{Fn::Connect, Fn::Connect, Fn::Select}));
        const std::vector<uint8_t>& description = pivdouble::Calls()[1].input;
        EXPECT_EQ(std::string(description.begin() + 5, description.end() - 2), c.connects);
    }
}

Answer ListAnswer(const std::string& list, uint32_t length, uint32_t status = 0) {
    return Answer{Fn::Connect, status, length, std::nullopt, Text(list)};
}

const std::string kBadIndex = std::string("Bad reader index.") + "\n";

INSTANTIATE_TEST_SUITE_P(
    Shapes, ReaderLists,
    ::testing::Values(
        ReaderListCase{"two_readers", ReaderListAnswer({"A", "B"}), PreambleOutput({"A", "B"}),
                       "B"},
        // The list's length stops in the middle of "BCDEF"; the rest must not show.
        ReaderListCase{"name_runs_to_the_end", ListAnswer(std::string("A\0BCDEF", 7), 4),
                       PreambleOutput({"A", "BC"}), "BC"},
        ReaderListCase{"two_byte_name_without_its_nul", ListAnswer("AB", 2),
                       Menu("Select a reader:", {"AB"}) + kChoicePrompt + "\n" + kBadIndex, ""},
        // A one-byte name in the list's last byte lies beyond the walk's bound.
        ReaderListCase{"one_byte_name_in_the_last_byte", ListAnswer(std::string("A\0B", 3), 3),
                       Menu("Select a reader:", {"A"}) + kChoicePrompt + "\n" + kBadIndex, ""},
        ReaderListCase{"one_byte_list", ListAnswer("A", 1),
                       std::string("No reader connected.") + "\n", ""},
        ReaderListCase{"only_the_closing_nul", ReaderListAnswer({}),
                       std::string("No reader connected.") + "\n", ""},
        ReaderListCase{"length_zero", ListAnswer("", 0),
                       std::string("No smart card reader connected.") + "\n", ""},
        ReaderListCase{"library_failure", ListAnswer(ReaderList({"A"}), 20, PIV_CONNECTION_FAILURE),
                       std::string("No smart card reader connected.") + "\n", ""},
        // More than the 5000 bytes the menu was built for: no menu at all.
        ReaderListCase{"longer_than_the_capacity", ListAnswer(ReaderList({"A", "B"}), 5001), "\n",
                       ""}),
    [](const ::testing::TestParamInfo<ReaderListCase>& info) { return info.param.name; });

class BadReaderIndexTest : public CalvexTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(BadReaderIndexTest, IsRefusedWithoutAConnection) {
    Input(GetParam() + "\n");
    pivdouble::Expect(ReaderListAnswer({"A", "B"}));
    uint32_t handle = 0;
    EXPECT_EQ(Preamble(&handle), 0);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(Output(), Menu("Select a reader:", {"A", "B"}) + kChoicePrompt + "\n" +
                            "Bad reader index." + "\n");
}

INSTANTIATE_TEST_SUITE_P(Lines, BadReaderIndexTest,
                         ::testing::Values("0", "3", "abc", "-1", "", "99999999999"));

TEST_F(ConnectionTest, ReadersTooLongForTheNameBufferAreLeftOutAndTheNumbersFollowWhatIsShown) {
    Input("2\n");
    const std::string tooLong(512, 'L');
    const std::string longest(CALVEX_LINE_SIZE - 1 - 7, 'M');  // its menu line just fits
    const std::string lineTooLong(CALVEX_LINE_SIZE - 7, 'N');  // name fits, menu line does not
    pivdouble::Expect(ReaderListAnswer({"A", tooLong, lineTooLong, longest, "B"}));
    pivdouble::Expect(Answer{Fn::Connect, 0, std::nullopt, 3u});
    pivdouble::Expect(Answer{Fn::Select, 0});
    uint32_t handle = 0;
    EXPECT_EQ(Preamble(&handle), 1);
    EXPECT_EQ(Output(), PreambleOutput({"A", longest, "B"}));
    EXPECT_EQ(pivdouble::Hex(pivdouble::Calls()[1].input).substr(0, 18),
              "7F218201FE"
              "818201F8");
}

TEST_F(ConnectionTest, AFullMenuEndsTheListingAndEachNumberStillConnectsToItsReader) {
    // 120 readers of 40 characters: about 5,600 characters of menu, more than it holds.
    std::vector<std::string> readers;
    for (int i = 0; i < 120; ++i) {
        char name[41];
        std::snprintf(name, sizeof name, "Reader %03d %029d", i, 0);
        readers.push_back(name);
    }
    std::string list = ReaderList(readers);
    ASSERT_LE(list.size(), 5000u);

    // What fits: the title, whole lines, then the closing line feed and the NUL.
    std::vector<std::string> shown;
    size_t menuLength = std::string("Select a reader:").size();
    for (size_t i = 0; i < readers.size(); ++i) {
        const size_t line = ("\n\t- " + std::to_string(i + 1) + ". " + readers[i]).size();
        if (menuLength + line + 2 > CALVEX_MENU_SIZE)
            break;
        menuLength += line;
        shown.push_back(readers[i]);
    }
    ASSERT_LT(shown.size(), readers.size());

    Input(std::to_string(shown.size()) + "\n" + std::to_string(shown.size() + 1) + "\n");
    pivdouble::Expect(ReaderListAnswer(readers));
    pivdouble::Expect(Answer{Fn::Connect, 0, std::nullopt, 3u});
    pivdouble::Expect(Answer{Fn::Select, 0});
    pivdouble::Expect(ReaderListAnswer(readers));
    uint32_t handle = 0;
    EXPECT_EQ(Preamble(&handle), 1);
    handle = 0;
    EXPECT_EQ(Preamble(&handle), 0);

    const std::string menu = Menu("Select a reader:", shown);
    EXPECT_EQ(menu.size(), menuLength + 1);
    EXPECT_EQ(Output(), menu + kChoicePrompt + "\n" + menu + kChoicePrompt + "\n" +
                            "Bad reader index." + "\n");
    const std::vector<uint8_t> chosen = pivdouble::Calls()[1].input;
    EXPECT_EQ(std::string(chosen.begin() + 5, chosen.end() - 2), shown.back());
}

/* --- Preamble and Postamble ---------------------------------------------- */

struct PreambleFailureCase {
    const char* name;
    std::vector<Answer> answers;  // after the reader list
    uint32_t handle;              // left for the closing step
    std::string message;          // after the reader menu
};

void PrintTo(const PreambleFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class PreambleFailures : public CalvexTest,
                         public ::testing::WithParamInterface<PreambleFailureCase> {};

TEST_P(PreambleFailures, AreReportedByTheirStatusName) {
    const PreambleFailureCase& c = GetParam();
    Input("1\n");
    pivdouble::Expect(ReaderListAnswer({"A"}));
    pivdouble::Expect(c.answers);
    uint32_t handle = 0;
    EXPECT_EQ(Preamble(&handle), 0);
    EXPECT_EQ(handle, c.handle);
    EXPECT_EQ(Output(), PreambleOutput({"A"}) + c.message + "\n");
    EXPECT_EQ(pivdouble::Pending(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, PreambleFailures,
    ::testing::Values(
        PreambleFailureCase{"connection",
                            {Answer{Fn::Connect, PIV_CONNECTION_LOCKED, std::nullopt, 5u}},
                            0,
                            "pivConnect failed with error PIV_CONNECTION_LOCKED"},
        // The connection stays open for Postamble to close.
        PreambleFailureCase{
            "selection",
            {Answer{Fn::Connect, 0, std::nullopt, 5u},
             Answer{Fn::Select, PIV_CARD_APPLICATION_NOT_FOUND}},
            5,
            "pivSelectCardApplication failed with error PIV_CARD_APPLICATION_NOT_FOUND"}),
    [](const ::testing::TestParamInfo<PreambleFailureCase>& info) { return info.param.name; });

TEST_F(ConnectionTest, PreambleAndPostambleRefuseMissingPointers) {
    int32_t flag = 0;
    uint32_t handle = 0;
    char* noName = nullptr;
    EXPECT_EQ(Preamble(nullptr), 0);
    EXPECT_EQ(Postamble(nullptr, &flag), 0);
    EXPECT_EQ(Postamble(&handle, nullptr), 0);
    EXPECT_EQ(GetSelectedReader(noName), 0);
    EXPECT_EQ(Output(), std::string("Preamble: bad parameter.") + "\n" +
                            "Postamble: bad parameter." + "\n" + "Postamble: bad parameter." +
                            "\n" + "GetSelectedReader: bad parameter." + "\n");
}

struct PostambleCase {
    const char* name;
    uint32_t handle;
    int32_t flag;
    std::vector<Answer> answers;
    std::vector<Fn> calls;
    std::string output;
};

void PrintTo(const PostambleCase& c, std::ostream* os) {
    *os << c.name;
}

class PostambleCases : public CalvexTest, public ::testing::WithParamInterface<PostambleCase> {};

// Whatever happens on the way, Postamble answers 1 and leaves nothing open.
TEST_P(PostambleCases, ClosesWhatIsOpen) {
    const PostambleCase& c = GetParam();
    pivdouble::Expect(c.answers);
    uint32_t handle = c.handle;
    int32_t flag = c.flag;
    EXPECT_EQ(Postamble(&handle, &flag), 1);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(CallFns(), c.calls);
    for (const Call& call : pivdouble::Calls()) EXPECT_EQ(call.handle, c.handle);
    EXPECT_EQ(Output(), c.output);
}

INSTANTIATE_TEST_SUITE_P(
    States, PostambleCases,
    ::testing::Values(
        PostambleCase{"nothing_open", 0, 0, {}, {}, ""},
        PostambleCase{"logs_out_then_disconnects",
                      8,
                      1,
                      {Answer{Fn::Logout, 0}, Answer{Fn::Disconnect, 0}},
                      {Fn::Logout, Fn::Disconnect},
                      ""},
        PostambleCase{
            "reports_failures_and_closes_all_the_same",
            8,
            1,
            {Answer{Fn::Logout, PIV_CARD_READER_ERROR},
             Answer{Fn::Disconnect, PIV_INVALID_CARD_HANDLE}},
            {Fn::Logout, Fn::Disconnect},
            std::string("pivLogoutOfCardApplication failed with error PIV_CARD_READER_ERROR") +
                "\n" + "pivDisconnect failed with error PIV_INVALID_CARD_HANDLE" + "\n"},
        // Only a flag of exactly 1 means logged in.
        PostambleCase{"flag_of_two", 8, 2, {Answer{Fn::Disconnect, 0}}, {Fn::Disconnect}, ""},
        PostambleCase{"login_flag_without_a_handle_cannot_log_out",
                      0,
                      1,
                      {},
                      {},
                      "LogoutOfCardApplication: bad parameter."}),
    [](const ::testing::TestParamInfo<PostambleCase>& info) { return info.param.name; });

/* --- PIN entry ----------------------------------------------------------- */

struct PinCase {
    std::string line;
    std::string pin;  // bytes stored; empty when nothing is
    bool tooSmall;
};

void PrintTo(const PinCase& c, std::ostream* os) {
    *os << "line \"" << c.line << "\"";
}

// Four times U+1F600 in UTF-8: eight characters of the line's count.
const std::string kFourBeyond = "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80";

class DisplayPinInputTest : public CalvexTest, public ::testing::WithParamInterface<PinCase> {};

TEST_P(DisplayPinInputTest, StoresThePinAndItsLength) {
    const PinCase& c = GetParam();
    Input(c.line + "\n");
    uint8_t pin[CALVEX_PIN_SIZE];
    std::memset(pin, 0xCC, sizeof pin);
    uint32_t length = sizeof pin;
    DisplayPINInput(pin, &length);

    EXPECT_EQ(length, c.pin.size());
    if (!c.pin.empty()) {
        EXPECT_EQ(std::string(reinterpret_cast<char*>(pin), c.pin.size() + 1), c.pin + '\0');
    } else {
        EXPECT_EQ(pin[0], 0xCC) << "nothing stored";
    }
    EXPECT_EQ(Output(), std::string(kPinPrompt) + (c.tooSmall ? "\nucPIN is too small.\n" : "\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, DisplayPinInputTest,
    ::testing::Values(
        PinCase{"123456", "123456", false}, PinCase{"", "", false},
        PinCase{"123456789012345", "123456789012345", false}, PinCase{"1234567890123456", "", true},
        // The first word only; its length, never the line's.
        PinCase{"  12 34", "12", false}, PinCase{"\t77\t", "77", false}, PinCase{"   ", "", false},
        // Characters up to U+00FF are bytes; one beyond spoils the PIN.
        PinCase{"\xC3\xBF"
                "1",
                "\xFF"
                "1",
                false},
        PinCase{"12\xC4\x80", "", false},
        // The size check counts the whole line, a character
        // beyond U+FFFF (here U+1F600) as two, as on Windows.
        PinCase{"12 4567890123456", "", true}, PinCase{"123456 " + kFourBeyond, "123456", false},
        PinCase{"1234567 " + kFourBeyond, "", true}, PinCase{kFourBeyond + kFourBeyond, "", true}));

TEST_F(ConnectionTest, DisplayPinInputRefusesMissingArguments) {
    uint8_t pin[CALVEX_PIN_SIZE];
    uint32_t length = sizeof pin;
    DisplayPINInput(nullptr, &length);
    DisplayPINInput(pin, nullptr);
    EXPECT_EQ(Output(), std::string("\nDisplayPINInput: bad parameter.\n") +
                            "\nDisplayPINInput: bad parameter.\n");
}

}  // namespace
