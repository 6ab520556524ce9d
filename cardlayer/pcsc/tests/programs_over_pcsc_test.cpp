// Both programs, driven through their menus like a user, on the demo card
// in "Virtual PCD 00 00": card library, PC/SC driver, pcscd, vpcd driver,
// cardmw-vpcd and the virtual card, the whole way. Signatures are checked
// against the card's certificates. The programs are the Linux build's, or
// the Windows build's under Wine (programs_under_test.h).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "pcsc/pcsc_driver.h"
#include "programs_under_test.h"
#include "vpcd_fixture.h"

namespace cardmw::testing {
namespace {

const std::vector<std::string>& kCalvex = programsUnderTest().calvex;
const std::vector<std::string>& kDormund = programsUnderTest().dormund;
const std::filesystem::path kFixtures = CARDMW_DEMO_FIXTURES;
const std::string kDemoPin = "123456";

// The programs see the PC/SC readers only, whatever the machine has set.
const Settings kPcscOnly = pcscOnly();

// What the card layer says of a card pulled out, through PC/SC.
const std::string kRemoved = "the card was removed from the reader";

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The number a menu gives the entry: the last match of the pattern's group.
std::string menuNumber(const std::string& output, const std::string& pattern) {
    const std::regex entry(pattern);
    std::string number;
    for (auto match = std::sregex_iterator(output.begin(), output.end(), entry);
         match != std::sregex_iterator(); ++match) {
        number = (*match)[1];
    }
    return number;
}

std::string escaped(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// Hexadecimal text ("AB CD " or "ABCD") to bytes.
std::string hexBytes(const std::string& text) {
    std::string bytes;
    std::string digits;
    for (const char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            digits += c;
        }
    }
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

// Every run of hexadecimal bytes that follows the label.
std::vector<std::string> hexAfter(const std::string& output, const std::string& label) {
    std::vector<std::string> found;
    for (std::size_t at = output.find(label); at != std::string::npos;
         at = output.find(label, at + 1)) {
        std::size_t end = at + label.size();
        while (end < output.size() &&
               (std::isxdigit(static_cast<unsigned char>(output[end])) || output[end] == ' ')) {
            ++end;
        }
        found.push_back(hexBytes(output.substr(at + label.size(), end - at - label.size())));
    }
    return found;
}

// The certificate's public key applied to the signature: the block the
// card's private key was given, or empty.
std::string recoverBlock(const std::string& certificateFile, const std::string& signature) {
    const std::string der = readFile(kFixtures / certificateFile);
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    EVP_PKEY* key = certificate != nullptr ? X509_get_pubkey(certificate) : nullptr;
    EVP_PKEY_CTX* context = key != nullptr ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    std::string block(512, '\0');
    std::size_t length = block.size();
    const bool ok =
        context != nullptr && EVP_PKEY_verify_recover_init(context) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(context, RSA_NO_PADDING) == 1 &&
        EVP_PKEY_verify_recover(context, reinterpret_cast<unsigned char*>(block.data()), &length,
                                reinterpret_cast<const unsigned char*>(signature.data()),
                                signature.size()) == 1;
    EVP_PKEY_CTX_free(context);
    EVP_PKEY_free(key);
    X509_free(certificate);
    block.resize(ok ? length : 0);
    return block;
}

// The PKCS #1 v1.5 block of calvex's fixed MD5 DigestInfo, 2048 bits.
std::string calvexBlock() {
    const std::string digestInfo =
        hexBytes("3020300C06082A864886F70D020505000410818C6E601A24F72750DA0F6C9B8EBE28");
    return std::string("\x00\x01", 2) + std::string(256 - 3 - digestInfo.size(), '\xFF') +
           std::string(1, '\0') + digestInfo;
}

class ProgramsOverPcsc : public VpcdTest {
  protected:
    void SetUp() override {
        VpcdTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        for (const auto& program : {kCalvex, kDormund}) {
            ASSERT_TRUE(std::filesystem::exists(program.back())) << program.back();
        }
    }

    // Waits for the prompt and answers it.
    static void answer(ChildProcess& program, const std::string& prompt, const std::string& line) {
        ASSERT_TRUE(program.waitFor(prompt)) << "no prompt \"" << prompt << "\" in:\n"
                                             << program.output();
        program.write(line + "\n");
    }
    // Waits for the prompt, then picks the menu entry that the pattern's
    // group numbers.
    static void choose(ChildProcess& program, const std::string& prompt,
                       const std::string& pattern) {
        ASSERT_TRUE(program.waitFor(prompt)) << "no prompt \"" << prompt << "\" in:\n"
                                             << program.output();
        const std::string number = menuNumber(program.output(), pattern);
        ASSERT_FALSE(number.empty()) << "no menu entry " << pattern << " in:\n" << program.output();
        program.write(number + "\n");
    }
    static void quit(ChildProcess& program, const std::string& prompt) {
        answer(program, prompt, "q");
        EXPECT_EQ(program.wait(20s), 0) << program.output();
    }

    // A fresh trace file, and the settings that write the trace there.
    static std::filesystem::path tracePath(const std::string& stem) {
        return std::filesystem::temp_directory_path() /
               ("cardmw-" + stem + "-" + std::to_string(getpid()) + ".trace");
    }
    static Settings withTrace(const std::filesystem::path& trace) {
        std::filesystem::remove(trace);
        Settings settings = kPcscOnly;
        settings["CARDMW_TRACE"] = trace.string();
        return settings;
    }

    // calvex's menus: "\n\t- %u. %S".
    static std::string calvexEntry(const std::string& name) {
        return "\\t- (\\d+)\\. " + escaped(name) + "\\n";
    }
    // dormund's reader menu: "\n\t %d: %s|".
    static std::string dormundReader(const std::string& name) {
        return "\\t (\\d+): " + escaped(name) + "\\|";
    }
};

constexpr const char* kCalvexPrompt = "Enter your choice: ";
constexpr const char* kCalvexPin = "Enter your PIN: ";
constexpr const char* kDormundPrompt = "Enter your choice  : ";
constexpr const char* kDormundReader = "Enter Reader choice : ";
constexpr const char* kDormundPin = "Enter PIN (alphanumeric string; ex.: \"6085\"):  : ";
const std::string kPkiAidPrompt =
    "Enter PKI Container AID (hexadecimal string; ex.: \"A0000000790300\") : ";
const std::string kPinAidPrompt =
    "Enter PIN Container AID (hexadecimal string; ex.: \"A0000000790300\") : ";
const std::string kGenericAidPrompt =
    "Enter Generic Container AID (hexadecimal string; ex.: \"A0000000790300\") : ";

TEST_F(ProgramsOverPcsc, CalvexSignsWithEachKeyAsItsPinPolicySays) {
    struct Case {
        const char* certificate;
        const char* fixture;
        int pinPrompts;
    };
    ChildProcess calvex(kCalvex, kPcscOnly);
    for (const Case c : {Case{"X.509 Certificate for PIV Authentication", "cert-9A.der", 1},
                         Case{"X.509 Certificate for Digital Signature", "cert-9C.der", 2},
                         Case{"X.509 Certificate for Card Authentication", "cert-9E.der", 0}}) {
        SCOPED_TRACE(c.certificate);
        answer(calvex, kCalvexPrompt, "1");
        choose(calvex, kCalvexPrompt, calvexEntry(kServedReader));
        choose(calvex, kCalvexPrompt, calvexEntry(c.certificate));
        for (int i = 0; i < c.pinPrompts; ++i) {
            answer(calvex, kCalvexPin, kDemoPin);
        }
        ASSERT_TRUE(calvex.waitFor("PIV signature scenario completed.")) << calvex.output();
        const std::size_t start = calvex.output().rfind("Starting PIV signature scenario...");
        const std::vector<std::string> signatures =
            hexAfter(calvex.output().substr(start), "Signature:\n");
        ASSERT_EQ(signatures.size(), 2u) << calvex.output();
        for (const std::string& answer : signatures) {
            // The card's response template as it stands: the signature is
            // its last 256 bytes.
            ASSERT_GE(answer.size(), 256u);
            EXPECT_EQ(recoverBlock(c.fixture, answer.substr(answer.size() - 256)), calvexBlock());
        }
    }
    quit(calvex, kCalvexPrompt);
    EXPECT_EQ(calvex.output().find("failed with error"), std::string::npos) << calvex.output();
}

TEST_F(ProgramsOverPcsc, CalvexReadsAPinProtectedObject) {
    ChildProcess calvex(kCalvex, kPcscOnly);
    answer(calvex, kCalvexPrompt, "2");
    choose(calvex, kCalvexPrompt, calvexEntry(kServedReader));
    choose(calvex, kCalvexPrompt, calvexEntry("Printed Information"));
    answer(calvex, kCalvexPin, kDemoPin);
    ASSERT_TRUE(calvex.waitFor("PIV objects read scenario completed.")) << calvex.output();
    const std::vector<std::string> objects = hexAfter(calvex.output(), "Object data:\n");
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0], demoObjectContents(0x09, true));
    quit(calvex, kCalvexPrompt);
}

// Every command costs milliseconds on a real card: the signature and the
// objects read cost their floor through PC/SC as on the built-in card.
// Counted from calvex's own APDU trace, one "> " line per command.
TEST_F(ProgramsOverPcsc, CalvexSendsTheFewestCommands) {
    const std::filesystem::path trace = tracePath("floor");
    const Settings settings = withTrace(trace);
    const auto commands = [&trace] {
        std::ifstream in(trace);
        std::size_t count = 0;
        for (std::string line; std::getline(in, line);) {
            count += line.rfind("> ", 0) == 0;
        }
        return count;
    };
    struct Case {
        const char* name;
        const char* menu;
        const char* entry;
        int pinPrompts;
        const char* completed;
        std::size_t floor;
    } cases[] = {
        // SELECT, 3 GET DATA, VERIFY, 2 x (2 chained GENERAL AUTHENTICATE
        // and a GET RESPONSE), logout.
        {"signature with 9A", "1", "X.509 Certificate for PIV Authentication", 1,
         "PIV signature scenario completed.", 12},
        // SELECT and 33 GET DATA: the Card Capability Container comes whole
        // with its probe.
        {"CCC read", "2", "Card Capability Container", 0, "PIV objects read scenario completed.",
         34},
        // An object longer than one answer: one GET DATA more for the read,
        // and a GET RESPONSE for each further 256 bytes of the 1,691.
        {"CHUID read", "2", "Card Holder Unique Identifier", 0,
         "PIV objects read scenario completed.", 41},
    };
    ChildProcess calvex(kCalvex, settings);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = commands();
        answer(calvex, kCalvexPrompt, c.menu);
        choose(calvex, kCalvexPrompt, calvexEntry(kServedReader));
        choose(calvex, kCalvexPrompt, calvexEntry(c.entry));
        for (int i = 0; i < c.pinPrompts; ++i) {
            answer(calvex, kCalvexPin, kDemoPin);
        }
        // The scenario has logged out and disconnected when it says so.
        ASSERT_TRUE(calvex.waitFor(c.completed)) << calvex.output();
        EXPECT_EQ(commands() - before, c.floor);
    }
    quit(calvex, kCalvexPrompt);
    std::filesystem::remove(trace);
}

