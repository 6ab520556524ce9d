/*
 * Tests the signing scenario and ComputeSignature against the scripted library double, comparing
 * console text and library calls. The scenario connects, reads the container's rule and key
 * length, opens a PIN context if the rule asks for it, has a padded digest block signed, then
 * releases and disconnects. Tests script the answers and typed lines before running it. The last
 * group calls ComputeSignature directly, with the card handle set by hand, to reach its limits on
 * key length, memory and result size.
 */
#include "test_support.h"

namespace {

using bsidouble::Answer;

const std::string kPkiAid = "A0000000790300";
// The lower case "a" must reappear unchanged in the context calls, so the typed AID is passed on
// as entered. The final 1 tells it apart from the PKI container's AID.
const std::string kPinAid = "a0000000790301";
const std::string kDigestHex = "818C6E601A24F72750DA0F6C9B8EBE28";

const std::string kStart = "\nStarting Sign Data Scenario\n";
const std::string kFinish = "\n\nFinished Sign Data Scenario\n";
const std::string kPkiPrompt =
    "\n\nEnter PKI Container AID (hexadecimal string; ex.: \"A0000000790300\") : ";
const std::string kPinAidPrompt =
    "\n\nEnter PIN Container AID (hexadecimal string; ex.: \"A0000000790300\") : ";
const std::string kPinPrompt = "\n\nEnter PIN (alphanumeric string; ex.: \"6085\"):  : ";

std::string Repeat(const std::string& text, size_t times) {
    std::string all;
    for (size_t i = 0; i < times; ++i) all += text;
    return all;
}

// The block for a key of k bytes, as hexadecimal text.
std::string BlockHex(size_t k) {
    // The block holds 2 leading bytes, k - 18 bytes of FF and the 16 digest bytes, k in all. For k
    // = 128 that is 4 + 220 + 32 = 256 digits. k must be at least 18, or the unsigned subtraction
    // wraps to a huge count.
    return "0001" + Repeat("FF", k - 18) + kDigestHex;
}

std::string RuleLines(const std::string& rule, uint32_t keyLength) {
    return "\nGetting ACR for applet\t: " + kPkiAid + "\nCompute PKI service ACR\t: " + rule +
           "\n\nKey Length: \t: " + std::to_string(keyLength) + "\n";
}

std::string CryptoCall() {
    return "gscBsiGetCryptoProperties(" + kHandleText + ",\"" + kPkiAid + "\",15,buf,buf)";
}

std::string ComputeCall(size_t k) {
    // Both lengths count the hexadecimal digits plus the NUL: 2 * 128 + 1 = 257 for a 128 byte
    // key.
    return "gscBsiPkiCompute(" + kHandleText + ",\"" + kPkiAid + "\",15,0xA3,\"" + BlockHex(k) +
           "\"," + std::to_string(2 * k + 1) + ",buf," + std::to_string(2 * k + 1) + ")";
}

std::string AcquireCall() {
    return "gscBsiUtilAcquireContext(" + kHandleText + ",\"" + kPinAid +
           "\",15,{6,1,\"31323334\",9},1)";
}

std::string ReleaseCall() {
    return "gscBsiUtilReleaseContext(" + kHandleText + ",\"" + kPinAid + "\",15)";
}

class SignDataScenarioTest : public DormundTest {
  protected:
    // The card's answer to the crypto properties call.
    static void Rule(uint32_t rule, uint32_t keyLength) {
        // The key length travels in the answer's length member, and the rule that decides about
        // signing is the third entry of the list.
        Queue("gscBsiGetCryptoProperties", {0, {}, keyLength, 0, {0, 0, rule}});
    }
    void FreeInput() { Input("1\n" + kPkiAid + "\n"); }
    void PinInput() { Input("1\n" + kPkiAid + "\n" + kPinAid + "\n1234\n"); }
};

TEST_F(SignDataScenarioTest, RuleAlwaysSignsAtOnceWith128ByteKey) {
    // 128 times two digits gives 256 characters; with the NUL the scenario reports 257 and
    // converts that back to 128 bytes.
    const std::string signature = Repeat("5A", 128);
    OneReader();
    Rule(BSI_ACR_ALWAYS, 128);
    Queue("gscBsiPkiCompute", {0, signature});
    FreeInput();

    SignDataScenario();

    // 256 digits beginning 0001FFFF and ending with the digest.
    ASSERT_EQ(BlockHex(128).size(), 256u);
    EXPECT_EQ(Output(), kStart + ConnectedText() + kPkiPrompt + RuleLines("BSI_ACR_ALWAYS", 128) +
                            "Unsigned data (hexadecimal): " + BlockHex(128) + "\n" +
                            "Signed data len: 257 (i.e. 128 bytes)\n" +
                            "Signed data (hexadecimal): " + signature + kFinish);
    EXPECT_EQ(Calls(), Join(ConnectCalls(), {CryptoCall(), ComputeCall(128), DisconnectCall()}));
    // The handle must be dropped at the end, so that nothing later uses a closed connection.
    EXPECT_EQ(g_hCard, BSI_NO_HANDLE);
}

TEST_F(SignDataScenarioTest, RulePinOpensAndReleasesAContextOnThePinContainer) {
    OneReader();
    Rule(BSI_ACR_PIN, 18);
    // The answer is far shorter than the key, which shows that the printed size follows the
    // result: 4 digits and the NUL make 5, or 2 bytes.
    Queue("gscBsiPkiCompute", {0, "ABCD"});
    PinInput();

    SignDataScenario();

    // Key length 18: 00 01 then the digest, no FF byte. The signature line
    // has no line end: the release's status follows on it.
    EXPECT_EQ(BlockHex(18), "0001" + kDigestHex);
    EXPECT_EQ(Output(), kStart + ConnectedText() + kPkiPrompt + RuleLines("BSI_ACR_PIN", 18) +
                            kPinAidPrompt + kPinPrompt + "Unsigned data (hexadecimal): " +
                            BlockHex(18) + "\n" + "Signed data len: 5 (i.e. 2 bytes)\n" +
                            "Signed data (hexadecimal): ABCD ... BSI_OK \n" + kFinish);
    EXPECT_EQ(Calls(), Join(ConnectCalls(), {CryptoCall(), AcquireCall(), ComputeCall(18),
                                             ReleaseCall(), DisconnectCall()}));
}

// Once the context is open, a failed signature does not skip the release. The error text is
// fetched first, then the release prints its own status.
TEST_F(SignDataScenarioTest, AFailedSignatureIsStillFollowedByTheRelease) {
    OneReader();
    Rule(BSI_ACR_PIN, 18);
    Fail("gscBsiPkiCompute", BSI_ACCESS_DENIED);
    PinInput();

    SignDataScenario();

    EXPECT_EQ(Output(), kStart + ConnectedText() + kPkiPrompt + RuleLines("BSI_ACR_PIN", 18) +
                            kPinAidPrompt + kPinPrompt + "Unsigned data (hexadecimal): " +
                            BlockHex(18) + "\n\nCalling gscBsiPkiCompute failed." + Diagnosis() +
                            " ... BSI_OK \n" + kFinish);
    EXPECT_EQ(Calls(), Join(ConnectCalls(), {CryptoCall(), AcquireCall(), ComputeCall(18),
                                             ErrorTextCall(), ReleaseCall(), DisconnectCall()}));
}

// Without a context the signing call is not made, and there is nothing to release; only the error
// lookup and the disconnection remain.
TEST_F(SignDataScenarioTest, AFailedPinContextMeansNoSignatureAndNoRelease) {
    OneReader();
    Rule(BSI_ACR_PIN, 128);
    Fail("gscBsiUtilAcquireContext", BSI_PIN_BLOCKED);
    PinInput();

    SignDataScenario();

    EXPECT_EQ(Output(), kStart + ConnectedText() + kPkiPrompt + RuleLines("BSI_ACR_PIN", 128) +
                            kPinAidPrompt + kPinPrompt +
                            "\nCalling gscBsiUtilAcquireContext failed." + Diagnosis() + kFinish);
    EXPECT_EQ(Calls(), Join(ConnectCalls(),
                            {CryptoCall(), AcquireCall(), ErrorTextCall(), DisconnectCall()}));
}

// The key length is still printed, because rule and length come from the same answer. The refusal
// comes before any PIN prompt, so the short input is enough.
TEST_F(SignDataScenarioTest, OtherRulesAreNotSupported) {
    OneReader();
    Rule(BSI_ACR_XAUTH, 128);
    FreeInput();

    SignDataScenario();

    EXPECT_EQ(Output(), kStart + ConnectedText() + kPkiPrompt + RuleLines("BSI_ACR_XAUTH", 128) +
                            "The Sample only supports BSI_ACR_ALWAYS or BSI_ACR_PIN ACRs\n" +
                            kFinish);
    EXPECT_EQ(Calls(), Join(ConnectCalls(), {CryptoCall(), DisconnectCall()}));
}

TEST_F(SignDataScenarioTest, AFailedRuleReadGoesToTheClosingStep) {
    OneReader();
    Fail("gscBsiGetCryptoProperties", BSI_BAD_AID);
    FreeInput();

    SignDataScenario();

    // RuleLines() does not fit here: the applet line is printed before the call, while the rule
    // and key length need its answer.
    EXPECT_EQ(Output(), kStart + ConnectedText() + kPkiPrompt +
                            "\nGetting ACR for applet\t: " + kPkiAid +
                            "\nCalling gscBsiGetCryptoProperties failed." + Diagnosis() + kFinish);
    EXPECT_EQ(Calls(), Join(ConnectCalls(), {CryptoCall(), ErrorTextCall(), DisconnectCall()}));
}

TEST_F(SignDataScenarioTest, WithoutAConnectionOnlyTheFinishingMessageFollows) {
    // Two NUL bytes form a reader list without names. They are built by count, since a literal
    // would end at its first NUL. No reader means no connection, so no input is scripted and no
    // disconnection is expected.
    Queue("gscBsiUtilGetReaderList", {0, std::string(2, '\0')});
    SignDataScenario();
    EXPECT_EQ(Output(),
              kStart + "\nNo available readers.... Card Connection handle : -1\n" + kFinish);
    EXPECT_EQ(Calls(), std::vector<std::string>{"gscBsiUtilGetReaderList(null,0)"});
}

TEST_F(SignDataScenarioTest, AFailedDisconnectionStillDropsTheHandle) {
    OneReader();
    // An unsupported rule is the shortest way to the disconnection, whose failure is the point
    // here. The handle is dropped all the same.
    Rule(BSI_ACR_NEVER, 128);
    Fail("gscBsiUtilDisconnect", BSI_CARD_REMOVED);
    FreeInput();

    SignDataScenario();

    EXPECT_EQ(g_hCard, BSI_NO_HANDLE);
    EXPECT_EQ(Output(), kStart + ConnectedText() + kPkiPrompt + RuleLines("BSI_ACR_NEVER", 128) +
                            "The Sample only supports BSI_ACR_ALWAYS or BSI_ACR_PIN ACRs\n" +
                            "\nCalling gscBsiUtilDisconnect failed." + Diagnosis() + kFinish);
    EXPECT_EQ(Calls(), Join(ConnectCalls(), {CryptoCall(), DisconnectCall(), ErrorTextCall()}));
}

using ComputeSignatureTest = DormundTest;

TEST_F(ComputeSignatureTest, KeyLengthsOutsideTheBlockRangeAreRefusedUpFront) {
    g_hCard = kHandle;
    // Values just outside the accepted range of 18 to 2048, plus the two extremes. The largest
    // prints as -1 because the message uses a signed format. The refusal comes before any library
    // call.
    for (uint32_t keyLength : {0u, 17u, 2049u, 0xFFFFFFFFu}) {
        EXPECT_EQ(ComputeSignature("A0", 3, keyLength), 23u);
    }
    EXPECT_EQ(Output(),
              "Unsupported key length: 0 bytes.\nUnsupported key length: 17 bytes.\n"
              "Unsupported key length: 2049 bytes.\nUnsupported key length: -1 bytes.\n");
    EXPECT_TRUE(Calls().empty());
}

TEST_F(ComputeSignatureTest, TheLargestKeyLengthIsSigned) {
    g_hCard = kHandle;
    // The upper limit itself is accepted: 2048 bytes give 4096 digits, so both lengths are 4097.
    // The AID length 3 is two digits and the NUL.
    EXPECT_EQ(ComputeSignature("A0", 3, 2048), 0u);
    EXPECT_EQ(Calls(),
              std::vector<std::string>{"gscBsiPkiCompute(" + kHandleText + ",\"A0\",3,0xA3,\"" +
                                       BlockHex(2048) + "\",4097,buf,4097)"});
}

TEST_F(ComputeSignatureTest, EachFailedAllocationIsReportedAndNothingIsSent) {
    g_hCard = kHandle;
    // Each round lets a different one of the three allocations fail. The output holds nothing but
    // the message, so the block is neither printed nor sent until all three have succeeded.
    for (int failing = 1; failing <= 3; ++failing) {
        FailNthAllocation(failing);
        EXPECT_EQ(ComputeSignature("A0", 3, 128), 23u);
    }
    EXPECT_EQ(Output(), Repeat("Failed to allocate memory.\n", 3));
    EXPECT_TRUE(Calls().empty());
}

TEST_F(ComputeSignatureTest, AResultLengthBeyondTheBufferIsCut) {
    g_hCard = kHandle;
    // For an 18 byte key the result buffer holds 2 * 18 + 1 = 37 characters. The reported 1000 is
    // cut to 37, which leaves 36 digits to print out of the 100 supplied.
    Queue("gscBsiPkiCompute", {0, std::string(100, 'C'), 1000u});
    EXPECT_EQ(ComputeSignature("A0", 3, 18), 0u);
    EXPECT_EQ(Output(), "Unsigned data (hexadecimal): " + BlockHex(18) +
                            "\nSigned data len: 37 (i.e. 18 bytes)\nSigned data (hexadecimal): " +
                            std::string(36, 'C'));
}

}  // namespace
