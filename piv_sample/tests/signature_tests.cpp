/*
 * Runs the signature scenario and the functions under it in-process, against answers queued in the
 * PIV double. A test gives the typed lines with Input, queues one answer for each library call in
 * the order the calls will come, runs the code, and then compares the complete printed text and
 * often the recorded calls. The order of the queue matters: an answer out of place is not taken,
 * the call gets PIV_CARD_READER_ERROR, and the printed text no longer fits. Parameterized cases
 * cover the PIN policies and the points of failure, and the last tests call ListCertificates,
 * GetSelectedCertificate and SignData directly. Script and calls are shared by the whole process,
 * so a test relies on finding both empty.
 */
#include <cstring>

#include "calvex.h"
#include "calvex_fixture.h"

namespace {

using SignatureTest = CalvexTest;

const char kPivAuthentication[] = "X.509 Certificate for PIV Authentication";
const char kDigitalSignature[] = "X.509 Certificate for Digital Signature";
const char kCardAuthentication[] = "X.509 Certificate for Card Authentication";
const char* const kCertificateOids[] = {"2.16.840.1.101.3.7.2.1.1", "2.16.840.1.101.3.7.2.1.0",
                                        "2.16.840.1.101.3.7.2.5.0"};

/* The request pivCrypt must get: a dynamic authentication template around the
 * PKCS #1 v1.5 block of the MD5 DigestInfo of the sample digest. */
std::vector<uint8_t> SigningRequest() {
    // The block is 00 01, 219 bytes of FF, 00, an 18-byte DigestInfo header and the 16-byte
    // digest: 2 + 219 + 1 + 18 + 16 = 256. Ten bytes of template stand before it, 266 in all. The
    // outer length 0x0106 is 262: two bytes for the empty 82 entry, four for the 81 header, and
    // the block.
    return Concat({{0x7C, 0x82, 0x01, 0x06, 0x82, 0x00, 0x81, 0x82, 0x01, 0x00},
                   {0x00, 0x01},
                   Repeat(0xFF, 219),
                   {0x00},
                   {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02,
                    0x05, 0x05, 0x00, 0x04, 0x10},
                   {0x81, 0x8C, 0x6E, 0x60, 0x1A, 0x24, 0xF7, 0x27, 0x50, 0xDA, 0x0F, 0x6C, 0x9B,
                    0x8E, 0xBE, 0x28}});
}

// The two signatures differ in their last two bytes, so a scenario that printed the first result
// twice, or mixed up the order, would fail. Inside, 7C holds four bytes, and 82 holds two of them.
const std::vector<uint8_t> kSignature1 = {0x7C, 0x04, 0x82, 0x02, 0x5A, 0x01};
const std::vector<uint8_t> kSignature2 = {0x7C, 0x04, 0x82, 0x02, 0xA5, 0x02};

/* Size probes of the three certificates, in table order. */
void ExpectProbes(bool pivAuthentication, bool digitalSignature, bool cardAuthentication) {
    // PIV_INSUFFICIENT_BUFFER together with a size is how a probe without a buffer says that the
    // object exists. The order of the arguments is the order in which the certificates are probed.
    for (bool present : {pivAuthentication, digitalSignature, cardAuthentication}) {
        pivdouble::Expect(present ? Answer{Fn::GetData, PIV_INSUFFICIENT_BUFFER, 1200u}
                                  : Answer{Fn::GetData, PIV_DATA_OBJECT_NOT_FOUND});
    }
}

// Reports the true length of the bytes it delivers. Tests that need the two to disagree build
// their answer by hand.
Answer Signed(const std::vector<uint8_t>& signature) {
    return Answer{Fn::Crypt, 0, static_cast<uint32_t>(signature.size()), std::nullopt, signature};
}

// The template the login must carry: the PIN under tag 81, then three fixed bytes. The 5 added to
// the PIN size is the two bytes of the 81 header and those three, so "123456" gives 67 0B 81 06,
// the digits and 83 01 80. The lengths are single bytes, which suits short PINs.
std::vector<uint8_t> Authenticator(const std::string& pin) {
    return Concat(
        {{0x67, static_cast<uint8_t>(pin.size() + 5), 0x81, static_cast<uint8_t>(pin.size())},
         std::vector<uint8_t>(pin.begin(), pin.end()),
         {0x83, 0x01, 0x80}});
}

// The two signatures are framed differently: the first has a line feed before its title and two
// after its bytes, the second has none at either end. Text that follows the second is expected
// right behind its bytes.
std::string FirstSignature(const std::vector<uint8_t>& signature) {
    return std::string("\n") + "Signature:" + "\n" + Hex(signature) + "\n" + "\n";
}
std::string SecondSignature(const std::vector<uint8_t>& signature) {
    return std::string("Signature:") + "\n" + Hex(signature);
}

/* --- The three PIN policies ------------------------------------------------ */

struct PolicyCase {
    // Also becomes the end of the test name, so it must be unique and made of letters, digits and
    // underscores.
    const char* label;
    // In the order of the certificate table: PIV authentication, digital signature, card
    // authentication.
    bool present[3];
    // Counts from 1 among the certificates that are present, not among the table's three. The
    // digital signature is choice 2 when all are there and 1 when it is alone.
    std::string choice;
    std::vector<std::string> menu;
    uint8_t keyReference;
    // The number of entries stands for the policy: none for no PIN, one for a PIN asked once, two
    // for a PIN before each signature. The test derives its logins, prompts and logout from it.
    std::vector<std::string> pins;  // one per prompt
};

// GoogleTest finds this by its name when it prints a parameter; without it, a failure would show
// the bytes of the struct.
void PrintTo(const PolicyCase& c, std::ostream* os) {
    *os << c.label;
}

class SignaturePolicyTest : public CalvexTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(SignaturePolicyTest, SignsTwiceAskingForThePinAsTheKeyWants) {
    const PolicyCase& c = GetParam();
    // The first line picks the reader and the second the certificate; the PINs follow in the order
    // of their prompts.
    std::string input = "1\n" + c.choice + "\n";
    for (const std::string& pin : c.pins) input += pin + "\n";
    Input(input);

