// Certificates of the PIV decoder, read by OpenSSL: what a student looks
// for first (whose, by whom, until when, which key) in words.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "piv/decoder_parts.h"

namespace cardmw::piv_decode::parts {

namespace {

struct Free {
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(char* p) const { OPENSSL_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::string nameText(const X509_NAME* name) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
        return {};
    return bioText(bio.get());
}

std::string timeText(const ASN1_TIME* time) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || ASN1_TIME_print_ex(bio.get(), time, ASN1_DTFLGS_ISO8601) != 1)
        return {};
    return bioText(bio.get());
}

std::string serialText(const ASN1_INTEGER* serial) {
    Owned<BIGNUM> number(ASN1_INTEGER_to_BN(serial, nullptr));
    if (!number)
        return {};
    Owned<char> hex(BN_bn2hex(number.get()));
    return hex ? std::string(hex.get()) : std::string();
}

std::string keyText(X509* cert) {
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (key == nullptr)
        return "a key OpenSSL cannot read";
    const int bits = EVP_PKEY_get_bits(key);
    switch (EVP_PKEY_get_base_id(key)) {
        case EVP_PKEY_RSA:
            return "RSA, " + std::to_string(bits) + " bits";
        case EVP_PKEY_EC: {
            char curve[64] = {};
            std::size_t length = 0;
            std::string text = "ECC";
            if (EVP_PKEY_get_group_name(key, curve, sizeof curve, &length) == 1)
                text += " " + std::string(curve, length);
            return text + ", " + std::to_string(bits) + " bits";
        }
        default: {
            const char* name = OBJ_nid2sn(EVP_PKEY_get_base_id(key));
            return std::string(name != nullptr ? name : "unknown algorithm") + ", " +
                   std::to_string(bits) + " bits";
        }
    }
}

std::string usageText(X509* cert) {
    const std::uint32_t usage = X509_get_key_usage(cert);
    if (usage == UINT32_MAX)
        return "not restricted";
    struct Bit {
        std::uint32_t bit;
        const char* name;
    };
    static constexpr Bit bits[] = {{KU_DIGITAL_SIGNATURE, "digital signature"},
                                   {KU_NON_REPUDIATION, "non-repudiation"},
                                   {KU_KEY_ENCIPHERMENT, "key encipherment"},
                                   {KU_DATA_ENCIPHERMENT, "data encipherment"},
                                   {KU_KEY_AGREEMENT, "key agreement"},
                                   {KU_KEY_CERT_SIGN, "certificate signing"},
                                   {KU_CRL_SIGN, "CRL signing"},
                                   {KU_ENCIPHER_ONLY, "encipher only"},
                                   {KU_DECIPHER_ONLY, "decipher only"}};
    std::string text;
    for (const auto& b : bits)
        if ((usage & b.bit) != 0)
            text += (text.empty() ? "" : ", ") + std::string(b.name);
    return text.empty() ? "none" : text;
}

}  // namespace

Field certificate(ByteView der, std::size_t offset, std::size_t length) {
    Field field = leaf("certificate", {}, offset, length);
    const unsigned char* p = der.data();
    Owned<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) {
        field.fault = "OpenSSL cannot read it as an X.509 certificate";
        field.value = headText(der);
        return field;
    }
    const std::size_t used = static_cast<std::size_t>(p - der.data());
    if (used < der.size())
        field.fault = sizeText(der.size() - used) + " after the certificate";
    const std::string subject = nameText(X509_get_subject_name(cert.get()));
    const auto add = [&](const char* name, std::string value) {
        field.parts.push_back(leaf(name, std::move(value), offset, length));
    };
    add("subject", subject);
    add("issuer", nameText(X509_get_issuer_name(cert.get())));
    add("serial number", serialText(X509_get0_serialNumber(cert.get())));
    add("valid from", timeText(X509_get0_notBefore(cert.get())));
    add("valid until", timeText(X509_get0_notAfter(cert.get())));
    add("key", keyText(cert.get()));
    add("key usage", usageText(cert.get()));
    field.value = subject;
    return field;
}

}  // namespace cardmw::piv_decode::parts
