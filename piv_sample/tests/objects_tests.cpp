/*
 * Runs ObjectsReadScenario from the reader choice to the disconnection against the pivdouble
 * library, then calls ReadObject, ListObjects and GetSelectedObject directly. A scenario test
 * queues its typed lines and then the library's answers in the order of the calls: preamble, 33
 * size probes, login if a PIN is wanted, size query, read, closing steps. It then compares the
 * result, 1 or 0, and the whole printed text. An index into kRows stands for the same object in
 * PivObjectTable, which the last test verifies row by row.
 */
#include <cstring>

#include "calvex.h"
#include "calvex_fixture.h"

namespace {

using ObjectsTest = CalvexTest;

// The pin flag marks the objects whose probe is answered as locked when the full table is listed.
struct Row {
    const char* name;
    const char* oid;
    bool pin;
};

// The order matters, since tests name objects by index. Rows 3, 5 and 6 want the PIN; the retired
// certificates 1 to 20 are rows 12 to 31, and the iris images close the table at row 32.
const Row kRows[33] = {
    {"Card Capability Container", "2.16.840.1.101.3.7.1.219.0", false},
    {"Card Holder Unique Identifier", "2.16.840.1.101.3.7.2.48.0", false},
    {"X.509 Certificate for PIV Authentication", "2.16.840.1.101.3.7.2.1.1", false},
    {"Cardholder Fingerprints", "2.16.840.1.101.3.7.2.96.16", true},
    {"Security Object", "2.16.840.1.101.3.7.2.144.0", false},
    {"Cardholder Facial Image", "2.16.840.1.101.3.7.2.96.48", true},
    {"Printed Information", "2.16.840.1.101.3.7.2.48.1", true},
    {"X.509 Certificate for Digital Signature", "2.16.840.1.101.3.7.2.1.0", false},
    {"X.509 Certificate for Key Management", "2.16.840.1.101.3.7.2.1.2", false},
    {"X.509 Certificate for Card Authentication", "2.16.840.1.101.3.7.2.5.0", false},
    {"Discovery Object", "2.16.840.1.101.3.7.2.96.80", false},
    {"Key History Object", "2.16.840.1.101.3.7.2.96.96", false},
    {"Retired X.509 Certificate for Key Management 1", "2.16.840.1.101.3.7.2.16.1", false},
    {"Retired X.509 Certificate for Key Management 2", "2.16.840.1.101.3.7.2.16.2", false},
    {"Retired X.509 Certificate for Key Management 3", "2.16.840.1.101.3.7.2.16.3", false},
    {"Retired X.509 Certificate for Key Management 4", "2.16.840.1.101.3.7.2.16.4", false},
    {"Retired X.509 Certificate for Key Management 5", "2.16.840.1.101.3.7.2.16.5", false},
    {"Retired X.509 Certificate for Key Management 6", "2.16.840.1.101.3.7.2.16.6", false},
    {"Retired X.509 Certificate for Key Management 7", "2.16.840.1.101.3.7.2.16.7", false},
    {"Retired X.509 Certificate for Key Management 8", "2.16.840.1.101.3.7.2.16.8", false},
    {"Retired X.509 Certificate for Key Management 9", "2.16.840.1.101.3.7.2.16.9", false},
    {"Retired X.509 Certificate for Key Management 10", "2.16.840.1.101.3.7.2.16.10", false},
    {"Retired X.509 Certificate for Key Management 11", "2.16.840.1.101.3.7.2.16.11", false},
    {"Retired X.509 Certificate for Key Management 12", "2.16.840.1.101.3.7.2.16.12", false},
    {"Retired X.509 Certificate for Key Management 13", "2.16.840.1.101.3.7.2.16.13", false},
    {"Retired X.509 Certificate for Key Management 14", "2.16.840.1.101.3.7.2.16.14", false},
    {"Retired X.509 Certificate for Key Management 15", "2.16.840.1.101.3.7.2.16.15", false},
    {"Retired X.509 Certificate for Key Management 16", "2.16.840.1.101.3.7.2.16.16", false},
    {"Retired X.509 Certificate for Key Management 17", "2.16.840.1.101.3.7.2.16.17", false},
    {"Retired X.509 Certificate for Key Management 18", "2.16.840.1.101.3.7.2.16.18", false},
    {"Retired X.509 Certificate for Key Management 19", "2.16.840.1.101.3.7.2.16.19", false},
    {"Retired X.509 Certificate for Key Management 20", "2.16.840.1.101.3.7.2.16.20", false},
    {"Cardholder Iris Images", "2.16.840.1.101.3.7.2.16.21", false},
};

/* One size-probe answer per row: those listed answer with their size, the
 * rest as absent. */
void ExpectProbes(std::initializer_list<std::pair<int, Answer>> present) {
    // All 33 answers are queued even when one object is present, because a listing probes every
    // row. A missing answer would shift the later ones onto the wrong calls.
    for (int j = 0; j < 33; ++j) {
        Answer answer{Fn::GetData, PIV_DATA_OBJECT_NOT_FOUND};
        // The search does not stop at a match, so if a row were listed twice its last answer would
        // count.
        for (const auto& p : present) {
            if (p.first == j)
                answer = p.second;
        }
        pivdouble::Expect(answer);
    }
}

// A call without a buffer learns the size through this status: the "failure" is the normal reply
// for an object that is present.
Answer Sized(uint32_t size) {
    return Answer{Fn::GetData, PIV_INSUFFICIENT_BUFFER, size};
}
// Carries no size. As a probe answer it still means that the object exists, so the row appears in
// the menu.
Answer Locked() {
    return Answer{Fn::GetData, PIV_SECURITY_CONDITIONS_NOT_SATISFIED};
}
// The reported length and the bytes delivered agree; tests that need them to differ build the
// Answer by hand.
Answer Read(const std::vector<uint8_t>& bytes) {
    return Answer{Fn::GetData, 0, static_cast<uint32_t>(bytes.size()), std::nullopt, bytes};
}

// Rows must be given in table order. The user picks by place in this list, not by row: with rows
// 0, 1 and 4, typing 3 selects row 4.
std::string ObjectMenu(std::initializer_list<int> rows) {
    std::vector<std::string> names;
    for (int j : rows) names.push_back(kRows[j].name);
    return Menu("Select a piv object:", names) + kChoicePrompt + "\n";
}

// Twelve bytes, to agree with the Sized(12) answers of the test that reads them.
const std::vector<uint8_t> kChuid = {0x30, 0x19, 0xD4, 0xE7, 0x39, 0xDA,
                                     0x73, 0x9C, 0xED, 0x39, 0xCE, 0x73};

/* --- Main paths ------------------------------------------------------------ */

TEST_F(ObjectsTest, AFreeObjectIsReadWithoutAPin) {
    // The first line is used up by the preamble, the second selects the second menu entry, which
    // is row 1.
    Input("1\n2\n");
    ExpectPreamble({"Reader"}, 0x41);
    ExpectProbes({{0, Sized(30)}, {1, Sized(12)}, {4, Sized(900)}});
    // The size is asked for again after the choice, then the object is read. No login is queued,
    // as row 1 is free.
    pivdouble::Expect({Sized(12), Read(kChuid), Answer{Fn::Disconnect, 0}});

    EXPECT_EQ(ObjectsReadScenario(), 1);
    EXPECT_EQ(Output(), PreambleOutput({"Reader"}) + ObjectMenu({0, 1, 4}) + "Object data:" + "\n" +
                            Hex(kChuid));

    const std::vector<Call>& calls = pivdouble::Calls();
    // Three preamble calls and 33 probes come first, so the query is call 36, the read 37 and the
    // disconnection 38. The assertion stops the test before those indexes could run past the list.
    ASSERT_EQ(calls.size(), 3u + 33u + 3u);
    const Call& query = calls[36];
    const Call& read = calls[37];
    EXPECT_EQ(query.oid, kRows[1].oid);
    EXPECT_FALSE(query.bufferGiven);
    EXPECT_EQ(query.capacity, 0u);
    EXPECT_EQ(read.oid, kRows[1].oid);
    EXPECT_TRUE(read.bufferGiven);
    // The read offers exactly the size that the query returned.
    EXPECT_EQ(read.capacity, 12u);
    EXPECT_EQ(calls[38].handle, 0x41u);
}

class PinProtectedObjectTest : public CalvexTest, public ::testing::WithParamInterface<int> {};

TEST_P(PinProtectedObjectTest, IsReadAfterALoginThatIsUndoneAtTheEnd) {
    const int row = GetParam();
    // The third line is the PIN, typed after the object is chosen.
    Input("1\n1\n123456\n");
    ExpectPreamble({"Reader"}, 0x41);
    ExpectProbes({{row, Locked()}});
    // The login has to precede the size query, since the object gives no size while locked. The
    // logout comes before the disconnection, while the handle is still connected.
    pivdouble::Expect({Answer{Fn::Login, 0}, Sized(3), Read({0xBC, 0x01, 0xFE}),
                       Answer{Fn::Logout, 0}, Answer{Fn::Disconnect, 0}});

    EXPECT_EQ(ObjectsReadScenario(), 1);
    EXPECT_EQ(Output(), PreambleOutput({"Reader"}) + ObjectMenu({row}) + kPinPrompt + "\n" +
                            "Object data:" + "\n" + "BC 01 FE ");
    const Call& login = pivdouble::Calls().at(3 + 33);
    // The PIN travels in nested tag and length form: 67 with length 0B (11 bytes) holds 81 with
    // length 06 and the ASCII digits 31 to 36, then 83 with length 01 and the value 80. That is 8
    // + 3 = 11 bytes.
    EXPECT_EQ(pivdouble::Hex(login.input), "670B8106313233343536830180");
    // The login took index 36, so the size query is one place later than in the test without a
    // PIN.
    EXPECT_EQ(pivdouble::Calls().at(3 + 34).oid, kRows[row].oid);
}

// These are the rows of kRows whose pin flag is true.
INSTANTIATE_TEST_SUITE_P(Rows, PinProtectedObjectTest, ::testing::Values(3, 5, 6));

TEST_F(ObjectsTest, AnEmptyObjectCompletesTheScenario) {
    Input("1\n1\n");
    ExpectPreamble({"Reader"}, 0x41);
    ExpectProbes({{10, Sized(5)}});
    // The probe announced 5 bytes but the query now says 0. No read follows, and the scenario
    // still counts as completed.
    pivdouble::Expect({Sized(0), Answer{Fn::Disconnect, 0}});
    EXPECT_EQ(ObjectsReadScenario(), 1);
    EXPECT_EQ(Output(), PreambleOutput({"Reader"}) + ObjectMenu({10}) + "Empty piv object.");
}

// A library that announces an object no PIV card can hold gets neither the
// memory nor gigabytes of screen: the read is refused as an allocation.
TEST_F(ObjectsTest, AnObjectLargerThanAnyPivObjectIsNotRead) {
    Input("1\n1\n");
    ExpectPreamble({"Reader"}, 0x41);
    ExpectProbes({{10, Sized(5)}});
    // The announced size is 2 GiB. No read is queued, yet the disconnection is still expected
    // after the refusal.
    pivdouble::Expect({Sized(0x80000000u), Answer{Fn::Disconnect, 0}});
    EXPECT_EQ(ObjectsReadScenario(), 0);
    EXPECT_EQ(Output(),
              PreambleOutput({"Reader"}) + ObjectMenu({10}) + "Memory allocation error" + "\n");
}

TEST_F(ObjectsTest, AllThirtyThreeObjectsAreListedInTableOrder) {
    // 33 is the last menu entry, row 32, which needs no PIN; the locked rows are listed without a
    // login.
    Input("1\n33\n");
    ExpectPreamble({"Reader"}, 0x41);
    // Each free row gets its own size, from 10 for row 0 to 42 for row 32.
    for (int j = 0; j < 33; ++j) pivdouble::Expect(kRows[j].pin ? Locked() : Sized(10 + j));
    pivdouble::Expect({Sized(2), Read({0x12, 0x34}), Answer{Fn::Disconnect, 0}});
    EXPECT_EQ(ObjectsReadScenario(), 1);

    std::vector<std::string> names;
    for (const Row& row : kRows) names.push_back(row.name);
    EXPECT_EQ(Output(), PreambleOutput({"Reader"}) + Menu("Select a piv object:", names) +
                            kChoicePrompt + "\n" + "Object data:" + "\n" + "12 34 ");

    for (int j = 0; j < 33; ++j) {
        const Call& probe = pivdouble::Calls().at(3 + j);
        EXPECT_EQ(probe.oid, kRows[j].oid);
        // The length passed with the OID leaves out the terminating null.
        EXPECT_EQ(probe.inputLength, std::strlen(kRows[j].oid));
        EXPECT_FALSE(probe.bufferGiven);
        EXPECT_EQ(probe.capacity, 0u);
        EXPECT_EQ(probe.handle, 0x41u);
    }
}

/* --- Failures along the way ------------------------------------------------- */

TEST_F(ObjectsTest, NoObjectOnTheCard) {
    // One line is enough: with nothing to list, no choice is asked for.
    Input("1\n");
    ExpectPreamble({"Reader"}, 0x41);
    // Success without a buffer, and an empty size, mean absent.
    ExpectProbes({{0, Answer{Fn::GetData, 0, 40u}}, {1, Sized(0)}});
    pivdouble::Expect(Answer{Fn::Disconnect, 0});
    EXPECT_EQ(ObjectsReadScenario(), 0);
    EXPECT_EQ(Output(), PreambleOutput({"Reader"}) + "\n" + "No piv object available." + "\n");
}

class BadObjectIndexTest : public CalvexTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(BadObjectIndexTest, AbortsTheScenario) {
    Input("1\n" + GetParam() + "\n");
    ExpectPreamble({"Reader"}, 0x41);
    ExpectProbes({{0, Sized(30)}, {1, Sized(12)}});
    // A bad choice leads straight to the disconnection, with no size query in between.
    pivdouble::Expect(Answer{Fn::Disconnect, 0});
    EXPECT_EQ(ObjectsReadScenario(), 0);
    EXPECT_EQ(Output(),
              PreambleOutput({"Reader"}) + ObjectMenu({0, 1}) + "Bad piv object index." + "\n");
}

// With two objects listed the valid choices are 1 and 2, so "0" and "3" are the nearest numbers
// outside. The others are a negative number, a word and an empty line.
INSTANTIATE_TEST_SUITE_P(Lines, BadObjectIndexTest, ::testing::Values("0", "3", "-2", "first", ""));

/* The scenario aborts: the object cannot be read, or the PIN is refused. */
struct ReadFailureCase {
    // Becomes part of the test name, so it must be unique and made of letters, digits or
    // underscores only.
    const char* label;
    int row;  // the one object on the card
    // What the listing sees for this row; it must not mean absent, or the menu would lack its only
    // entry.
    Answer probe;
    std::string pins;             // PIN lines typed after the choice
    std::vector<Answer> answers;  // after the probes, up to the disconnection
    std::string printed;          // after the choice
};

void PrintTo(const ReadFailureCase& c, std::ostream* os) {
    *os << c.label;
}

class ReadFailureTest : public CalvexTest, public ::testing::WithParamInterface<ReadFailureCase> {};

TEST_P(ReadFailureTest, AbortsWithTheLibrarysStatusWhenThereIsOne) {
    const ReadFailureCase& c = GetParam();
    // The pins field brings its own line feed and is empty where no PIN is asked for.
    Input("1\n1\n" + c.pins);
    ExpectPreamble({"Reader"}, 0x41);
    ExpectProbes({{c.row, c.probe}});
    pivdouble::Expect(c.answers);
    // Each failure, whatever the step, must still end with the disconnection.
    pivdouble::Expect(Answer{Fn::Disconnect, 0});
    EXPECT_EQ(ObjectsReadScenario(), 0);
    EXPECT_EQ(Output(), PreambleOutput({"Reader"}) + ObjectMenu({c.row}) + c.printed);
    // Nothing left in the queue proves that the scenario went as far as the case says and did
    // disconnect.
    EXPECT_EQ(pivdouble::Pending(), 0u);
}

// Two cases print nothing after the choice. In QuerySucceeds the library reports success to a call
// that offered no buffer, so there is no error status to show. In ObjectGrew the size goes from 30
// to 40 between query and read, and the scenario gives up rather than trying again.
// FreeObjectLocked expects no login: the table says row 4 is free, and a locked answer does not
// change that. PinTooLong queues no answers, since its 16 digits are refused before any login
// call.
INSTANTIATE_TEST_SUITE_P(
    Steps, ReadFailureTest,
    ::testing::Values(
        ReadFailureCase{"QueryFails",
                        0,
                        Sized(30),
                        "",
                        {Answer{Fn::GetData, PIV_CARD_READER_ERROR}},
                        "pivGetData failed with error PIV_CARD_READER_ERROR\n"},
        ReadFailureCase{"QuerySucceeds", 0, Sized(30), "", {Answer{Fn::GetData, 0, 30u}}, ""},
        ReadFailureCase{"ReadFails",
                        0,
                        Sized(30),
                        "",
                        {Sized(30), Answer{Fn::GetData, PIV_DATA_OBJECT_NOT_FOUND}},
                        "pivGetData failed with error PIV_DATA_OBJECT_NOT_FOUND\n"},
        ReadFailureCase{"ObjectGrew",
                        0,
                        Sized(30),
                        "",
                        {Sized(30), Answer{Fn::GetData, PIV_INSUFFICIENT_BUFFER, 40u}},
                        ""},
        // A free object that the card sizes only after the PIN.
        ReadFailureCase{"FreeObjectLocked",
                        4,
                        Locked(),
                        "",
                        {Locked()},
                        "pivGetData failed with error PIV_SECURITY_CONDITIONS_NOT_SATISFIED\n"},
        ReadFailureCase{"WrongPin",
                        6,
                        Locked(),
                        "000000\n",
                        {Answer{Fn::Login, PIV_AUTHENTICATION_FAILURE}},
                        kPinPrompt + "\n" +
                            "pivLogIntoCardApplication failed with error "
                            "PIV_AUTHENTICATION_FAILURE\n"},
        // A PIN too long never reaches the card.
        ReadFailureCase{"PinTooLong",
                        3,
                        Locked(),
                        "1234567890123456\n",
                        {},
                        kPinPrompt + "\n" + "ucPIN is too small." + "\n" +
                            "LogIntoCardApplication: bad parameter."}),
    [](const ::testing::TestParamInfo<ReadFailureCase>& info) {
        return std::string(info.param.label);
    });

TEST_F(ObjectsTest, AClosingStepFailureKeepsTheResult) {
    Input("1\n1\n");
    ExpectPreamble({"Reader"}, 0x41);
    ExpectProbes({{0, Sized(2)}});
    // The bytes are already shown when the disconnection fails, so its message follows them and
    // the result remains 1.
    pivdouble::Expect(
        {Sized(2), Read({0xAA, 0xBB}), Answer{Fn::Disconnect, PIV_CARD_READER_ERROR}});
    EXPECT_EQ(ObjectsReadScenario(), 1);
    EXPECT_EQ(Output(), PreambleOutput({"Reader"}) + ObjectMenu({0}) + "Object data:" + "\n" +
                            "AA BB " + "pivDisconnect failed with error PIV_CARD_READER_ERROR" +
                            "\n");
}

TEST_F(ObjectsTest, AnObjectLongerThanItsBufferIsShownOnlyAsFarAsTheBufferGoes) {
    Input("1\n1\n");
    ExpectPreamble({"Reader"}, 0x41);
    ExpectProbes({{0, Sized(4)}});
    // The library claims 4000 bytes, and supplies them, for a read that offered 4. The display
    // must go by the size of the buffer, not by the returned length, so four bytes appear.
    pivdouble::Expect({Sized(4), Answer{Fn::GetData, 0, 4000u, std::nullopt, Repeat(0x3C, 4000)},
                       Answer{Fn::Disconnect, 0}});
    EXPECT_EQ(ObjectsReadScenario(), 1);
    EXPECT_EQ(Output(), PreambleOutput({"Reader"}) + ObjectMenu({0}) + "Object data:" + "\n" +
                            "3C 3C 3C 3C ");
}

/* --- The pieces -------------------------------------------------------- */

TEST_F(ObjectsTest, ReadObjectWithABufferButNoCapacityIsASizeQuery) {
    pivdouble::Expect(Sized(77));
    uint32_t status = 0;
    uint8_t buffer[4];
    // The length is capacity on the way in and object size on the way out. Zero here turns the
    // call into a size query although a buffer is given, and the buffer is not handed to the
    // library.
    uint32_t length = 0;
    // The result is a system error code, while the library's own status comes back through the
    // first argument.
    EXPECT_EQ(ReadObject(&status, 0x41, 8, buffer, &length), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, 77u);
    EXPECT_EQ(status, PIV_INSUFFICIENT_BUFFER);
    EXPECT_FALSE(pivdouble::Calls().at(0).bufferGiven);
    EXPECT_EQ(pivdouble::Calls().at(0).capacity, 0u);
    EXPECT_EQ(pivdouble::Calls().at(0).oid, kRows[8].oid);
}

TEST_F(ObjectsTest, ReadObjectWithoutABufferPassesOnTheSizeOfASuccess) {
    // ReadObject reports this as a success with its size; it is the scenario that gives up on it,
    // as the QuerySucceeds case shows.
    pivdouble::Expect(Answer{Fn::GetData, 0, 5000u});
    // Starting at 99 shows that a success overwrites the status too.
    uint32_t status = 99;
    uint32_t length = 0;
    EXPECT_EQ(ReadObject(&status, 0x41, 0, nullptr, &length), 0u);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(length, 5000u);
}

TEST_F(ObjectsTest, ReadObjectRefusesWhatIsNotInTheTable) {
    uint32_t status = 0;
    uint32_t length = 0;
    // Valid rows are 0 to 32, so -1 and 33 are the nearest outside. The three calls after them
    // spoil one argument each: status pointer, handle, length pointer.
    EXPECT_EQ(ReadObject(&status, 0x41, -1, nullptr, &length), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ReadObject(&status, 0x41, 33, nullptr, &length), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ReadObject(nullptr, 0x41, 0, nullptr, &length), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ReadObject(&status, 0, 0, nullptr, &length), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ReadObject(&status, 0x41, 0, nullptr, nullptr), ERROR_INVALID_PARAMETER);
    std::string expected;
    // One message for each of the five refused calls, with no line break between them.
    for (int i = 0; i < 5; ++i) expected += "ReadObject: bad parameter.";
    EXPECT_EQ(Output(), expected);
}

TEST_F(ObjectsTest, ListObjectsReportsTheCountItNeeds) {
    // Each ListObjects call probes the whole table again, so two rounds of 33 answers are queued.
    ExpectProbes({{2, Sized(1)}, {3, Locked()}, {32, Sized(1)}});
    ExpectProbes({{2, Sized(1)}});
    int32_t list[33];
    // Room for two is offered while three objects are present, the locked row 3 included. The call
    // fails and replaces the 2 with the 3 that is needed.
    uint32_t count = 2;
    EXPECT_EQ(ListObjects(0x41, list, &count), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(count, 3u);
    // Without a list the call only counts. The 3 left in count from before is overwritten with 1
    // and sets no limit.
    EXPECT_EQ(ListObjects(0x41, nullptr, &count), 0u);
    EXPECT_EQ(count, 1u);
}

TEST_F(ObjectsTest, ObjectFunctionsRefuseANullHandle) {
    uint32_t count = 33;
    EXPECT_EQ(ListObjects(0, nullptr, &count), ERROR_INVALID_PARAMETER);
    // The handle is not zero here, so it is the missing count that is refused.
    EXPECT_EQ(ListObjects(1, nullptr, nullptr), ERROR_INVALID_PARAMETER);
    // Failure is -1 because 0 is a valid row.
    EXPECT_EQ(GetSelectedObject(0), -1);
    EXPECT_EQ(Output(), std::string("ListObjects: bad parameter.") + "ListObjects: bad parameter." +
                            "GetSelectedObject: bad parameter." + "\n");
}

// The other tests take their expected names and OIDs from kRows, so a change to PivObjectTable
// must be made there as well. The row number is added to each message to show which entry differs.
TEST(PivTablesTest, ObjectsTheirOidsAndWhichWantThePin) {
    for (int j = 0; j < 33; ++j) {
        EXPECT_STREQ(PivObjectTable[j].name, kRows[j].name) << j;
        EXPECT_STREQ(PivObjectTable[j].oid, kRows[j].oid) << j;
        EXPECT_EQ(PivObjectTable[j].pinRequired, kRows[j].pin ? 1 : 0) << j;
    }
}

}  // namespace
