/*
 * Exercises the functions that read access rules and those that acquire and release a PIN context,
 * with a programmed BSI library in place of a card. A case sets g_hCard, queues answers or
 * failures for named library functions and calls the function under test. It then compares the
 * returned status, the caller's variables, the printed text and the recorded library calls.
 * Answers have to be queued before the call, since they are taken up while it runs. The
 * parameterised suites run one such body over a table of rules or PINs.
 */
#include <ostream>

#include "test_support.h"

namespace {

using bsidouble::Answer;

const std::string kAid = "A000";
// Counts the NUL: four characters and the terminator.
const uint32_t kAidLength = 5;

// The text GetContainerAcr is expected to print after a successful call, with the three rules in
// this fixed order.
std::string AcrLines(const std::string& tagList, const std::string& value,
                     const std::string& update) {
    return "\nRead tag list ACR\t: " + tagList + "\nRead value ACR\t\t: " + value +
           "\nUpdate value ACR\t: " + update;
}

// The names of the rule types these cases use.
std::string Name(uint32_t ruleType) {
    // Numbers are used here instead of the constants, so the expected names don't depend on the
    // header's values. A 5 falls to the default and gives "UNKNOWN ACR : 5".
    switch (ruleType) {
        case 0:
            return "BSI_ACR_ALWAYS";
        case 1:
            return "BSI_ACR_NEVER";
        case 2:
            return "BSI_ACR_XAUTH";
        case 3:
            return "BSI_ACR_XAUTH_OR_PIN";
        case 6:
            return "BSI_ACR_PIN";
        default:
            return "UNKNOWN ACR : " + std::to_string(ruleType);
    }
}

// One row of the decision table: two rules going in, the status and the chosen rule coming out.
// Rows with result 23 are refusals, and their rule field is not used.
struct AcrCase {
    uint32_t readTagList;
    uint32_t readValue;
    uint32_t result;
    uint32_t rule;  // written on result 0
};

// GoogleTest finds this overload through the namespace of AcrCase, so the two must stay in the
// same namespace.
void PrintTo(const AcrCase& c, std::ostream* os) {
    *os << c.readTagList << "/" << c.readValue;
}

class ContainerAcrDecision : public DormundTest, public ::testing::WithParamInterface<AcrCase> {};

TEST_P(ContainerAcrDecision, DecidesFromTagListAndValueRulesOnly) {
    const AcrCase& c = GetParam();
    g_hCard = kHandle;
    // The rules are placed by index: 2 is the tag list rule, 3 the value rule and 4 the update
    // rule. The others are fixed at values that would forbid access, so a decision that looked at
    // them would fail the accepted rows.
    Queue(
        "gscBsiGcGetContainerProperties",
        {0, {}, {}, 0, {BSI_ACR_NEVER, BSI_ACR_NEVER, c.readTagList, c.readValue, BSI_ACR_XAUTH}});
    // A marker that matches no rule in the table; it must still be there after a refusal.
    uint32_t rule = 0x55;
    EXPECT_EQ(GetContainerAcr(kAid.c_str(), kAidLength, &rule), c.result);
    EXPECT_EQ(rule, c.result == 0 ? c.rule : 0x55u);

    EXPECT_EQ(Output(), AcrLines(Name(c.readTagList), Name(c.readValue), "BSI_ACR_XAUTH"));
    EXPECT_EQ(Calls(), std::vector<std::string>{"gscBsiGcGetContainerProperties(" + kHandleText +
                                                ",\"A000\",5,buf,null,null)"});
}

// With a value rule of ALWAYS, a tag list rule of NEVER or 5 is still accepted, and PIN there
// makes the result PIN. With a value rule of PIN, the tag list rule has to be ALWAYS or PIN. Any
// other value rule in the table is refused with 23.
INSTANTIATE_TEST_SUITE_P(
    Table, ContainerAcrDecision,
    ::testing::Values(AcrCase{BSI_ACR_ALWAYS, BSI_ACR_ALWAYS, 0, BSI_ACR_ALWAYS},
                      AcrCase{BSI_ACR_ALWAYS, BSI_ACR_PIN, 0, BSI_ACR_PIN},
                      AcrCase{BSI_ACR_PIN, BSI_ACR_ALWAYS, 0, BSI_ACR_PIN},
                      AcrCase{BSI_ACR_PIN, BSI_ACR_PIN, 0, BSI_ACR_PIN},
                      AcrCase{BSI_ACR_NEVER, BSI_ACR_ALWAYS, 0, BSI_ACR_ALWAYS},
                      AcrCase{5, BSI_ACR_ALWAYS, 0, BSI_ACR_ALWAYS},
                      AcrCase{BSI_ACR_ALWAYS, BSI_ACR_XAUTH, 23, 0},
                      AcrCase{BSI_ACR_PIN, BSI_ACR_NEVER, 23, 0}, AcrCase{BSI_ACR_PIN, 5, 23, 0},
                      AcrCase{BSI_ACR_NEVER, BSI_ACR_PIN, 23, 0},
                      AcrCase{BSI_ACR_XAUTH_OR_PIN, BSI_ACR_PIN, 23, 0}));

using AccessTest = DormundTest;

// The library's own status comes back unchanged, the caller's rule keeps its marker and no ACR
// lines are printed.
TEST_F(AccessTest, GetContainerAcrReportsAFailedCall) {
    g_hCard = kHandle;
    Fail("gscBsiGcGetContainerProperties", BSI_BAD_AID);
    uint32_t rule = 0x55;
    EXPECT_EQ(GetContainerAcr(kAid.c_str(), kAidLength, &rule), BSI_BAD_AID);
    EXPECT_EQ(rule, 0x55u);
    EXPECT_EQ(Output(), "\nCalling gscBsiGcGetContainerProperties failed" + Diagnosis());
}

TEST_F(AccessTest, GetPkiAcrPassesOnAnyRuleWithTheKeyLength) {
    g_hCard = kHandle;
    // Only the rule at index 2 differs from ALWAYS, so getting NEVER back shows that this entry
    // was the one read. NEVER is no error here: the decision is left to the caller.
    Queue("gscBsiGetCryptoProperties",
          {0, {}, 128u, 0, {BSI_ACR_ALWAYS, BSI_ACR_ALWAYS, BSI_ACR_NEVER, BSI_ACR_ALWAYS}});
    uint32_t rule = 0;
    uint32_t keyLength = 0;
    EXPECT_EQ(GetPkiAcr(kAid.c_str(), kAidLength, &rule, &keyLength), 0u);
    EXPECT_EQ(rule, BSI_ACR_NEVER);
    EXPECT_EQ(keyLength, 128u);
    EXPECT_EQ(Output(),
              "\nGetting ACR for applet\t: A000\nCompute PKI service ACR\t: BSI_ACR_NEVER\n"
              "\nKey Length: \t: 128\n");
    EXPECT_EQ(Calls(), std::vector<std::string>{"gscBsiGetCryptoProperties(" + kHandleText +
                                                ",\"A000\",5,buf,buf)"});
}

TEST_F(AccessTest, GetPkiAcrReportsAFailedCallAndWritesNothing) {
    g_hCard = kHandle;
    // The failing answer still carries a key length and a PIN rule, which the double writes
    // despite the status. The markers below prove that none of it reaches the caller.
    Queue("gscBsiGetCryptoProperties", {BSI_BAD_AID, {}, 256u, 0, {0, 0, BSI_ACR_PIN}});
    uint32_t rule = 0x55;
    uint32_t keyLength = 0x66;
    EXPECT_EQ(GetPkiAcr(kAid.c_str(), kAidLength, &rule, &keyLength), BSI_BAD_AID);
    EXPECT_EQ(rule, 0x55u);
    EXPECT_EQ(keyLength, 0x66u);
    EXPECT_EQ(Output(),
              "\nGetting ACR for applet\t: A000\nCalling gscBsiGetCryptoProperties failed." +
                  Diagnosis());
}

const std::string kPinPrompt = "\n\nEnter PIN (alphanumeric string; ex.: \"6085\"):  : ";

// A typed PIN and the hexadecimal text it must become in the authenticator.
struct PinCase {
    std::string name;
    std::string line;  // UTF-8, without the line feed
    std::string authValue;
};

void PrintTo(const PinCase& c, std::ostream* os) {
    *os << c.name;
}

class PinAuthenticatorFields : public DormundTest, public ::testing::WithParamInterface<PinCase> {};

TEST_P(PinAuthenticatorFields, CarryThePinAsUpperCaseHex) {
    const PinCase& c = GetParam();
    g_hCard = kHandle;
    // The line feed ends the typed line and must not turn up in the authentication value.
    Input(c.line + "\n");
    EXPECT_EQ(AcquirePinContext(kAid.c_str(), kAidLength), 0u);
    EXPECT_EQ(Output(), kPinPrompt);
    // The authenticator is recorded as access method, key reference, value and length, and the
    // length counts the NUL: "1234" gives {6,1,"31323334",9}.
    EXPECT_EQ(Calls(), std::vector<std::string>{"gscBsiUtilAcquireContext(" + kHandleText +
                                                ",\"A000\",5,{6,1,\"" + c.authValue + "\"," +
                                                std::to_string(c.authValue.size() + 1) + "},1)"});
}

std::string Repeat(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
}

// The value holds two digits for each Latin-1 character, so the two UTF-8 bytes of U+00E9 become
// the single E9. One character outside Latin-1 empties the whole value, including the digits
// before it. The longest PIN, 127 characters, gives 254 digits and a recorded length of 255.
INSTANTIATE_TEST_SUITE_P(
    Pins, PinAuthenticatorFields,
    ::testing::Values(PinCase{"Digits", "1234", "31323334"}, PinCase{"Letters", "aZ", "615A"},
                      PinCase{"Empty", "", ""},
                      PinCase{"Latin1Character", "\xC3\xA9", "E9"},   // U+00E9
                      PinCase{"BeyondLatin1", "12\xE2\x82\xAC", ""},  // U+20AC: nothing converts
                      PinCase{"Longest", std::string(127, 'z'), Repeat("7A", 127)}),
    [](const ::testing::TestParamInfo<PinCase>& info) { return info.param.name; });

// One character more than the longest accepted row. The refusal comes after the prompt, and no
// library call is made.
TEST_F(AccessTest, APinOfMoreThan127BytesIsRefusedBeforeTheLibrary) {
    g_hCard = kHandle;
    Input(std::string(128, '1') + "\n");
    EXPECT_EQ(AcquirePinContext(kAid.c_str(), kAidLength), 23u);
    EXPECT_EQ(Output(), kPinPrompt + "\nPIN too long: at most 127 characters.");
    EXPECT_TRUE(Calls().empty());
}

TEST_F(AccessTest, AcquirePinContextReportsAFailedCall) {
    g_hCard = kHandle;
    Input("9999\n");
    Fail("gscBsiUtilAcquireContext", BSI_BAD_AUTH);
    EXPECT_EQ(AcquirePinContext(kAid.c_str(), kAidLength), BSI_BAD_AUTH);
    // No status name here, and never the PIN.
    EXPECT_EQ(Output(), kPinPrompt + "\nCalling gscBsiUtilAcquireContext failed." + Diagnosis());
}

// The output holds no prompt, which pins the order: memory is obtained before the user is asked
// for the PIN.
TEST_F(AccessTest, AcquirePinContextWithoutMemoryAsksForNothing) {
    g_hCard = kHandle;
    FailNthAllocation(1);
    EXPECT_EQ(AcquirePinContext(kAid.c_str(), kAidLength), 23u);
    EXPECT_EQ(Output(), "\nOut of memory...");
    EXPECT_TRUE(Calls().empty());
}

// Both calls print their status name, and only the failing one adds the message and diagnosis.
// That is why a single error text call follows the two releases.
TEST_F(AccessTest, ReleasePinContextAlwaysShowsTheStatus) {
    g_hCard = kHandle;
    EXPECT_EQ(ReleasePinContext(kAid.c_str(), kAidLength), 0u);
    Fail("gscBsiUtilReleaseContext", BSI_CARD_REMOVED);
    EXPECT_EQ(ReleasePinContext(kAid.c_str(), kAidLength), BSI_CARD_REMOVED);
    EXPECT_EQ(Output(),
              " ... BSI_OK \n ... BSI_CARD_REMOVED \n\nCalling gscBsiUtilReleaseContext failed." +
                  Diagnosis());
    EXPECT_EQ(Calls(),
              (std::vector<std::string>{"gscBsiUtilReleaseContext(" + kHandleText + ",\"A000\",5)",
                                        "gscBsiUtilReleaseContext(" + kHandleText + ",\"A000\",5)",
                                        ErrorTextCall()}));
}

}  // namespace
