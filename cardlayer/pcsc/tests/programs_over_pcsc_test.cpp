// Both programs, driven through their menus like a user, on the demo card
// in "Virtual PCD 00 00": card library, PC/SC driver, pcscd, vpcd driver,
// cardmw-vpcd and the virtual card, the whole way. Signatures are checked
// against the card's certificates.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "pcsc/pcsc_driver.h"
#include "vpcd_fixture.h"

namespace cardmw::testing {
namespace {

const std::string kCalvex = CARDMW_CALVEX;
const std::string kDormund = CARDMW_DORMUND;
const std::filesystem::path kFixtures = CARDMW_DEMO_FIXTURES;
const std::string kDemoPin = "123456";

// The programs see the PC/SC readers only, whatever the machine has set.
const std::map<std::string, std::optional<std::string>> kPcscOnly{
    {"CARDMW_READERS", "pcsc"}, {"CARDMW_PROFILE", std::nullopt}, {"CARDMW_TRACE", std::nullopt}};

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
        for (const std::string& program : {kCalvex, kDormund}) {
            ASSERT_TRUE(std::filesystem::exists(program)) << program;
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
    ChildProcess calvex({kCalvex}, kPcscOnly);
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
    ChildProcess calvex({kCalvex}, kPcscOnly);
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
    const std::filesystem::path trace =
        std::filesystem::temp_directory_path() / ("cardmw-floor-" + std::to_string(getpid()));
    auto settings = kPcscOnly;
    settings["CARDMW_TRACE"] = trace.string();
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
        // SELECT and 33 GET DATA: the CHUID comes whole with its probe.
        {"CHUID read", "2", "Card Holder Unique Identifier", 0,
         "PIV objects read scenario completed.", 34},
    };
    ChildProcess calvex({kCalvex}, settings);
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
    ChildProcess dormund({kDormund}, kPcscOnly);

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

// The bridge killed while the program waits for the PIN: the card is gone
// when the PIN is sent. The program reports the library's error, goes back
// to its menu and quits normally.
TEST_F(ProgramsOverPcsc, CalvexSurvivesTheCardVanishingMidScenario) {
    ChildProcess calvex({kCalvex}, kPcscOnly);
    answer(calvex, kCalvexPrompt, "1");
    choose(calvex, kCalvexPrompt, calvexEntry(kServedReader));
    choose(calvex, kCalvexPrompt, calvexEntry("X.509 Certificate for PIV Authentication"));
    ASSERT_TRUE(calvex.waitFor(kCalvexPin));
    card_->stop(SIGKILL);
    calvex.write(kDemoPin + "\n");
    ASSERT_TRUE(
        calvex.waitFor("pivLogIntoCardApplication failed with error PIV_CARD_READER_ERROR\n"))
        << calvex.output();
    ASSERT_TRUE(calvex.waitFor("PIV signature scenario aborted!")) << calvex.output();
    quit(calvex, kCalvexPrompt);
}

TEST_F(ProgramsOverPcsc, DormundSurvivesTheCardVanishingMidScenario) {
    ChildProcess dormund({kDormund}, kPcscOnly);
    answer(dormund, kDormundPrompt, "1");
    choose(dormund, kDormundReader, dormundReader(kServedReader));
    answer(dormund, kPkiAidPrompt, "A0000001160101");
    answer(dormund, kPinAidPrompt, "A0000000790300");
    ASSERT_TRUE(dormund.waitFor(kDormundPin));
    card_->stop(SIGKILL);
    dormund.write(kDemoPin + "\n");
    ASSERT_TRUE(dormund.waitFor(
        "\nCalling gscBsiUtilAcquireContext failed.\nLast BSI return code diagnosis: |"))
        << dormund.output();
    ASSERT_TRUE(dormund.waitFor("\n\nFinished Sign Data Scenario\n")) << dormund.output();
    quit(dormund, kDormundPrompt);
}

TEST_F(ProgramsOverPcsc, AReaderWithoutACardIsAFailedConnection) {
    ChildProcess calvex({kCalvex}, kPcscOnly);
    answer(calvex, kCalvexPrompt, "1");
    choose(calvex, kCalvexPrompt, calvexEntry(kEmptyReader));
    ASSERT_TRUE(calvex.waitFor("pivConnect failed with error PIV_CONNECTION_FAILURE\n"))
        << calvex.output();
    ASSERT_TRUE(calvex.waitFor("PIV signature scenario aborted!")) << calvex.output();
    quit(calvex, kCalvexPrompt);

    ChildProcess dormund({kDormund}, kPcscOnly);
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

    ChildProcess calvex({kCalvex}, kPcscOnly);
    answer(calvex, kCalvexPrompt, "1");
    choose(calvex, kCalvexPrompt, calvexEntry(kServedReader));
    ASSERT_TRUE(calvex.waitFor("pivConnect failed with error PIV_CONNECTION_LOCKED\n"))
        << calvex.output();
    quit(calvex, kCalvexPrompt);

    ChildProcess dormund({kDormund}, kPcscOnly);
    answer(dormund, kDormundPrompt, "1");
    choose(dormund, kDormundReader, dormundReader(kServedReader));
    ASSERT_TRUE(
        dormund.waitFor("\nCalling gscBsiUtilConnect failed.\nLast BSI return code diagnosis: |"))
        << dormund.output();
    quit(dormund, kDormundPrompt);
}

}  // namespace
}  // namespace cardmw::testing