TEST_F(ProgramsOverPcsc, DormundRunsItsThreeScenarios) {
    ChildProcess dormund(kDormund, kPcscOnly);

    // Data signature with the PIV Authentication key (container 0101),
    // the PIN through the access-control applet.
    answer(dormund, kDormundPrompt, "1");
    choose(dormund, kDormundReader, dormundReader(kServedReader));
    answer(dormund, kPkiAidPrompt, "A0000001160101");
    answer(dormund, kPinAidPrompt, "A0000000790300");
    answer(dormund, kDormundPin, kDemoPin);
    ASSERT_TRUE(dormund.waitFor("\n\nFinished Sign Data Scenario\n")) << dormund.output();
    const std::vector<std::string> unsignedData =
        hexAfter(dormund.output(), "Unsigned data (hexadecimal): ");
    const std::vector<std::string> signedData =
        hexAfter(dormund.output(), "Signed data (hexadecimal): ");
    ASSERT_EQ(unsignedData.size(), 1u) << dormund.output();
    ASSERT_EQ(signedData.size(), 1u) << dormund.output();
    EXPECT_EQ(unsignedData[0].size(), 256u);
    EXPECT_EQ(recoverBlock("cert-9A.der", signedData[0]), unsignedData[0]);

    // Data items read: the CHUID container needs no PIN.
    answer(dormund, kDormundPrompt, "2");
    choose(dormund, kDormundReader, dormundReader(kServedReader));
    answer(dormund, kGenericAidPrompt, "A0000001163000");
    ASSERT_TRUE(dormund.waitFor("\n\nFinished Read Data Scenario\n")) << dormund.output();
    EXPECT_NE(dormund.output().find("1, reading data for tag 30:\n"), std::string::npos)
        << dormund.output();

    // APDU sending: SELECT of the access-control applet and its PIN status
    // query; only the SELECT's answer is fixed.
    answer(dormund, kDormundPrompt, "3");
    choose(dormund, kDormundReader, dormundReader(kServedReader));
    answer(dormund, kPinAidPrompt, "A0000000790300");
    ASSERT_TRUE(dormund.waitFor("\n\nFinished Send APDU Scenario\n")) << dormund.output();
    EXPECT_NE(dormund.output().find("Sending Select Applet APDU: 00A4040007A0000000790300\n"),
              std::string::npos);
    EXPECT_NE(dormund.output().find("\tResponse : 9000\n"), std::string::npos) << dormund.output();
    EXPECT_NE(dormund.output().find("\nSending IsPinVerified APDU: 8020000000\n"),
              std::string::npos);

    EXPECT_EQ(dormund.output().find("failed"), std::string::npos) << dormund.output();
    EXPECT_EQ(dormund.output().find("Error"), std::string::npos) << dormund.output();
    quit(dormund, kDormundPrompt);
}