    ExpectPreamble({"Reader"}, 0x31);
    ExpectProbes(c.present[0], c.present[1], c.present[2]);
    if (c.pins.size() >= 1)
        pivdouble::Expect(Answer{Fn::Login, 0});
    pivdouble::Expect(Signed(kSignature1));
    // A second login is queued between the signatures and nowhere else. A login at any other
    // moment would find another function's answer in front and fail.
    if (c.pins.size() == 2)
        pivdouble::Expect(Answer{Fn::Login, 0});
    pivdouble::Expect(Signed(kSignature2));
    // One logout is enough even after two logins, and a key without a PIN gets none, as there is
    // nothing to undo.
    if (!c.pins.empty())
        pivdouble::Expect(Answer{Fn::Logout, 0});
    pivdouble::Expect(Answer{Fn::Disconnect, 0});

    EXPECT_EQ(SignatureScenario(), 1);

    std::string expected =
        PreambleOutput({"Reader"}) + Menu("Select a certificate:", c.menu) + kChoicePrompt + "\n";
    // The line feed comes directly after the prompt: the typed PIN must not turn up in the output.
    if (c.pins.size() >= 1)
        expected += std::string(kPinPrompt) + "\n";
    expected += FirstSignature(kSignature1);
    if (c.pins.size() == 2)
        expected += std::string(kPinPrompt) + "\n";
    expected += SecondSignature(kSignature2);
    EXPECT_EQ(Output(), expected);

