// Tools we did not write, against the demo card served through pcscd: if
// OpenSC and yubico-piv-tool take it for a PIV card, read the same
// certificates the card holds and get signatures that verify, the virtual
// card is a PIV card as far as the outside world can tell.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "vpcd_fixture.h"

namespace cardmw::testing {
namespace {

const std::string kPkcs15Tool = CARDMW_PKCS15_TOOL;
const std::string kPkcs11Tool = CARDMW_PKCS11_TOOL;
const std::string kOpenscModule = CARDMW_OPENSC_PKCS11;
const std::string kYubicoPivTool = CARDMW_YUBICO_PIV_TOOL;
const std::filesystem::path kFixtures = CARDMW_DEMO_FIXTURES;
const std::string kDemoPin = "123456";

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// DER of the first certificate in PEM text; empty when there is none.
std::string pemToDer(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (certificate == nullptr) {
        return {};
    }
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    std::string result =
        length > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(length))
                   : "";
    OPENSSL_free(der);
    X509_free(certificate);
    return result;
}

// Whether signature is a SHA-256 PKCS #1 v1.5 signature of data by the key
// of the DER certificate.
bool verifies(const std::string& certificateDer, const std::string& data,
              const std::string& signature) {
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(certificateDer.data());
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(certificateDer.size()));
    if (certificate == nullptr) {
        return false;
    }
    EVP_PKEY* key = X509_get_pubkey(certificate);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool ok =
        key != nullptr && EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                         data.size()) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    X509_free(certificate);
    return ok;
}

std::string lowerHex(const std::string& bytes) {
    std::string text;
    char digits[3];
    for (const char byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(byte));
        text += digits;
    }
    return text;
}

std::string sha256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), length);
}

class OtherTools : public VpcdTest {
  protected:
    void SetUp() override {
        VpcdTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        scratch_ = std::filesystem::temp_directory_path() /
                   ("cardmw-tools-" + std::to_string(getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(scratch_);
    }
    void TearDown() override {
        if (!scratch_.empty()) {
            std::filesystem::remove_all(scratch_);
        }
        VpcdTest::TearDown();
    }
    std::filesystem::path scratch_;
};

struct Slot {
    const char* id;       // OpenSC's PKCS #15 id of the key and its certificate
    const char* label;    // OpenSC's label of the certificate
    const char* fixture;  // the certificate the card was made with
};
const Slot kSlots[] = {
    {"01", "Certificate for PIV Authentication", "cert-9A.der"},
    {"02", "Certificate for Digital Signature", "cert-9C.der"},
    {"03", "Certificate for Key Management", "cert-9D.der"},
    {"04", "Certificate for Card Authentication", "cert-9E.der"},
};

TEST_F(OtherTools, OpenscListsAndReadsTheFourCertificates) {
    CARDMW_REQUIRE(std::filesystem::exists(kPkcs15Tool), "OpenSC's pkcs15-tool is not installed");
    const RunResult list = run({kPkcs15Tool, "--reader", kServedReader, "--list-certificates"});
    ASSERT_EQ(list.status, 0) << list.errors;
    for (const Slot& slot : kSlots) {
        SCOPED_TRACE(slot.label);
        EXPECT_NE(list.output.find(std::string("X.509 Certificate [") + slot.label + "]"),
                  std::string::npos)
            << list.output;
        const RunResult read =
            run({kPkcs15Tool, "--reader", kServedReader, "--read-certificate", slot.id});
        ASSERT_EQ(read.status, 0) << read.errors;
        const std::string der = pemToDer(read.output);
        ASSERT_FALSE(der.empty()) << read.output;
        EXPECT_EQ(der, readFile(kFixtures / slot.fixture));
    }
}

TEST_F(OtherTools, OpenscPkcs11SignsWithThePivAuthenticationKeyAfterLogin) {
    CARDMW_REQUIRE(std::filesystem::exists(kPkcs11Tool) && std::filesystem::exists(kOpenscModule),
                   "OpenSC's pkcs11-tool or its PKCS #11 module is not installed");
    const std::string data = "Data signed through OpenSC's PKCS #11 module.";
    const std::filesystem::path input = scratch_ / "data.txt";
    const std::filesystem::path output = scratch_ / "signature.bin";
    std::ofstream(input, std::ios::binary) << data;
    const std::vector<std::string> sign{
        kPkcs11Tool,     "--module",        kOpenscModule,  "--slot-description",
        kServedReader,   "--sign",          "--id",         "01",
        "--mechanism",   "SHA256-RSA-PKCS", "--input-file", input.string(),
        "--output-file", output.string()};

    // Without a login the card refuses the key.
    const RunResult refused = run(sign);
    EXPECT_NE(refused.status, 0) << refused.output;

    std::vector<std::string> loggedIn = sign;
    loggedIn.insert(loggedIn.end(), {"--login", "--pin", kDemoPin});
    const RunResult signedOk = run(loggedIn);
    ASSERT_EQ(signedOk.status, 0) << signedOk.output << signedOk.errors;
    const std::string signature = readFile(output);
    EXPECT_EQ(signature.size(), 256u);
    EXPECT_TRUE(verifies(readFile(kFixtures / "cert-9A.der"), data, signature));
}

// yubico-piv-tool sends SELECT and GET DATA without Le and takes only
// 90 00 after its SELECT, as a PIV card over T=1 answers: the card must
// give its data to a command without Le (as to Le 00) rather than keep it
// for a GET RESPONSE.
// It also asks for a version and a serial number with vendor commands
// (INS FD, and a SELECT of the vendor's management application): a PIV
// card refuses both (6D 00, 6A 82), and the tool then shows "No data
// available" for them.
TEST_F(OtherTools, YubicoPivToolShowsTheStatusAndReadsObjectsAndCertificates) {
    CARDMW_REQUIRE(std::filesystem::exists(kYubicoPivTool), "yubico-piv-tool is not installed");
    const std::string chuid = lowerHex(demoObjectContents(0x02));
    ASSERT_FALSE(chuid.empty());

    const RunResult status = run({kYubicoPivTool, "--reader", kServedReader, "--action", "status"});
    ASSERT_EQ(status.status, 0) << status.output << status.errors;
    EXPECT_NE(status.output.find("CHUID:\t" + chuid + "\n"), std::string::npos) << status.output;
    for (const char* slot : {"9a", "9c", "9d", "9e"}) {
        const std::string fixture = std::string("cert-") + char(std::toupper(slot[0])) +
                                    char(std::toupper(slot[1])) + ".der";
        const std::string fingerprint = lowerHex(sha256(readFile(kFixtures / fixture)));
        EXPECT_NE(status.output.find(std::string("Slot ") + slot + ":"), std::string::npos)
            << status.output;
        EXPECT_NE(status.output.find("Fingerprint:\t" + fingerprint + "\n"), std::string::npos)
            << slot;
    }
    EXPECT_NE(status.output.find("PIN tries left:\t3\n"), std::string::npos) << status.output;

    const RunResult object = run(
        {kYubicoPivTool, "--reader", kServedReader, "--action", "read-object", "--id", "0x5FC102"});
    ASSERT_EQ(object.status, 0) << object.errors;
    EXPECT_EQ(object.output, chuid + "\n");

    const RunResult certificate = run({kYubicoPivTool, "--reader", kServedReader, "--action",
                                       "read-certificate", "--slot", "9c"});
    ASSERT_EQ(certificate.status, 0) << certificate.errors;
    EXPECT_EQ(pemToDer(certificate.output), readFile(kFixtures / "cert-9C.der"));
}

}  // namespace
}  // namespace cardmw::testing