// The card pulled out while the program waits for the PIN, and the PIN
// sent before pcscd has noticed: the library reports a removed card in the
// program's words and in the trace, the program goes back to its menu and
// quits normally.
TEST_F(ProgramsOverPcsc, CalvexSurvivesTheCardVanishingMidScenario) {
    const std::filesystem::path trace = tracePath("vanishing");
    ChildProcess calvex(kCalvex, withTrace(trace));
    answer(calvex, kCalvexPrompt, "1");
    choose(calvex, kCalvexPrompt, calvexEntry(kServedReader));
    choose(calvex, kCalvexPrompt, calvexEntry("X.509 Certificate for PIV Authentication"));
    ASSERT_TRUE(calvex.waitFor(kCalvexPin));
    card_->pull();
    calvex.write(kDemoPin + "\n");
    ASSERT_TRUE(
        calvex.waitFor("pivLogIntoCardApplication failed with error PIV_CARD_READER_ERROR\n"))
        << calvex.output();
    ASSERT_TRUE(calvex.waitFor("PIV signature scenario aborted!")) << calvex.output();
    quit(calvex, kCalvexPrompt);
    EXPECT_NE(readFile(trace).find("# pivLogIntoCardApplication: VERIFY failed: " + kRemoved +
                                   " (SCardTransmit: "),
              std::string::npos)
        << readFile(trace);
    std::filesystem::remove(trace);
}

