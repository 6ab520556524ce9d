/*
 * Runs the interactive read scenario against a scripted double of the BSI library and checks its
 * exact console text and the ordered list of library calls. A test first queues answers under each
 * function's name and supplies the typed lines, then runs ReadDataScenario, then compares Output()
 * and Calls(). Answers queued for one function are used up in order, so a surplus one would be
 * handed to a later call and shift what follows. Free functions build the expected text and calls,
 * while the fixture's helpers script the card. A parameterized suite covers the ways in which the
 * tag list read ends the scenario early.
 */
#include <ostream>

#include "test_support.h"

namespace {

using bsidouble::Answer;

const std::string kGenericAid = "A0000000790100";
const std::string kPinAid = "A0000000790300";

const std::string kStart = "\nStarting Read Data Scenario\n";
const std::string kFinish = "\n\nFinished Read Data Scenario\n";
const std::string kGenericPrompt =
    "\n\nEnter Generic Container AID (hexadecimal string; ex.: \"A0000000790300\") : ";
const std::string kPinAidPrompt =
    "\n\nEnter PIN Container AID (hexadecimal string; ex.: \"A0000000790300\") : ";
const std::string kPinPrompt = "\n\nEnter PIN (alphanumeric string; ex.: \"6085\"):  : ";

// The update line is fixed because Rules() scripts BSI_ACR_NEVER as the update rule in its answer;
// change the two together.
std::string AcrLines(const std::string& tagList, const std::string& value) {
    return "\nRead tag list ACR\t: " + tagList + "\nRead value ACR\t\t: " + value +
           "\nUpdate value ACR\t: BSI_ACR_NEVER";
}

// The length 15 is the 14 digits of the AID plus the terminating NUL, so an AID of another size
// needs another number here.
std::string On(const std::string& call, const std::string& rest) {
    return call + "(" + kHandleText + ",\"" + kGenericAid + "\",15" + rest + ")";
}

std::string PropertiesCall() {
    return On("gscBsiGcGetContainerProperties", ",buf,null,null");
}
// A read takes two calls: "null" with count 0 asks for the number of tags, then "buf" with that
// number fetches them.
std::string TagListCall(const std::string& buffer, uint32_t count) {
    return On("gscBsiGcReadTagList", "," + buffer + "," + std::to_string(count));
}
// The tag is given as the call log writes it, with two upper case digits: "0x0A" here, although
// the console shows the same tag as "a".
std::string ValueCall(const std::string& tag, const std::string& buffer, uint32_t length) {
    return On("gscBsiGcReadValue", "," + tag + "," + buffer + "," + std::to_string(length));
}
// The PIN typed as 1234 reaches the library as the hexadecimal text of its character codes, 31 32
// 33 34. That makes 8 digits, and 9 with the NUL. The AID differs from the generic one in one
// digit, so a mix-up of the two containers would show in the call list.
std::string AcquireCall() {
    return "gscBsiUtilAcquireContext(" + kHandleText + ",\"" + kPinAid +
           "\",15,{6,1,\"31323334\",9},1)";
}
std::string ReleaseCall() {
    return "gscBsiUtilReleaseContext(" + kHandleText + ",\"" + kPinAid + "\",15)";
}

class ReadDataScenarioTest : public DormundTest {
  protected:
    // The rules are taken by position: the third entry is printed as the tag list rule, the fourth
    // as the value rule and the fifth as the update rule.
    static void Rules(uint32_t tagList, uint32_t value) {
        Queue("gscBsiGcGetContainerProperties",
              {0, {}, {}, 0, {0, 0, tagList, value, BSI_ACR_NEVER}});
    }
    // Both calls of a tag list read.
    static void Tags(const std::string& tags) {
        Queue("gscBsiGcReadTagList", {0, tags});
        Queue("gscBsiGcReadTagList", {0, tags});
    }
    // Scripts the length query and the fetch. This fits values of 1 to 65536 bytes that get their
    // buffer. An empty, oversized or unallocated value ends after the length query, so a test for
    // one of these queues a single answer itself.
    static void Value(const std::string& value) {
        Queue("gscBsiGcReadValue", {0, value});
        Queue("gscBsiGcReadValue", {0, value});
    }
    void FreeInput() { Input("1\n" + kGenericAid + "\n"); }
    // The lines stand in the order of the prompts. The last two are needed when the rules lead to
    // a PIN context, which asks for the PIN container and then the PIN.
    void PinInput() { Input("1\n" + kGenericAid + "\n" + kPinAid + "\n1234\n"); }
};

TEST_F(ReadDataScenarioTest, FreeContainerListsEveryValue) {
    OneReader();
    Rules(BSI_ACR_ALWAYS, BSI_ACR_ALWAYS);
    Tags("\x01\x0A");
    Value("Hello");
    // The explicit length keeps the bytes after the NUL, which a plain literal would lose. The
    // scenario sees a length of 6 and prints "AB" after four spaces of padding.
    Value(std::string("AB\0CDE", 6));
    FreeInput();

    ReadDataScenario();

    // The value with a NUL byte shows its first two bytes right-aligned in
    // a field of six; tag 0x0A shows as "a".
    EXPECT_EQ(Output(), kStart + ConnectedText() + kGenericPrompt +
                            AcrLines("BSI_ACR_ALWAYS", "BSI_ACR_ALWAYS") +
                            "\n\t 2 Tag(s) in container" + "1, reading data for tag 1:\n" +
                            "\t Data value length: 5\n" + "\tData Value: Hello|\n" +
                            "2, reading data for tag a:\n" + "\t Data value length: 6\n" +
                            "\tData Value:     AB|\n" + kFinish);
    EXPECT_EQ(Calls(),
              Join(ConnectCalls(),
                   {PropertiesCall(), TagListCall("null", 0), TagListCall("buf", 2),
                    ValueCall("0x01", "null", 0), ValueCall("0x01", "buf", 5),
                    ValueCall("0x0A", "null", 0), ValueCall("0x0A", "buf", 6), DisconnectCall()}));
}

// A PIN rule on the values alone is enough to open the context, and it is opened before the tag
// list is read, although that list has the rule ALWAYS. The release comes after the last value and
// before the disconnection, and its status makes up the " ... BSI_OK " line.
TEST_F(ReadDataScenarioTest, PinContainerWrapsTheReadsInAContext) {
    OneReader();
    Rules(BSI_ACR_ALWAYS, BSI_ACR_PIN);
    Tags("\xC1");
    // The bytes 0x1B and 0x7F are each replaced by one dot, so the length stays 4 and the text
    // becomes "x..z".
    Value("x\x1b\x7fz");  // card data cannot drive the terminal
    PinInput();

    ReadDataScenario();

    EXPECT_EQ(Output(), kStart + ConnectedText() + kGenericPrompt +
                            AcrLines("BSI_ACR_ALWAYS", "BSI_ACR_PIN") + kPinAidPrompt + kPinPrompt +
                            "\n\t 1 Tag(s) in container" + "1, reading data for tag c1:\n" +
                            "\t Data value length: 4\n" + "\tData Value: x..z|\n" +
                            " ... BSI_OK \n" + kFinish);
    EXPECT_EQ(Calls(),
              Join(ConnectCalls(), {PropertiesCall(), AcquireCall(), TagListCall("null", 0),
                                    TagListCall("buf", 1), ValueCall("0xC1", "null", 0),
                                    ValueCall("0xC1", "buf", 4), ReleaseCall(), DisconnectCall()}));
}

TEST_F(ReadDataScenarioTest, NoDataItemsAndEmptyValues) {
    // With the PIN rule and no tags, the context is still released.
    OneReader();
    Rules(BSI_ACR_PIN, BSI_ACR_PIN);
    // A count of zero ends the read after the first call, so the second answer queued by Tags() is
    // left over. ResetDouble() has to drop it below, or the next run would find no tags instead of
    // two.
    Tags("");
    PinInput();
    ReadDataScenario();
    EXPECT_EQ(Output(), kStart + ConnectedText() + kGenericPrompt +
                            AcrLines("BSI_ACR_PIN", "BSI_ACR_PIN") + kPinAidPrompt + kPinPrompt +
                            "\n\t 0 Tag(s) in container ... BSI_OK \n" + kFinish);
    EXPECT_EQ(Calls(),
              Join(ConnectCalls(), {PropertiesCall(), AcquireCall(), TagListCall("null", 0),
                                    ReleaseCall(), DisconnectCall()}));

    // An empty value prints no value line; the next tag follows.
    ResetDouble();
    OneReader();
    // NEVER on the tag list does not stop the run: with ALWAYS on the values, list and values are
    // read without a context.
    Rules(BSI_ACR_NEVER, BSI_ACR_ALWAYS);
    Tags("\x01\x02");
    // One answer is enough, because a length of 0 means there is no fetch. A pair from Value("")
    // would hand its second half to tag 2.
    Queue("gscBsiGcReadValue", {0, ""});
    Value("V");
    FreeInput();
    // Output() may still hold the first run's text, so the comparison starts at the length reached
    // here.
    const size_t before = Output().size();
    ReadDataScenario();
    EXPECT_EQ(Output().substr(before),
              kStart + ConnectedText() + kGenericPrompt +
                  AcrLines("BSI_ACR_NEVER", "BSI_ACR_ALWAYS") +
                  "\n\t 2 Tag(s) in container1, reading data for tag 1:\n\t Data value length: 0\n"
                  "2, reading data for tag 2:\n\t Data value length: 1\n\tData Value: V|\n" +
                  kFinish);
}

// NEVER on the tag list together with PIN on the values matches neither way of reading. No PIN is
// asked for, so the short input is enough, and the card is still disconnected.
TEST_F(ReadDataScenarioTest, UnsupportedRulesGoStraightToTheClosingStep) {
    OneReader();
    Rules(BSI_ACR_NEVER, BSI_ACR_PIN);
    FreeInput();
    ReadDataScenario();
    EXPECT_EQ(Output(), kStart + ConnectedText() + kGenericPrompt +
                            AcrLines("BSI_ACR_NEVER", "BSI_ACR_PIN") + kFinish);
    EXPECT_EQ(Calls(), Join(ConnectCalls(), {PropertiesCall(), DisconnectCall()}));
}

// Neither failure leads to a read. The two messages differ by the full stop after "failed", and
// the comparison is exact, so keep each as it stands.
TEST_F(ReadDataScenarioTest, FailedRulesOrPinContextGoToTheClosingStep) {
    OneReader();
    Fail("gscBsiGcGetContainerProperties", BSI_BAD_AID);
    FreeInput();
    ReadDataScenario();
    EXPECT_EQ(Output(), kStart + ConnectedText() + kGenericPrompt +
                            "\nCalling gscBsiGcGetContainerProperties failed" + Diagnosis() +
                            kFinish);

    ResetDouble();
    OneReader();
    // The reverse of the earlier PIN test: here the tag list alone has the PIN rule, and that also
    // calls for a context.
    Rules(BSI_ACR_PIN, BSI_ACR_ALWAYS);
    Fail("gscBsiUtilAcquireContext", BSI_BAD_AUTH);
    PinInput();
    const size_t before = Output().size();
    ReadDataScenario();
    EXPECT_EQ(Output().substr(before),
              kStart + ConnectedText() + kGenericPrompt +
                  AcrLines("BSI_ACR_PIN", "BSI_ACR_ALWAYS") + kPinAidPrompt + kPinPrompt +
                  "\nCalling gscBsiUtilAcquireContext failed." + Diagnosis() + kFinish);
    // A context that was not acquired is not released, so the disconnection follows directly on
    // the error text lookup. The list is compared whole, which relies on ResetDouble() having
    // emptied it.
    EXPECT_EQ(Calls(), Join(ConnectCalls(),
                            {PropertiesCall(), AcquireCall(), ErrorTextCall(), DisconnectCall()}));
}

// One way for the tag list read to fail, given as the scripted answers together with the text and
// calls they must lead to. The test body adds what is common to these paths before and after.
struct TagListFailure {
    // Becomes the last part of the test's name, so it must be unique in the suite and made of
    // letters and digits.
    std::string name;
    std::vector<Answer> answers;     // to the tag list calls
    // Counted over the whole run: with the reader list first and the PIN record second, 3 hits the
    // tag list buffer.
    int failingAllocation;           // 0: none
    std::string printed;             // after the rule lines and the PIN prompts
    std::vector<std::string> calls;  // between the PIN context and the disconnection
};

// GoogleTest finds this function through the parameter's namespace and prints the case name in
// failure messages instead of the raw bytes of the struct.
void PrintTo(const TagListFailure& c, std::ostream* os) {
    *os << c.name;
}

class TagListFailures : public ReadDataScenarioTest,
                        public ::testing::WithParamInterface<TagListFailure> {};

// The PIN context is left to the disconnection on these paths.
TEST_P(TagListFailures, EndTheScenarioWithoutRelease) {
    const TagListFailure& c = GetParam();
    OneReader();
    Rules(BSI_ACR_PIN, BSI_ACR_PIN);
    // Answers are queued one by one because the cases differ in how many calls they reach: only
    // SecondCall needs two.
    for (const Answer& answer : c.answers) Queue("gscBsiGcReadTagList", answer);
    PinInput();
    // The reader list is the first allocation, the PIN record the second.
    if (c.failingAllocation != 0)
        FailNthAllocation(c.failingAllocation);

    ReadDataScenario();

    // No " ... BSI_OK " follows the case's own text, as no release prints a status here.
    EXPECT_EQ(Output(), kStart + ConnectedText() + kGenericPrompt +
                            AcrLines("BSI_ACR_PIN", "BSI_ACR_PIN") + kPinAidPrompt + kPinPrompt +
                            c.printed + kFinish);
    EXPECT_EQ(Calls(), Join(Join(ConnectCalls(), {PropertiesCall(), AcquireCall()}),
                            Join(c.calls, {DisconnectCall()})));
}

// The last three cases stop after the count query, since no buffer is obtained. An answer's third
// member overrides the announced size without supplying data: 65537 is one more than the 65536
// accepted, and 0x80000000 is printed through a signed format as -2147483648. The count line
// appears before the buffer is asked for, so it precedes the memory message.
INSTANTIATE_TEST_SUITE_P(
    Paths, TagListFailures,
    ::testing::Values(
        TagListFailure{"FirstCall",
                       {{BSI_ACCESS_DENIED}},
                       0,
                       "\nCalling gscBsiGcReadTagList failed." + Diagnosis(),
                       {TagListCall("null", 0), ErrorTextCall()}},
        TagListFailure{
            "SecondCall",
            {{0, "\x01\x02"}, {BSI_CARD_REMOVED}},
            0,
            "\n\t 2 Tag(s) in container\nCalling gscBsiGcReadTagList failed" + Diagnosis(),
            {TagListCall("null", 0), TagListCall("buf", 2), ErrorTextCall()}},
        TagListFailure{"NoMemory",
                       {{0, "\x01\x02"}},
                       3,
                       "\n\t 2 Tag(s) in container" + std::string("Failed to allocate memory.\n"),
                       {TagListCall("null", 0)}},
        // No container holds more tags than 64 KiB of tag list: the list is
        // not taken, whatever the library announces.
        TagListFailure{
            "MoreTagsThanAnyContainer",
            {{0, {}, 65537u}},
            0,
            "\n\t 65537 Tag(s) in container" + std::string("Failed to allocate memory.\n"),
            {TagListCall("null", 0)}},
        TagListFailure{
            "TwoBillionTags",
            {{0, {}, 0x80000000u}},
            0,
            "\n\t -2147483648 Tag(s) in container" + std::string("Failed to allocate memory.\n"),
            {TagListCall("null", 0)}}),
    [](const ::testing::TestParamInfo<TagListFailure>& info) { return info.param.name; });

// Tags 2 and 3 are not tried after the failure on tag 1. Unlike a failed tag list read, a failed
// value read still passes through the release, which the status line and ReleaseCall() show.
TEST_F(ReadDataScenarioTest, AFailedValueReadStopsTheLoopButReleasesTheContext) {
    OneReader();
    Rules(BSI_ACR_PIN, BSI_ACR_PIN);
    Tags("\x01\x02\x03");
    Fail("gscBsiGcReadValue", BSI_BAD_TAG);  // first call, tag 1
    PinInput();
    ReadDataScenario();
    EXPECT_EQ(Output(), kStart + ConnectedText() + kGenericPrompt +
                            AcrLines("BSI_ACR_PIN", "BSI_ACR_PIN") + kPinAidPrompt + kPinPrompt +
                            "\n\t 3 Tag(s) in container1, reading data for tag 1:\n" +
                            "\nCalling gscBsiGcReadValue failed." + Diagnosis() + " ... BSI_OK \n" +
                            kFinish);
    EXPECT_EQ(Calls(),
              Join(ConnectCalls(), {PropertiesCall(), AcquireCall(), TagListCall("null", 0),
                                    TagListCall("buf", 3), ValueCall("0x01", "null", 0),
                                    ErrorTextCall(), ReleaseCall(), DisconnectCall()}));
}

TEST_F(ReadDataScenarioTest, AFailedSecondValueCallStopsTheLoopToo) {
    OneReader();
    Rules(BSI_ACR_ALWAYS, BSI_ACR_ALWAYS);
    Tags("\x01\x02");
    // The length query succeeds and announces 4 bytes; the failure queued next meets the fetch.
    // The length line is therefore already printed when the error appears.
    Queue("gscBsiGcReadValue", {0, {}, 4u});
    Fail("gscBsiGcReadValue", BSI_CARD_REMOVED);
    FreeInput();
    ReadDataScenario();
    EXPECT_EQ(Output(), kStart + ConnectedText() + kGenericPrompt +
                            AcrLines("BSI_ACR_ALWAYS", "BSI_ACR_ALWAYS") +
                            "\n\t 2 Tag(s) in container1, reading data for tag 1:\n" +
                            "\t Data value length: 4\nCalling gscBsiGcReadValue failed." +
                            Diagnosis() + kFinish);
    EXPECT_EQ(Calls(),
              Join(ConnectCalls(), {PropertiesCall(), TagListCall("null", 0), TagListCall("buf", 2),
                                    ValueCall("0x01", "null", 0), ValueCall("0x01", "buf", 4),
                                    ErrorTextCall(), DisconnectCall()}));
}

TEST_F(ReadDataScenarioTest, AValueWithoutMemoryIsPassedOverSilently) {
    OneReader();
    Rules(BSI_ACR_ALWAYS, BSI_ACR_ALWAYS);
    Tags("\x01\x02");
    // Only the length is scripted, as there is no fetch without a buffer. A second answer would be
    // taken by tag 2.
    Queue("gscBsiGcReadValue", {0, {}, 4u});
    Value("ok");
    FreeInput();
    // Reader list, tag list, then the first value.
    FailNthAllocation(3);
    ReadDataScenario();
    EXPECT_EQ(Output(), kStart + ConnectedText() + kGenericPrompt +
                            AcrLines("BSI_ACR_ALWAYS", "BSI_ACR_ALWAYS") +
                            "\n\t 2 Tag(s) in container1, reading data for tag 1:\n" +
                            "\t Data value length: 4\n" + "2, reading data for tag 2:\n" +
                            "\t Data value length: 2\n\tData Value: ok|\n" + kFinish);
}

// A value longer than any container item is passed over like one without
// memory: it is never read, so it can neither be held nor printed past its
// signed field width; the largest possible item is still shown whole.
TEST_F(ReadDataScenarioTest, AValueLongerThanAnyItemIsPassedOver) {
    OneReader();
    Rules(BSI_ACR_ALWAYS, BSI_ACR_ALWAYS);
    Tags("\x01\x02\x03");
    // Both refused lengths still get their length line, the first as -2147483648 because it is
    // printed signed. Each uses one answer, as no fetch follows.
    Queue("gscBsiGcReadValue", {0, {}, 0x80000000u});
    Queue("gscBsiGcReadValue", {0, {}, 65537u});
    // Exactly 65536 is accepted and 65537 is not, so these two values pin both sides of the limit.
    Value(std::string(65536, 'v'));
    FreeInput();
    ReadDataScenario();
    EXPECT_EQ(Output(), kStart + ConnectedText() + kGenericPrompt +
                            AcrLines("BSI_ACR_ALWAYS", "BSI_ACR_ALWAYS") +
                            "\n\t 3 Tag(s) in container1, reading data for tag 1:\n" +
                            "\t Data value length: -2147483648\n" + "2, reading data for tag 2:\n" +
                            "\t Data value length: 65537\n" + "3, reading data for tag 3:\n" +
                            "\t Data value length: 65536\n\tData Value: " +
                            std::string(65536, 'v') + "|\n" + kFinish);
    EXPECT_EQ(Calls(),
              Join(ConnectCalls(), {PropertiesCall(), TagListCall("null", 0), TagListCall("buf", 3),
                                    ValueCall("0x01", "null", 0), ValueCall("0x02", "null", 0),
                                    ValueCall("0x03", "null", 0), ValueCall("0x03", "buf", 65536),
                                    DisconnectCall()}));
}

TEST_F(ReadDataScenarioTest, CountsAndLengthsBeyondTheBuffersAreCut) {
    OneReader();
    Rules(BSI_ACR_ALWAYS, BSI_ACR_ALWAYS);
    // Two tags announced, five reported with the buffer: two are read.
    Queue("gscBsiGcReadTagList", {0, "\x01\x02"});
    // The count from the first call sizes the buffer and bounds the loop: of the five tags
    // reported now, 3, 4 and 5 lie past the two announced and get no value call.
    Queue("gscBsiGcReadTagList", {0, "\x01\x02\x03\x04\x05", 5u});
    // Three bytes announced, 100 reported: three are shown.
    Queue("gscBsiGcReadValue", {0, {}, 3u});
    // The same rule holds for values: the smaller of the announced 3 and the reported 100 decides
    // how much is printed, hence "vvv".
    Queue("gscBsiGcReadValue", {0, std::string(100, 'v'), 100u});
    Value("w");
    FreeInput();
    ReadDataScenario();
    EXPECT_EQ(
        Output(),
        kStart + ConnectedText() + kGenericPrompt + AcrLines("BSI_ACR_ALWAYS", "BSI_ACR_ALWAYS") +
            "\n\t 2 Tag(s) in container1, reading data for tag 1:\n" +
            "\t Data value length: 3\n\tData Value: vvv|\n" +
            "2, reading data for tag 2:\n\t Data value length: 1\n\tData Value: w|\n" + kFinish);
}

}  // namespace