    size_t logins = 0;
    size_t signatures = 0;
    for (const Call& call : pivdouble::Calls()) {
        if (call.fn == Fn::GetData) {
            // The scenario needs to know only whether a certificate is there, so it asks for the
            // size and never passes a buffer.
            EXPECT_FALSE(call.bufferGiven);
        } else if (call.fn == Fn::Login) {
            // ASSERT, because the next line uses logins as an index; one login too many would
            // otherwise read past the end of pins.
            ASSERT_LT(logins, c.pins.size());
            EXPECT_EQ(pivdouble::Hex(call.input), pivdouble::Hex(Authenticator(c.pins[logins++])));
        } else if (call.fn == Fn::Crypt) {
            ++signatures;
            EXPECT_EQ(call.handle, 0x31u);
            EXPECT_EQ(call.flag, 0x07u) << "RSA 2048";
            EXPECT_EQ(call.keyReference, c.keyReference);
            EXPECT_EQ(call.inputLength, 266u);
            // Compared as hex text, so that a mismatch shows readable bytes. The request is the
            // same for both signatures and for every key.
            EXPECT_EQ(pivdouble::Hex(call.input), pivdouble::Hex(SigningRequest()));
            EXPECT_TRUE(call.bufferGiven);
            EXPECT_EQ(call.capacity, 266u);
        }
        // Connect is left out because it is the call that hands out the handle. Everything after
        // it must pass on the 0x31 it was given.
        if (call.fn != Fn::Connect) {
            EXPECT_EQ(call.handle, 0x31u);
        }
    }
    // The checks in the loop pass by themselves when a call is missing, so the totals are compared
    // as well.
    EXPECT_EQ(logins, c.pins.size());
    EXPECT_EQ(signatures, 2u);
}

// The third case uses two different PINs, so reusing the first one for the second login would
// show. The last case repeats that key with its certificate alone in the menu, which separates the
// choice number from the position in the table.
INSTANTIATE_TEST_SUITE_P(
    Policies, SignaturePolicyTest,
    ::testing::Values(
        PolicyCase{"none", {false, false, true}, "1", {kCardAuthentication}, 0x9E, {}},
        PolicyCase{"once",
                   {true, false, true},
                   "1",
                   {kPivAuthentication, kCardAuthentication},
                   0x9A,
                   {"123456"}},
        PolicyCase{"always",
                   {true, true, true},
                   "2",
                   {kPivAuthentication, kDigitalSignature, kCardAuthentication},
                   0x9C,
                   {"123456", "87654321"}},
        PolicyCase{
            "alone", {false, true, false}, "1", {kDigitalSignature}, 0x9C, {"0000", "1111"}}),
    [](const ::testing::TestParamInfo<PolicyCase>& info) { return std::string(info.param.label); });

/* --- Failures along the way ------------------------------------------------- */

TEST_F(SignatureTest, NoReaderMeansNothingToClose) {
    // The one answer is an empty reader list. A disconnect made all the same would be answered
    // with PIV_CARD_READER_ERROR and print its own message, which the comparison of the output
    // would catch.
    pivdouble::Expect(ReaderListAnswer({}));
    EXPECT_EQ(SignatureScenario(), 0);
    EXPECT_EQ(Output(), std::string("No reader connected.") + "\n");
}

TEST_F(SignatureTest, AFailedSelectionIsClosedByTheClosingStep) {
    Input("1\n");
    pivdouble::Expect(ReaderListAnswer({"Reader"}));
    pivdouble::Expect(Answer{Fn::Connect, 0, std::nullopt, 0x31u});
    // The connection is already open when the selection fails, so the handle must still be given
    // back.
    pivdouble::Expect(Answer{Fn::Select, PIV_CARD_READER_ERROR});
    pivdouble::Expect(Answer{Fn::Disconnect, 0});
    EXPECT_EQ(SignatureScenario(), 0);
    EXPECT_EQ(Output(), PreambleOutput({"Reader"}) +
                            "pivSelectCardApplication failed with error PIV_CARD_READER_ERROR" +
                            "\n");
    // The last call is the disconnect, and it must close the handle from the connect answer, not a
    // zero one.
    EXPECT_EQ(pivdouble::Calls().back().handle, 0x31u);
}

TEST_F(SignatureTest, ACardWithoutCertificatesAbortsWithoutAPinPrompt) {
    Input("1\n");
    ExpectPreamble({"Reader"}, 0x31);
    // Success and an empty size do not count as present; nor does an object
    // the card sizes only after the PIN.
    pivdouble::Expect({Answer{Fn::GetData, 0, 1200u},
                       Answer{Fn::GetData, PIV_INSUFFICIENT_BUFFER, 0u},
                       Answer{Fn::GetData, PIV_SECURITY_CONDITIONS_NOT_SATISFIED}});
    // No login is queued: when the list comes out empty, the scenario goes straight to closing the
    // card.
    pivdouble::Expect(Answer{Fn::Disconnect, 0});
    EXPECT_EQ(SignatureScenario(), 0);
    EXPECT_EQ(Output(), PreambleOutput({"Reader"}) + "\n" + "No certificate available." + "\n");
}

class BadCertificateIndexTest : public CalvexTest,
                                public ::testing::WithParamInterface<std::string> {};

// No login or signature is queued, so a line wrongly taken as a choice would run into the
// disconnect answer and print a failure.
TEST_P(BadCertificateIndexTest, AbortsTheScenario) {
    Input("1\n" + GetParam() + "\n");
    ExpectPreamble({"Reader"}, 0x31);
    // Two of three are present, so 1 and 2 are the valid choices. That makes the 3 below a fair
    // test: it fits the table but not the menu.
    ExpectProbes(true, false, true);
    pivdouble::Expect(Answer{Fn::Disconnect, 0});
    EXPECT_EQ(SignatureScenario(), 0);
    EXPECT_EQ(Output(),
              PreambleOutput({"Reader"}) +
                  Menu("Select a certificate:", {kPivAuthentication, kCardAuthentication}) +
                  kChoicePrompt + "\n" + "Bad certificate index." + "\n");
}

// One below and one above the valid range, a negative number, a word and an empty line.
INSTANTIATE_TEST_SUITE_P(Lines, BadCertificateIndexTest,
                         ::testing::Values("0", "3", "-1", "two", ""));

/* A refused login or signature ends the scenario; the closing step undoes
 * whatever login there was. */
struct RefusalCase {
    const char* name;
    bool present[3];
    std::string shown;  // the one certificate of the menu, chosen
    std::string pins;   // the PIN lines typed
    // What follows the probes, down to and including the disconnect. Whether a logout stands in
    // the list says if a login had succeeded before the failure.
    std::vector<Answer> answers;
    std::string printed;  // after the choice
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class Refusals : public CalvexTest, public ::testing::WithParamInterface<RefusalCase> {};

// Each case has a single certificate present, so the choice is always 1 and the key follows from
// which one it is.
TEST_P(Refusals, AbortTheScenario) {
    const RefusalCase& c = GetParam();
    Input("1\n1\n" + c.pins);
    ExpectPreamble({"Reader"}, 0x31);
    ExpectProbes(c.present[0], c.present[1], c.present[2]);
    pivdouble::Expect(c.answers);
    EXPECT_EQ(SignatureScenario(), 0);
    EXPECT_EQ(Output(), PreambleOutput({"Reader"}) + Menu("Select a certificate:", {c.shown}) +
                            kChoicePrompt + "\n" + c.printed);
    // An empty queue proves that the closing calls were really made; a forgotten logout or
    // disconnect would leave its answer behind.
    EXPECT_EQ(pivdouble::Pending(), 0u);
}

// A refused first login is followed by the disconnect alone. Once a login has succeeded, a logout
// comes first, even if a later login is the step that failed. The last case needs no PIN, so its
// second signature can fail without any logout after it.
INSTANTIATE_TEST_SUITE_P(
    Steps, Refusals,
    ::testing::Values(
        RefusalCase{"wrong_pin_at_the_first_prompt_signs_nothing",
                    {false, true, false},
                    kDigitalSignature,
                    "999999\n",
                    {Answer{Fn::Login, PIV_AUTHENTICATION_FAILURE}, Answer{Fn::Disconnect, 0}},
                    kPinPrompt + "\n" +
                        "pivLogIntoCardApplication failed with error PIV_AUTHENTICATION_FAILURE" +
                        "\n"},
        // The first signature stays printed and the first login is undone.
        RefusalCase{"wrong_pin_at_the_second_prompt",
                    {false, true, false},
                    kDigitalSignature,
                    "123456\n999999\n",
                    {Answer{Fn::Login, 0}, Signed(kSignature1),
                     Answer{Fn::Login, PIV_AUTHENTICATION_FAILURE}, Answer{Fn::Logout, 0},
                     Answer{Fn::Disconnect, 0}},
                    kPinPrompt + "\n" + FirstSignature(kSignature1) + kPinPrompt + "\n" +
                        "pivLogIntoCardApplication failed with error PIV_AUTHENTICATION_FAILURE" +
                        "\n"},
        RefusalCase{"failed_first_signature",
                    {true, false, false},
                    kPivAuthentication,
                    "123456\n",
                    {Answer{Fn::Login, 0}, Answer{Fn::Crypt, PIV_SECURITY_CONDITIONS_NOT_SATISFIED},
                     Answer{Fn::Logout, 0}, Answer{Fn::Disconnect, 0}},
                    kPinPrompt + "\n" +
                        "pivCrypt failed with error PIV_SECURITY_CONDITIONS_NOT_SATISFIED" + "\n"},
        RefusalCase{"failed_second_signature",
                    {false, false, true},
                    kCardAuthentication,
                    "",
                    {Signed(kSignature1), Answer{Fn::Crypt, PIV_INVALID_KEYREF_OR_ALGORITHM},
                     Answer{Fn::Disconnect, 0}},
                    FirstSignature(kSignature1) +
                        "pivCrypt failed with error PIV_INVALID_KEYREF_OR_ALGORITHM or "
                        "PIV_INVALID_KEY_OR_KEYALG_COMBINATION" +
                        "\n"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

struct UnacceptedPinCase {
    std::string line;
    // Begins with the line feed that ends the prompt line; the message of the refused login
    // follows behind it.
    std::string printed;  // after the prompt
};

void PrintTo(const UnacceptedPinCase& c, std::ostream* os) {
    *os << "line \"" << c.line << "\"";
}

class UnacceptedPinTest : public CalvexTest,
                          public ::testing::WithParamInterface<UnacceptedPinCase> {};

TEST_P(UnacceptedPinTest, NeverReachesTheCard) {
    Input("1\n1\n" + GetParam().line + "\n");
    ExpectPreamble({"Reader"}, 0x31);
    ExpectProbes(true, false, false);
    // Only the disconnect is queued. A login sent to the card would be unexpected, print a library
    // failure and spoil the comparison.
    pivdouble::Expect(Answer{Fn::Disconnect, 0});
    EXPECT_EQ(SignatureScenario(), 0);
    EXPECT_EQ(Output(), PreambleOutput({"Reader"}) +
                            Menu("Select a certificate:", {kPivAuthentication}) + kChoicePrompt +
                            "\n" + kPinPrompt + GetParam().printed +
                            "LogIntoCardApplication: bad parameter.");
}

// An empty line prints nothing of its own, while the sixteen characters are refused with a message
// when they are read. Both end in the same bad-parameter message.
INSTANTIATE_TEST_SUITE_P(Lines, UnacceptedPinTest,
                         ::testing::Values(UnacceptedPinCase{"", "\n"},
                                           UnacceptedPinCase{"1234567890123456",
                                                             "\nucPIN is too small.\n"}));

TEST_F(SignatureTest, FailuresOfTheClosingStepDoNotUndoACompletedScenario) {
    Input("1\n1\n123456\n");
    ExpectPreamble({"Reader"}, 0x31);
    ExpectProbes(true, false, false);
    // The disconnect is expected after the failed logout too, so one failure in closing must not
    // skip the other step.
    pivdouble::Expect({Answer{Fn::Login, 0}, Signed(kSignature1), Signed(kSignature2),
                       Answer{Fn::Logout, PIV_CARD_READER_ERROR},
                       Answer{Fn::Disconnect, PIV_CARD_READER_ERROR}});
    // Still 1: both signatures were made and shown, and what goes wrong while closing is printed
    // but not counted.
    EXPECT_EQ(SignatureScenario(), 1);
    EXPECT_EQ(Output(), PreambleOutput({"Reader"}) +
                            Menu("Select a certificate:", {kPivAuthentication}) + kChoicePrompt +
                            "\n" + kPinPrompt + "\n" + FirstSignature(kSignature1) +
                            SecondSignature(kSignature2) +
                            "pivLogoutOfCardApplication failed with error PIV_CARD_READER_ERROR" +
                            "\n" + "pivDisconnect failed with error PIV_CARD_READER_ERROR" + "\n");
}

TEST_F(SignatureTest, ASignatureLongerThanItsBufferIsShownOnlyAsFarAsTheBufferGoes) {
    Input("1\n1\n");
    ExpectPreamble({"Reader"}, 0x31);
    ExpectProbes(false, false, true);
    // 400 bytes against a buffer of 266: the double writes the first 266 but reports the full 400.
    // Code that trusted the reported length would print past the end of its buffer, so the
    // expected text stops at 266 bytes.
    const std::vector<uint8_t> full = Repeat(0x5A, 400);
    pivdouble::Expect({Answer{Fn::Crypt, 0, 400u, std::nullopt, full},
                       Answer{Fn::Crypt, 0, 400u, std::nullopt, full}, Answer{Fn::Disconnect, 0}});
    EXPECT_EQ(SignatureScenario(), 1);
    EXPECT_EQ(Output(), PreambleOutput({"Reader"}) +
                            Menu("Select a certificate:", {kCardAuthentication}) + kChoicePrompt +
                            "\n" + FirstSignature(Repeat(0x5A, 266)) +
                            SecondSignature(Repeat(0x5A, 266)));
}

/* --- The pieces -------------------------------------------------------- */

TEST_F(SignatureTest, ListCertificatesProbesEachCertificateBySize) {
    ExpectProbes(true, true, false);
    // Filled with -1, which is no table index, so an entry that was never written can be told from
    // one holding 0. The two certificates found give 0 and 1, and the third entry stays -1.
    int32_t list[3] = {-1, -1, -1};
    // Goes in as the room in the list, and comes out as the number of certificates found.
    uint32_t count = 3;
    EXPECT_EQ(ListCertificates(0x31, list, &count), 0u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(list[0], 0);
    EXPECT_EQ(list[1], 1);
    EXPECT_EQ(list[2], -1);

    ASSERT_EQ(pivdouble::Calls().size(), 3u);
    for (size_t j = 0; j < 3; ++j) {
        const Call& call = pivdouble::Calls()[j];
        EXPECT_EQ(call.handle, 0x31u);
        EXPECT_EQ(call.oid, kCertificateOids[j]);
        EXPECT_EQ(call.inputLength, std::strlen(kCertificateOids[j]));
        EXPECT_FALSE(call.bufferGiven);
        // No buffer and a capacity of 0 make the call a question about the size.
        EXPECT_EQ(call.capacity, 0u);
    }
    EXPECT_EQ(Output(), "");
}

TEST_F(SignatureTest, ListCertificatesReportsTheCountItNeeds) {
    ExpectProbes(true, true, true);
    ExpectProbes(false, true, true);
    int32_t list[3] = {-1, -1, -1};
    // Room for two while three are present: the call fails, reports 3, and leaves the list
    // untouched instead of filling it in part.
    uint32_t count = 2;
    EXPECT_EQ(ListCertificates(0x31, list, &count), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(list[0], -1);
    // With a null list the function only counts. It probes the card again and takes the second set
    // of answers, so the count drops to 2.
    EXPECT_EQ(ListCertificates(0x31, nullptr, &count), 0u);
    EXPECT_EQ(count, 2u);
}

TEST_F(SignatureTest, CertificateFunctionsRefuseANullHandle) {
    uint32_t count = 3;
    // Nothing is queued and nothing needs to be: the arguments are refused before any probe. A
    // probe would not change the error code here, but it would have to get past the check first.
    EXPECT_EQ(ListCertificates(0, nullptr, &count), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ListCertificates(1, nullptr, nullptr), ERROR_INVALID_PARAMETER);
    // Returns -1 because 0 is a valid index, the first certificate of the table.
    EXPECT_EQ(GetSelectedCertificate(0), -1);
    EXPECT_EQ(Output(), std::string("ListCertificates: bad parameter.") +
                            "ListCertificates: bad parameter." +
                            "GetSelectedCertificate: bad parameter." + "\n");
}

TEST_F(SignatureTest, SignDataWantsRoomForTheWholeResponse) {
    uint32_t status = 99;
    uint8_t signature[266];
    // One byte short of the 266 a whole response may take. The call is refused before the card is
    // asked, and the length comes back as the room needed.
    uint32_t length = 265;
    EXPECT_EQ(SignData(&status, 0x31, PivDataToSign, 34, 0x9A, signature, &length),
              ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, 266u);
    // 99 is a value the call would not set by itself, so finding it again shows that the status
    // was not touched.
    EXPECT_EQ(status, 99u) << "no library call, no status";
    EXPECT_TRUE(pivdouble::Calls().empty());
}

TEST_F(SignatureTest, SignDataWithoutABufferSignsAndReportsTheLength) {
    pivdouble::Expect(Signed(kSignature1));
    pivdouble::Expect(Answer{Fn::Crypt, PIV_INPUT_BYTES_MALFORMED});
    // Reports four bytes, writes two: the other two are the fill.
    pivdouble::Expect(Answer{Fn::Crypt, 0, 4u, std::nullopt, {0xAB, 0x00}});
    uint32_t status = 99;
    uint32_t length = 266;
    // A null signature buffer does not turn this into a mere size question: the card still signs,
    // and only the length of the result, 6, is handed back.
    EXPECT_EQ(SignData(&status, 0x31, PivDataToSign, 34, 0x9C, nullptr, &length), 0u);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(length, kSignature1.size());

    // More room than needed. The library is still offered 266, as the check on the capacity at the
    // end shows.
    length = 300;
    uint8_t signature[300] = {};
    EXPECT_EQ(SignData(&status, 0x31, PivDataToSign, 34, 0x9C, signature, &length),
              ERROR_PIV_FAILURE);
    // The return value says only that the library failed; its own code is passed on through
    // status.
    EXPECT_EQ(status, PIV_INPUT_BYTES_MALFORMED);

    length = 300;
    EXPECT_EQ(SignData(&status, 0x31, PivDataToSign, 34, 0x9C, signature, &length), 0u);
    EXPECT_EQ(length, 4u);
    // The braces build a vector from the first four bytes. AB and 00 come from the answer, and the
    // two FF were in the buffer before the call.
    EXPECT_EQ(pivdouble::Hex({signature, signature + 4}), "AB00FFFF");

    ASSERT_EQ(pivdouble::Calls().size(), 3u);
    for (const Call& call : pivdouble::Calls()) {
        EXPECT_EQ(call.capacity, 266u);
        EXPECT_EQ(call.keyReference, 0x9Cu);
        // The result buffer reaches the library filled with FF bytes.
        EXPECT_EQ(pivdouble::Hex(call.output), pivdouble::Hex(Repeat(0xFF, 266)));
    }
    EXPECT_EQ(Output(), "");
}

TEST_F(SignatureTest, SignDataPadsOtherDataToTheBlockAndRefusesWhatLeavesNoRoomForPadding) {
    pivdouble::Expect(Signed(kSignature1));
    // 245 bytes is the most that fits: 256 less the three bytes 00 01 and 00 leaves 253, and PKCS
    // #1 v1.5 asks for at least eight bytes of padding.
    const std::vector<uint8_t> data = Repeat(0x11, 245);
    uint32_t status = 0;
    uint32_t length = 266;
    EXPECT_EQ(SignData(&status, 0x31, data.data(), 245, 0x9E, nullptr, &length), 0u);
    // With the longest data, the padding shrinks to exactly eight FF bytes while the template
    // header stays the same, as the block is 256 bytes at any data length.
    EXPECT_EQ(pivdouble::Hex(pivdouble::Calls().at(0).input),
              pivdouble::Hex(
                  Concat({{0x7C, 0x82, 0x01, 0x06, 0x82, 0x00, 0x81, 0x82, 0x01, 0x00, 0x00, 0x01},
                          Repeat(0xFF, 8),
                          {0x00},
                          data})));

    // One byte more would leave seven bytes of padding. The data is refused as a bad parameter,
    // and the single answer queued above shows that no second signature is expected.
    const std::vector<uint8_t> tooLong = Repeat(0x11, 246);
    EXPECT_EQ(SignData(&status, 0x31, tooLong.data(), 246, 0x9E, nullptr, &length),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Output(), "SignData: bad parameter.");
}

TEST_F(SignatureTest, SignDataRefusesMissingArguments) {
    uint32_t status = 0;
    uint32_t length = 266;
    // The four calls each leave out one thing: the status, the handle, the data and the length.
    // The signature buffer is null in all of them and is not an error, since it may be left out.
    EXPECT_EQ(SignData(nullptr, 1, PivDataToSign, 34, 0x9A, nullptr, &length),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(SignData(&status, 0, PivDataToSign, 34, 0x9A, nullptr, &length),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(SignData(&status, 1, nullptr, 34, 0x9A, nullptr, &length), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(SignData(&status, 1, PivDataToSign, 34, 0x9A, nullptr, nullptr),
              ERROR_INVALID_PARAMETER);
    // One message for each refusal, with no line feed between them.
    EXPECT_EQ(Output(), std::string("SignData: bad parameter.") + "SignData: bad parameter." +
                            "SignData: bad parameter." + "SignData: bad parameter.");
}

TEST(PivTablesTest, CertificatesAndTheirKeys) {
    // The expected rows use plain numbers instead of the policy names, so a change to the
    // constants cannot pass unseen together with the table.
    const struct {
        const char* name;
        const char* oid;
        uint8_t key;
        uint32_t policy;
    } expected[] = {
        {kPivAuthentication, kCertificateOids[0], 0x9A, 1},
        {kDigitalSignature, kCertificateOids[1], 0x9C, 2},
        {kCardAuthentication, kCertificateOids[2], 0x9E, 0},
    };
    // The order of the rows counts too: the indices from ListCertificates point into this table,
    // and the other tests queue their probes in the same order.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_STREQ(PivCertificateTable[i].name, expected[i].name);
        EXPECT_STREQ(PivCertificateTable[i].oid, expected[i].oid);
        EXPECT_EQ(PivCertificateTable[i].keyReference, expected[i].key);
        EXPECT_EQ(PivCertificateTable[i].pinPolicy, expected[i].policy);
    }
    EXPECT_EQ(PIN_POLICY_NONE, 0u);
    EXPECT_EQ(PIN_POLICY_ONCE, 1u);
    EXPECT_EQ(PIN_POLICY_ALWAYS, 2u);
    // The first three have the values of the Windows error codes of the same names. Pinning the
    // numbers keeps the values fixed wherever the constants are defined.
    EXPECT_EQ(ERROR_OUTOFMEMORY, 14u);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, 87u);
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, 122u);
    EXPECT_EQ(ERROR_PIV_FAILURE, 16000u);
}

}  // namespace