TEST_F(ProgramsOverPcsc, DormundSurvivesTheCardVanishingMidScenario) {
    const std::filesystem::path trace = tracePath("vanishing");
    ChildProcess dormund(kDormund, withTrace(trace));
    answer(dormund, kDormundPrompt, "1");
    choose(dormund, kDormundReader, dormundReader(kServedReader));
    answer(dormund, kPkiAidPrompt, "A0000001160101");
    answer(dormund, kPinAidPrompt, "A0000000790300");
    ASSERT_TRUE(dormund.waitFor(kDormundPin));
    card_->pull();
    dormund.write(kDemoPin + "\n");
    const std::string failure =
        "gscBsiUtilAcquireContext: VERIFY failed: " + kRemoved + " (SCardTransmit: ";
    ASSERT_TRUE(
        dormund.waitFor("\nCalling gscBsiUtilAcquireContext failed.\n"
                        "Last BSI return code diagnosis: |" +
                        failure))
        << dormund.output();
    ASSERT_TRUE(dormund.waitFor("\n\nFinished Sign Data Scenario\n")) << dormund.output();
    quit(dormund, kDormundPrompt);
    EXPECT_NE(readFile(trace).find("# " + failure), std::string::npos) << readFile(trace);
    std::filesystem::remove(trace);
}

