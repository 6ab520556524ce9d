/*
 * Tests how the program picks a reader, connects to it and closes a connection left open. Answers
 * are queued on the BSI double and console lines are supplied, then the code under test runs, and
 * its result, g_hCard, printed text and recorded library calls are compared. The connection state
 * lives in the global g_hCard, so tests that connect twice put it back to BSI_NO_HANDLE in
 * between. ParseReaderList is also called directly with hand-made lists.
 */
#include <cstring>
#include <ostream>

#include "test_support.h"

namespace {

using bsidouble::Answer;

// The explicit size keeps the embedded NULs: 9 bytes for the first name, 11 for the second with
// its two trailing blanks, and 1 for the NUL that ends the list.
const std::string kTwoReaders("Reader A\0Reader B  \0\0", 21);
const std::string kTwoReaderMenu = "\nSelect a reader:\n\t 1: Reader A|\n\t 2: Reader B  |";
const std::string kChoicePrompt = "\n\nEnter Reader choice : ";

// Queued twice because ConnectToReader asks twice: first with a null buffer to learn the size,
// then with a buffer of that size.
void OfferReaders(const std::string& list) {
    DormundTest::Queue("gscBsiUtilGetReaderList", {0, list});
    DormundTest::Queue("gscBsiUtilGetReaderList", {0, list});
}

struct ChoiceCase {
    std::string name;
    std::string line;
    int chosen;  // 0: refused
};

// GoogleTest finds this by name lookup and uses it to show the parameter when a case fails.
void PrintTo(const ChoiceCase& c, std::ostream* os) {
    *os << c.name;
}

class ReaderChoice : public DormundTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(ReaderChoice, ConnectsToTheReaderShownUnderTheNumberOrRefuses) {
    const ChoiceCase& c = GetParam();
    OfferReaders(kTwoReaders);
    // Queued for refused choices as well; there the call list below proves that no connection was
    // tried.
    Queue("gscBsiUtilConnect", {0, {}, {}, kHandle, {}});
    Input(c.line + "\n");

    const uint32_t result = ConnectToReader();

