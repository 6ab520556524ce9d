/*
 * Runs the whole Send APDU scenario against a programmed BSI library and compares everything
 * printed and every library call with the expected sequence. The scenario connects, opens a
 * transaction, signals the start of synchronisation, asks for an AID, and sends a SELECT and then
 * an IsPinVerified command before closing in order. Small helpers build the expected text and call
 * records, and the fixture supplies the reader and the typed input. Four parameterised suites vary
 * the SELECT response, the failing step, the typed AID and the reported response length. Answers
 * for the two exchanges share one queue, so they must be queued in the order in which they are
 * sent.
 */
#include <ostream>

#include "test_support.h"

namespace {

using bsidouble::Answer;

const std::string kAid = "A0000000790300";
const std::string kStart = "\nStarting Send APDU Scenario\n";
const std::string kFinish = "\n\nFinished Send APDU Scenario\n";
const std::string kAidPrompt =
    "\n\nEnter PIN Container AID (hexadecimal string; ex.: \"A0000000790300\") : ";

// The record of a library call whose only argument is the card handle.
std::string Call(const std::string& function) {
    return function + "(" + kHandleText + ")";
}
std::string BeginCall() {
    return "gscBsiUtilBeginTransaction(" + kHandleText + ",1)";
}
// The command length counts the NUL, and 512 is the response capacity passed in. The ten digits of
// IsPinVerified are therefore recorded with length 11.
std::string PassthruCall(const std::string& command) {
    return "gscBsiUtilPassthru(" + kHandleText + ",\"" + command + "\"," +
           std::to_string(command.size() + 1) + ",buf,512)";
}
// Ten header digits, the last two giving the AID's 7 bytes, followed by the 14 digits of the AID.
const std::string kSelect = "00A4040007" + kAid;
const std::string kIsPinVerified = "8020000000";

// The length counts the NUL, so "9000" has length 5 and is shown as 2 bytes. It is passed
// separately from the text because the scenario prints what the library reports.
std::string Response(const std::string& text, uint32_t length) {
    return "\tResponse len: " + std::to_string(length) + " (i.e. " +
           std::to_string((length - 1) / 2) + " bytes)\n\tResponse : " + text + "\n";
}

std::string SelectSent(const std::string& command = kSelect) {
    return "Sending Select Applet APDU: " + command + "\n";
}
const std::string kIsPinVerifiedSent = "\nSending IsPinVerified APDU: 8020000000\n";

class SendApduScenarioTest : public DormundTest {
  protected:
    // The typed lines answer two prompts in turn: the 1 chooses the reader, and the next line is
    // the AID.
    void SetUp() override {
        DormundTest::SetUp();
        OneReader();
        Input("1\n" + kAid + "\n");
    }
    // The output up to the AID prompt.
    static std::string Opening() { return kStart + ConnectedText() + kAidPrompt; }
    // The calls up to the AID prompt. The transaction and the synchronisation are already open
    // when the user is asked for the AID.
    static std::vector<std::string> Opened() {
        return Join(ConnectCalls(), {BeginCall(), Call("gscXsiNotifySynchronizationStart")});
    }
};

// A SELECT response and whether the scenario should go on to the second exchange after it.
struct SelectCase {
    std::string name;
    std::string response;
    bool accepted;
};

void PrintTo(const SelectCase& c, std::ostream* os) {
    *os << c.name;
}

class SelectResponses : public SendApduScenarioTest,
                        public ::testing::WithParamInterface<SelectCase> {};

TEST_P(SelectResponses, OnlySw1Of90Or61IsAccepted) {
    const SelectCase& c = GetParam();
    // The length the double reports when none is programmed: the digits plus the NUL.
    const uint32_t length = static_cast<uint32_t>(c.response.size() + 1);
    Queue("gscBsiUtilPassthru", {0, c.response});
    // When the SELECT is refused this answer stays in the queue, and the expected calls confirm
    // that no second exchange took place.
    Queue("gscBsiUtilPassthru", {0, "63C3"});  // IsPinVerified: not examined

    SendApduScenario();

    if (c.accepted) {
        EXPECT_EQ(Output(), Opening() + SelectSent() + Response(c.response, length) +
                                kIsPinVerifiedSent + Response("63C3", 5) + kFinish);
        // The closing calls come in this order: end of transaction, end of synchronisation,
        // disconnection.
        EXPECT_EQ(Calls(),
                  Join(Opened(), {PassthruCall(kSelect), PassthruCall(kIsPinVerified),
                                  Call("gscBsiUtilEndTransaction"),
                                  Call("gscXsiNotifySynchronizationEnd"), DisconnectCall()}));
    } else {
        EXPECT_EQ(Output(), Opening() + SelectSent() + Response(c.response, length) +
                                "\tError: Invalid Response\n" + kFinish);
        // A refused SELECT goes directly to the disconnection, without the two end calls of the
        // accepted path.
        EXPECT_EQ(Calls(), Join(Opened(), {PassthruCall(kSelect), DisconnectCall()}));
    }
    // Whatever the response, the scenario leaves no handle behind.
    EXPECT_EQ(g_hCard, BSI_NO_HANDLE);
}

// SW1 is read from the end of the text, so data in front of it does not matter: "6F106110" ends in
// 61 10 and passes. SW2 may be anything. "900" and the empty text are too short to hold two status
// bytes and are refused.
INSTANTIATE_TEST_SUITE_P(
    Responses, SelectResponses,
    ::testing::Values(SelectCase{"DataAnd9000", "6F108407A00000007903009000", true},
                      SelectCase{"MoreData61", "6F106110", true},  // SW1 61, SW2 10
                      SelectCase{"StatusBytesOnly", "9000", true},
                      SelectCase{"AnySw2", "90FF", true}, SelectCase{"FileNotFound", "6A82", false},
                      SelectCase{"Sw1Of91", "9100", false},
                      SelectCase{"ShorterThanStatusBytes", "900", false},
                      SelectCase{"Empty", "", false}),
    [](const ::testing::TestParamInfo<SelectCase>& info) { return info.param.name; });

// One library call that fails, with the text and the calls expected up to that point.
struct FailureCase {
    std::string name;
    std::string function;            // the failing call
    int occurrence;                  // 1: its first call, 2: its second
    std::string printed;             // after the opening output, before the diagnosis
    std::vector<std::string> calls;  // after the opening calls, up to the failing call
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class ApduFailures : public SendApduScenarioTest,
                     public ::testing::WithParamInterface<FailureCase> {};

// Every failure goes straight to the disconnection: no end of transaction
// or of synchronisation is sent from there.
TEST_P(ApduFailures, GoStraightToTheClosingStep) {
    const FailureCase& c = GetParam();
    // Every exchange before the failing call answers 90 00.
    const int exchanges = c.function == "gscBsiUtilPassthru" ? c.occurrence - 1 : 2;
    for (int i = 0; i < exchanges; ++i) Queue("gscBsiUtilPassthru", {0, "9000"});
    Fail(c.function, BSI_CARD_REMOVED);

    SendApduScenario();

    // The diagnosis follows the failure message directly, and the closing line is still printed.
    EXPECT_EQ(Output(), kStart + ConnectedText() + c.printed + Diagnosis() + kFinish);
    // The error text is fetched while the card is still connected, so its call comes before the
    // disconnection.
    EXPECT_EQ(Calls(), Join(Join(ConnectCalls(), c.calls), {ErrorTextCall(), DisconnectCall()}));
}

// The output from the prompt to an accepted SELECT, shared by the rows that fail later. It is
// built from constants defined above it, which must stay above because initialisation follows the
// order in the file.
const std::string kSelected = kAidPrompt + SelectSent() + Response("9000", 5);

// The rows follow the scenario step by step, and each list of calls is the one before it plus the
// next call. The failing call itself is in the list, because the double records a call before it
// answers.
INSTANTIATE_TEST_SUITE_P(
    Steps, ApduFailures,
    ::testing::Values(
        FailureCase{"BeginTransaction",
                    "gscBsiUtilBeginTransaction",
                    1,
                    "Calling gscBsiUtilBeginTransaction failed.",
                    {BeginCall()}},
        FailureCase{"SynchronizationStart",
                    "gscXsiNotifySynchronizationStart",
                    1,
                    "Calling gscXsiNotifySynchronizationStart failed.",
                    {BeginCall(), Call("gscXsiNotifySynchronizationStart")}},
        FailureCase{"SelectExchange",
                    "gscBsiUtilPassthru",
                    1,
                    kAidPrompt + SelectSent() + "Calling gscBsiUtilPassthru failed.",
                    {BeginCall(), Call("gscXsiNotifySynchronizationStart"), PassthruCall(kSelect)}},
        FailureCase{"IsPinVerifiedExchange",
                    "gscBsiUtilPassthru",
                    2,
                    kSelected + kIsPinVerifiedSent + "Calling gscBsiUtilPassthru failed.",
                    {BeginCall(), Call("gscXsiNotifySynchronizationStart"), PassthruCall(kSelect),
                     PassthruCall(kIsPinVerified)}},
        FailureCase{"EndTransaction",
                    "gscBsiUtilEndTransaction",
                    1,
                    kSelected + kIsPinVerifiedSent + Response("9000", 5) +
                        "Calling gscBsiUtilEndTransaction failed.",
                    {BeginCall(), Call("gscXsiNotifySynchronizationStart"), PassthruCall(kSelect),
                     PassthruCall(kIsPinVerified), Call("gscBsiUtilEndTransaction")}},
        FailureCase{"SynchronizationEnd",
                    "gscXsiNotifySynchronizationEnd",
                    1,
                    kSelected + kIsPinVerifiedSent + Response("9000", 5) +
                        "Calling gscXsiNotifySynchronizationEnd failed.",
                    {BeginCall(), Call("gscXsiNotifySynchronizationStart"), PassthruCall(kSelect),
                     PassthruCall(kIsPinVerified), Call("gscBsiUtilEndTransaction"),
                     Call("gscXsiNotifySynchronizationEnd")}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// An AID as typed and the SELECT command it should produce.
struct AidCase {
    std::string name;
    std::string line;
    std::string command;  // empty: not sent
};

void PrintTo(const AidCase& c, std::ostream* os) {
    *os << c.name;
}

class SelectCommands : public SendApduScenarioTest,
                       public ::testing::WithParamInterface<AidCase> {};

TEST_P(SelectCommands, CarryTheAidAsTypedBehindTheFixedHeader) {
    const AidCase& c = GetParam();
    // Begins again with the reader choice, since this input takes the place of the lines given in
    // SetUp.
    Input("1\n" + c.line + "\n");
    // This status is refused, so the scenario ends after the SELECT and the command is the only
    // thing that varies.
    Queue("gscBsiUtilPassthru", {0, "6A82"});

    SendApduScenario();

    // The length is checked after the prompt and before anything is sent, so the "Sending" line is
    // missing as well.
    if (c.command.empty()) {
        EXPECT_EQ(Output(), Opening() + "\tError: AID too long\n" + kFinish);
        EXPECT_EQ(Calls(), Join(Opened(), {DisconnectCall()}));
    } else {
        EXPECT_EQ(Output(), Opening() + SelectSent(c.command) + Response("6A82", 5) +
                                "\tError: Invalid Response\n" + kFinish);
        EXPECT_EQ(Calls(), Join(Opened(), {PassthruCall(c.command), DisconnectCall()}));
    }
}

// The AID is copied without a change of case. The longest fits exactly: 10 header digits, 501
// characters and the NUL make 512. One character more is refused.
INSTANTIATE_TEST_SUITE_P(
    Aids, SelectCommands,
    ::testing::Values(AidCase{"Empty", "", "00A4040007"},        // length 11
                      AidCase{"NotHex", "A0 00", "00A4040007"},  // the prompt left it empty
                      AidCase{"FiveBytes", "a000000079", "00A4040007a000000079"},
                      AidCase{"Longest", std::string(501, 'B'),
                              "00A4040007" + std::string(501, 'B')},
                      AidCase{"TooLong", std::string(502, 'B'), ""}),
    [](const ::testing::TestParamInfo<AidCase>& info) { return info.param.name; });

// Text and length are programmed separately here, so that the library can report a length that
// doesn't match what it wrote.
struct LengthCase {
    std::string name;
    int exchange;       // 1: the SELECT, 2: IsPinVerified
    std::string text;   // what the library writes
    uint32_t length;    // what it reports
    std::string shown;  // the response text printed
    bool valid;
};

void PrintTo(const LengthCase& c, std::ostream* os) {
    *os << c.name;
}

class ResponseLengths : public SendApduScenarioTest,
                        public ::testing::WithParamInterface<LengthCase> {};

// The response text ends at the reported length, or at the buffer's last
// byte; a length outside 1 to 511 is an invalid response in either exchange.
TEST_P(ResponseLengths, CutTheTextAndDecideWhetherTheResponseIsValid) {
    const LengthCase& c = GetParam();
    // The tested answer has to meet the chosen exchange: an accepted SELECT goes ahead of it for
    // exchange 2, and an ordinary second answer follows it for a valid exchange 1.
    if (c.exchange == 2)
        Queue("gscBsiUtilPassthru", {0, "9000"});
    Queue("gscBsiUtilPassthru", {0, c.text, c.length});
    if (c.exchange == 1 && c.valid)
        Queue("gscBsiUtilPassthru", {0, "9000"});

    SendApduScenario();

    // "%d (i.e. %d bytes)": the length and (length - 1) / 2 in unsigned arithmetic.
    const std::string lines = "\tResponse len: " + std::to_string(static_cast<int32_t>(c.length)) +
                              " (i.e. " + std::to_string(static_cast<int32_t>((c.length - 1) / 2)) +
                              " bytes)\n\tResponse : " + c.shown + "\n";
    std::string expected = Opening() + SelectSent();
    std::vector<std::string> calls = Join(Opened(), {PassthruCall(kSelect)});
    if (c.exchange == 2) {
        expected += Response("9000", 5) + kIsPinVerifiedSent;
        calls.push_back(PassthruCall(kIsPinVerified));
    }
    // The response lines are printed before the length is judged, so they are expected for invalid
    // responses too.
    expected += lines;
    if (!c.valid) {
        expected += "\tError: Invalid Response\n";
    } else {
        // Only a valid SELECT leads to another exchange; after a valid IsPinVerified the closing
        // calls follow at once.
        if (c.exchange == 1) {
            expected += kIsPinVerifiedSent + Response("9000", 5);
            calls.push_back(PassthruCall(kIsPinVerified));
        }
        calls.push_back(Call("gscBsiUtilEndTransaction"));
        calls.push_back(Call("gscXsiNotifySynchronizationEnd"));
    }
    // The disconnection is expected in every row, valid or not.
    calls.push_back(DisconnectCall());
    EXPECT_EQ(Output(), expected + kFinish);
    EXPECT_EQ(Calls(), calls);
}

// Of 600 digits the double writes 512 with no NUL, and the scenario shows 511. "90001234" with
// length 5 is shown as "90001", yet it passes because the status bytes are the four digits before
// the last counted character, 9000. The second exchange is judged by its length alone, so 63C3A is
// valid.
INSTANTIATE_TEST_SUITE_P(
    Lengths, ResponseLengths,
    ::testing::Values(LengthCase{"SelectZero", 1, "9000", 0u, "", false},
                      LengthCase{"IsPinVerifiedZero", 2, "9000", 0u, "", false},
                      // A full buffer of digits reported as 512 long.
                      LengthCase{"SelectFullBuffer", 1, std::string(600, '9'), 512u,
                                 std::string(511, '9'), false},
                      LengthCase{"IsPinVerifiedFullBuffer", 2, std::string(600, '9'), 512u,
                                 std::string(511, '9'), false},
                      LengthCase{"SelectLargest", 1, "9000", 0xFFFFFFFFu, "9000", false},
                      LengthCase{"SelectTextLongerThanItsLength", 1, "90001234", 5u, "90001", true},
                      LengthCase{"IsPinVerifiedTextLongerThanItsLength", 2, "63C3AB", 5u, "63C3A",
                                 true},
                      LengthCase{"IsPinVerifiedLongest", 2, std::string(600, '6'), 511u,
                                 std::string(511, '6'), true}),
    [](const ::testing::TestParamInfo<LengthCase>& info) { return info.param.name; });

}  // namespace