// The card leaves the reader in the middle of a call's command (the bridge
// stops answering, as a card pulled out at that moment): a PIV login, a PIN
// context, a pass-through inside a transaction. Each ends its scenario with
// the library's report of a removed card, and the trace tells the same.
TEST_F(ProgramsOverPcsc, ACardPulledOutInTheMiddleOfACallEndsTheScenario) {
    struct Case {
        const char* name;
        const std::vector<std::string>& program;
        const char* input;
        const char* pullOn;  // the command the card leaves in the middle of
        std::vector<std::string> said;
        std::string traced;
    };
    const Case cases[] = {
        {"PIV login",
         kCalvex,
         "1\n1\n1\n123456\nq\n",
         "00200080",
         {"pivLogIntoCardApplication failed with error PIV_CARD_READER_ERROR\n",
          "PIV signature scenario aborted!"},
         "# pivLogIntoCardApplication: VERIFY failed: " + kRemoved + " (SCardTransmit: "},
        {"BSI PIN context",
         kDormund,
         "1\n1\nA0000001160101\nA0000000790300\n123456\nq\n",
         "00200080",
         {"\nCalling gscBsiUtilAcquireContext failed.\nLast BSI return code diagnosis: "
          "|gscBsiUtilAcquireContext: VERIFY failed: " +
              kRemoved + " (SCardTransmit: ",
          "\n\nFinished Sign Data Scenario\n"},
         "# gscBsiUtilAcquireContext: VERIFY failed: " + kRemoved + " (SCardTransmit: "},
        {"BSI pass-through inside a transaction",
         kDormund,
         "3\n1\nA0000000790300\nq\n",
         "00A4040007A0000000790300",
         {"Calling gscBsiUtilPassthru failed.\nLast BSI return code diagnosis: "
          "|gscBsiUtilPassthru: " +
              kRemoved + " (SCardTransmit: ",
          "\n\nFinished Send APDU Scenario\n"},
         "# gscBsiUtilPassthru: " + kRemoved + " (SCardTransmit: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        card_.reset();
        card_ = std::make_unique<ServedCard>(c.pullOn);
        ASSERT_TRUE(card_->ready()) << card_->output();
        const std::filesystem::path trace = tracePath("pulled");
        const RunResult run = testing::run(c.program, c.input, withTrace(trace), 60s);
        EXPECT_EQ(run.status, 0) << run.output;
        for (const std::string& text : c.said) {
            EXPECT_NE(run.output.find(text), std::string::npos) << text << "\nin:\n" << run.output;
        }
        EXPECT_NE(readFile(trace).find(c.traced), std::string::npos) << readFile(trace);
        std::filesystem::remove(trace);
    }
}

TEST_F(ProgramsOverPcsc, AReaderWithoutACardIsAFailedConnection) {
    ChildProcess calvex(kCalvex, kPcscOnly);
    answer(calvex, kCalvexPrompt, "1");
    choose(calvex, kCalvexPrompt, calvexEntry(kEmptyReader));
    ASSERT_TRUE(calvex.waitFor("pivConnect failed with error PIV_CONNECTION_FAILURE\n"))
        << calvex.output();
    ASSERT_TRUE(calvex.waitFor("PIV signature scenario aborted!")) << calvex.output();
    quit(calvex, kCalvexPrompt);

    ChildProcess dormund(kDormund, kPcscOnly);
    answer(dormund, kDormundPrompt, "1");
    choose(dormund, kDormundReader, dormundReader(kEmptyReader));
    ASSERT_TRUE(
        dormund.waitFor("\nCalling gscBsiUtilConnect failed.\nLast BSI return code diagnosis: |"))
        << dormund.output();
    ASSERT_TRUE(dormund.waitFor("\n\nFinished Sign Data Scenario\n")) << dormund.output();
    quit(dormund, kDormundPrompt);
}

TEST_F(ProgramsOverPcsc, ACardHeldExclusivelyElsewhereIsALockedConnection) {
    pcsc::Driver holder;
    std::unique_ptr<CardConnection> held;
    ASSERT_EQ(holder.connect(kServedReader, ShareMode::Exclusive, held), ReaderStatus::Ok);

    ChildProcess calvex(kCalvex, kPcscOnly);
    answer(calvex, kCalvexPrompt, "1");
    choose(calvex, kCalvexPrompt, calvexEntry(kServedReader));
    ASSERT_TRUE(calvex.waitFor("pivConnect failed with error PIV_CONNECTION_LOCKED\n"))
        << calvex.output();
    quit(calvex, kCalvexPrompt);

    ChildProcess dormund(kDormund, kPcscOnly);
    answer(dormund, kDormundPrompt, "1");
    choose(dormund, kDormundReader, dormundReader(kServedReader));
    ASSERT_TRUE(
        dormund.waitFor("\nCalling gscBsiUtilConnect failed.\nLast BSI return code diagnosis: |"))
        << dormund.output();
    quit(dormund, kDormundPrompt);
}

// The names of calvex's reader menu, in its order: the "\n\t- %u. %S"
// lines right after "Select a reader:".
std::vector<std::string> calvexReaders(const std::string& output) {
    std::vector<std::string> names;
    const std::string title = "Select a reader:";
    const std::string line = "\n\t- ";
    std::size_t at = output.find(title);
    if (at == std::string::npos) {
        return names;
    }
    for (at += title.size(); output.compare(at, line.size(), line) == 0;) {
        const std::size_t name = output.find(". ", at) + 2;
        const std::size_t end = output.find('\n', name);
        names.push_back(output.substr(name, end - name));
        at = end;
    }
    return names;
}

// By default the PC/SC readers come first, in pcscd's order, then the
// built-in virtual card.
TEST_F(ProgramsOverPcsc, AllReadersArePcscdsThenTheVirtualCard) {
    Settings all = kPcscOnly;
    all["CARDMW_READERS"] = std::nullopt;
    const RunResult run = testing::run(kCalvex, "1\n0\nq\n", all, 60s);
    EXPECT_EQ(run.status, 0) << run.output;
    const std::vector<std::string> names = calvexReaders(run.output);
    const auto served = std::find(names.begin(), names.end(), kServedReader);
    const auto empty = std::find(names.begin(), names.end(), kEmptyReader);
    ASSERT_NE(served, names.end()) << run.output;
    ASSERT_NE(empty, names.end()) << run.output;
    EXPECT_LT(served, empty);
    EXPECT_EQ(names.back(), "Virtual Card 0") << run.output;
}

// pcscd gone (its socket not there): no PC/SC reader, which is no error;
// the virtual card alone is listed and works.
TEST_F(ProgramsOverPcsc, WithoutPcscdTheVirtualCardAloneIsListed) {
    Settings noPcscd = kPcscOnly;
    noPcscd["CARDMW_READERS"] = std::nullopt;
    noPcscd["PCSCLITE_CSOCK_NAME"] =
        (std::filesystem::temp_directory_path() / "no-pcscd-here" / "pcscd.comm").string();

    const RunResult calvex = testing::run(kCalvex, "1\n1\n3\nq\n", noPcscd, 60s);
    EXPECT_EQ(calvex.status, 0) << calvex.output;
    EXPECT_EQ(calvexReaders(calvex.output), std::vector<std::string>{"Virtual Card 0"})
        << calvex.output;
    EXPECT_NE(calvex.output.find("PIV signature scenario completed."), std::string::npos)
        << calvex.output;

    const RunResult dormund = testing::run(kDormund, "2\n1\nA0000001163000\nq\n", noPcscd, 60s);
    EXPECT_EQ(dormund.status, 0) << dormund.output;
    EXPECT_NE(dormund.output.find("\nSelect a reader:\n\t 1: Virtual Card 0|"), std::string::npos)
        << dormund.output;
    EXPECT_EQ(dormund.output.find(" 2: "), std::string::npos) << dormund.output;
    EXPECT_NE(dormund.output.find("1, reading data for tag 30:\n"), std::string::npos)
        << dormund.output;
}

}  // namespace
}  // namespace cardmw::testing