    const std::vector<std::string> listCalls = {"gscBsiUtilGetReaderList(null,0)",
                                                "gscBsiUtilGetReaderList(buf,21)"};
    if (c.chosen == 0) {
        // 23 is the status that PrintBsiStatus names BSI_UNKNOWN_ERROR.
        EXPECT_EQ(result, 23u);
        EXPECT_EQ(g_hCard, BSI_NO_HANDLE);
        EXPECT_EQ(Output(),
                  kTwoReaderMenu + kChoicePrompt + "\nInvalid Choice... Exiting scenario.");
        EXPECT_EQ(Calls(), listCalls);
    } else {
        EXPECT_EQ(result, 0u);
        EXPECT_EQ(g_hCard, kHandle);
        EXPECT_EQ(Output(), kTwoReaderMenu + kChoicePrompt + " Card Connection handle : 65537\n");
        // The length handed over counts the name's NUL.
        const std::string connect = c.chosen == 1 ? "gscBsiUtilConnect(\"Reader A\",9)"
                                                  : "gscBsiUtilConnect(\"Reader B  \",11)";
        EXPECT_EQ(Calls(), Join(listCalls, {connect}));
    }
}

// The number may follow blanks or a sign and ends at the first other character, so "  2abc" is 2.
// 4294967297 is 2^32 + 1 and -4294967295 is 1 - 2^32; cut to 32 bits, both would be 1 and select
// the first reader.
INSTANTIATE_TEST_SUITE_P(
    Lines, ReaderChoice,
    ::testing::Values(ChoiceCase{"Two", "2", 2}, ChoiceCase{"BlanksAndLetters", "  2abc", 2},
                      ChoiceCase{"TabAndSign", "\t+2", 2}, ChoiceCase{"One", "1", 1},
                      ChoiceCase{"Zero", "0", 0}, ChoiceCase{"AboveCount", "3", 0},
                      ChoiceCase{"Negative", "-1", 0}, ChoiceCase{"Letters", "abc", 0},
                      ChoiceCase{"Empty", "", 0}, ChoiceCase{"SignOnly", "-", 0},
                      // Beyond 32 bits: not wrapped round onto a listed reader.
                      ChoiceCase{"WrapsToOne", "4294967297", 0},
                      ChoiceCase{"NegativeWrapsToOne", "-4294967295", 0}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return info.param.name; });

using ConnectToReaderTest = DormundTest;

// Lists of 0, 1 and 2 bytes hold no name. The size reported by the first call is enough to tell,
// so the second list call is not made. The result is still 0, and callers learn that there is no
// connection from g_hCard.
TEST_F(ConnectToReaderTest, NoReaderLeavesNoConnectionAndSucceeds) {
    for (const std::string& list : {std::string(), std::string(1, '\0'), std::string(2, '\0')}) {
        // Clears the recorded calls for each round; the printed text keeps adding up and is
        // checked once after the loop.
        ResetDouble();
        Queue("gscBsiUtilGetReaderList", {0, list});
        Input("");
        EXPECT_EQ(ConnectToReader(), 0u);
        EXPECT_EQ(g_hCard, BSI_NO_HANDLE);
        EXPECT_EQ(Calls(), std::vector<std::string>{"gscBsiUtilGetReaderList(null,0)"});
    }
    EXPECT_EQ(Output(), std::string() +
                            "\nNo available readers.... Card Connection handle : -1\n"
                            "\nNo available readers.... Card Connection handle : -1\n"
                            "\nNo available readers.... Card Connection handle : -1\n");
}

// Walks through the three library calls in order, letting one more succeed each time. The failing
// status comes back unchanged, and the diagnosis is requested right after the message.
TEST_F(ConnectToReaderTest, FailedLibraryCallsAreReportedAndReturned) {
    // First list call.
    Fail("gscBsiUtilGetReaderList", BSI_NO_CARDSERVICE);
    EXPECT_EQ(ConnectToReader(), BSI_NO_CARDSERVICE);
    // Second list call: no full stop.
    Queue("gscBsiUtilGetReaderList", {0, kTwoReaders});
    Fail("gscBsiUtilGetReaderList", BSI_INSUFFICIENT_BUFFER);
    EXPECT_EQ(ConnectToReader(), BSI_INSUFFICIENT_BUFFER);
    // Connection.
    Input("1\n");
    OfferReaders(kTwoReaders);
    Fail("gscBsiUtilConnect", BSI_CARD_ABSENT);
    EXPECT_EQ(ConnectToReader(), BSI_CARD_ABSENT);

    EXPECT_EQ(g_hCard, BSI_NO_HANDLE);
    EXPECT_EQ(Output(), "\nCalling gscBsiUtilGetReaderList failed." + Diagnosis() +
                            "\nCalling gscBsiUtilGetReaderList failed" + Diagnosis() +
                            kTwoReaderMenu + kChoicePrompt + "\nCalling gscBsiUtilConnect failed." +
                            Diagnosis());
    // No connection was made, so the error text is requested with BSI_NO_HANDLE, which shows as
    // 0xFFFFFFFF.
    EXPECT_EQ(Calls().back(), ErrorTextCall("0xFFFFFFFF"));
}

// The old handle is disconnected before the readers are listed, and g_hCard then holds the new
// one.
TEST_F(ConnectToReaderTest, AHandleLeftOpenIsClosedFirst) {
    g_hCard = 0x00020002;
    OneReader();
    Input("1\n");
    EXPECT_EQ(ConnectToReader(), 0u);
    EXPECT_EQ(g_hCard, kHandle);
    EXPECT_EQ(Output(), "\n Already connected, first disconnect\n ... BSI_OK \n" + ConnectedText());
    EXPECT_EQ(Calls(), Join({"gscBsiUtilDisconnect(0x00020002)"}, ConnectCalls()));
}

// The old handle stays in g_hCard and is the one used to ask for the error text; no reader is
// listed after the failure.
TEST_F(ConnectToReaderTest, AFailedDisconnectionOfAHandleLeftOpenStopsEverything) {
    g_hCard = 0x00020002;
    Fail("gscBsiUtilDisconnect", BSI_CARD_REMOVED);
    EXPECT_EQ(ConnectToReader(), BSI_CARD_REMOVED);
    EXPECT_EQ(g_hCard, 0x00020002u);
    EXPECT_EQ(Output(),
              "\n Already connected, first disconnect\n ... BSI_CARD_REMOVED \n"
              "\nCalling gscBsiUtilDisconnect failed." +
                  Diagnosis());
    EXPECT_EQ(Calls(), (std::vector<std::string>{"gscBsiUtilDisconnect(0x00020002)",
                                                 ErrorTextCall("0x00020002")}));
}

// Handles are unsigned but printed as signed 32-bit numbers: 0x80000000 shows as -2147483648 and
// 0xFFFFFFFE as -2. The latter is the value just below BSI_NO_HANDLE, which shows as -1.
TEST_F(ConnectToReaderTest, LargeHandlesArePrintedAsNegativeNumbers) {
    for (uint32_t handle : {0x80000000u, 0xFFFFFFFEu}) {
        OfferReaders(std::string("R\0\0", 3));
        Queue("gscBsiUtilConnect", {0, {}, {}, handle, {}});
        Input("1\n");
        EXPECT_EQ(ConnectToReader(), 0u);
        EXPECT_EQ(g_hCard, handle);
        // Otherwise the next round would start by disconnecting this handle, which adds text and a
        // call.
        g_hCard = BSI_NO_HANDLE;
    }
    const std::string menu = "\nSelect a reader:\n\t 1: R|" + kChoicePrompt;
    EXPECT_EQ(Output(), menu + " Card Connection handle : -2147483648\n" + menu +
                            " Card Connection handle : -2\n");
}

// The result is 0 although nothing was connected, and only the handle line with -1 is printed. A
// zero result alone therefore does not mean that a card is connected.
TEST_F(ConnectToReaderTest, NoMemoryForTheListLeavesNoConnectionSilently) {
    Queue("gscBsiUtilGetReaderList", {0, kTwoReaders});
    FailNthAllocation(1);
    EXPECT_EQ(ConnectToReader(), 0u);
    EXPECT_EQ(g_hCard, BSI_NO_HANDLE);
    EXPECT_EQ(Output(), " Card Connection handle : -1\n");
}

TEST_F(ConnectToReaderTest, ListLengthsFromTheSecondCallAreBoundedByTheBlock) {
    // The list grew between the calls: only the block's 3 bytes are read.
    Queue("gscBsiUtilGetReaderList", {0, {}, 3u});
    // The second answer claims 6 bytes for a block of 3. The last two bytes of the block count as
    // terminators, which leaves one character, so the name is "A" and goes to the connect call
    // with length 2.
    Queue("gscBsiUtilGetReaderList", {0, std::string("AB\0C\0\0", 6)});
    Input("1\n");
    Queue("gscBsiUtilConnect", {0, {}, {}, kHandle, {}});
    EXPECT_EQ(ConnectToReader(), 0u);
    EXPECT_EQ(Calls().back(), "gscBsiUtilConnect(\"A\",2)");

    // The readers went between the calls.
    Queue("gscBsiUtilGetReaderList", {0, kTwoReaders});
    Queue("gscBsiUtilGetReaderList", {0, std::string(2, '\0')});
    // Forgets the handle of the first half, so the second half begins unconnected.
    g_hCard = BSI_NO_HANDLE;
    EXPECT_EQ(ConnectToReader(), 0u);
    EXPECT_EQ(g_hCard, BSI_NO_HANDLE);

    EXPECT_EQ(Output(), "\nSelect a reader:\n\t 1: A|" + kChoicePrompt +
                            " Card Connection handle : 65537\n"
                            "\nNo available readers.... Card Connection handle : -1\n");
}

using ParseReaderListTest = DormundTest;

// Also checks that nameLength leaves out the NUL, unlike the length given to gscBsiUtilConnect,
// which is one more.
std::vector<std::string> Names(const ReaderEntry* table, uint32_t count) {
    std::vector<std::string> names;
    for (uint32_t i = 0; i < count; ++i) {
        EXPECT_EQ(table[i].nameLength, std::strlen(table[i].name));
        names.emplace_back(table[i].name);
    }
    return names;
}

// Two NULs in a row inside the list give an empty name that keeps its own number; they do not end
// the list. The table holds the raw escape byte, while the menu shows a dot so that a reader name
// cannot steer the terminal.
TEST_F(ParseReaderListTest, EmptyNamesAndControlBytes) {
    const std::string list("A\0\0B\x1b[2J\0\0", 10);
    ReaderEntry table[kMaxReaders];
    // A start value other than zero shows that the count is set, not added to.
    uint32_t count = 99;
    ParseReaderList(list.data(), static_cast<uint32_t>(list.size()), table, &count);
    EXPECT_EQ(Names(table, count), (std::vector<std::string>{"A", "", "B\x1b[2J"}));
    EXPECT_EQ(Output(), "\n\t 1: A|\n\t 2: |\n\t 3: B.[2J|");
}

// The last two bytes of the given length are taken as terminators whatever they hold, so 6 bytes
// give the 4-character name "ABCD".
TEST_F(ParseReaderListTest, AListWithoutNulsEndsWithinItsLength) {
    const std::string list = "ABCDEF";
    ReaderEntry table[kMaxReaders];
    uint32_t count = 0;
    ParseReaderList(list.data(), 6, table, &count);
    EXPECT_EQ(Names(table, count), std::vector<std::string>{"ABCD"});
}

// An entry holds 511 characters and a NUL. Of the 13 names that could be listed, the long one and
// Ra to Ri fill the ten places; Rj, Rk and Rl are dropped.
TEST_F(ParseReaderListTest, OnlyTenReadersThatFitAnEntryAreListed) {
    std::string list;
    list += std::string(512, 'L') + '\0';  // too long: skipped, not counted
    list += std::string(511, 'M') + '\0';  // the longest that fits
    for (char c = 'a'; c <= 'l'; ++c) list += std::string("R") + c + '\0';
    list += '\0';
    ReaderEntry table[kMaxReaders];
    uint32_t count = 0;
    ParseReaderList(list.data(), static_cast<uint32_t>(list.size()), table, &count);
    EXPECT_EQ(Names(table, count),
              (std::vector<std::string>{std::string(511, 'M'), "Ra", "Rb", "Rc", "Rd", "Re", "Rf",
                                        "Rg", "Rh", "Ri"}));
    std::string menu = "\n\t 1: " + std::string(511, 'M') + "|";
    // The long name has number 1, so the nine short ones shown are numbered 2 to 10.
    for (int i = 0; i < 9; ++i) {
        menu += "\n\t " + std::to_string(i + 2) + ": R" + static_cast<char>('a' + i) + "|";
    }
    EXPECT_EQ(Output(), menu);
}

// Twelve readers are offered, but the choice is checked against the ten in the table. The two
// calls are the list calls, so no connection was tried.
TEST_F(ConnectToReaderTest, AChoiceBeyondTheTenListedIsRefused) {
    std::string list;
    for (char c = 'a'; c <= 'l'; ++c) list += std::string("R") + c + '\0';
    list += '\0';
    OfferReaders(list);
    Input("11\n");
    EXPECT_EQ(ConnectToReader(), 23u);
    EXPECT_EQ(Calls().size(), 2u);
}

}  // namespace

namespace {

using QuitTest = DormundTest;

// A failing disconnect prints no failure message and asks for no error text, as the one recorded
// call shows.
TEST_F(QuitTest, AHandleLeftOpenIsDisconnectedWhateverTheOutcome) {
    CloseLeftOpenConnection();  // nothing open: nothing to say
    EXPECT_TRUE(Calls().empty());

    g_hCard = 0x80000001;
    Fail("gscBsiUtilDisconnect", BSI_CARD_REMOVED);
    CloseLeftOpenConnection();
    EXPECT_EQ(Output(), "\n Disonnecting from reader\n");
    EXPECT_EQ(Calls(), std::vector<std::string>{"gscBsiUtilDisconnect(0x80000001)"});
}

}  // namespace
