#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "card_description.h"
#include "core/tlv.h"

namespace cardmw {

EvpKey loadPrivateKeyPem(std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr)
        return {};
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (key == nullptr)
        return {};
    return EvpKey(key, EvpKeyDeleter{});
}

std::uint8_t pivAlgorithmOf(const EVP_PKEY* key) {
    if (key == nullptr)
        return 0;
    if (EVP_PKEY_is_a(key, "RSA")) {
        switch (EVP_PKEY_get_bits(key)) {
            case 1024:
                return algorithm::rsa1024;
            case 2048:
                return algorithm::rsa2048;
            default:
                return 0;
        }
    }
    return 0;
}

std::optional<Bytes> rsaRawPrivate(EVP_PKEY* key, ByteView input) {
    const auto size = static_cast<std::size_t>(EVP_PKEY_get_size(key));
    if (input.size() != size)
        return std::nullopt;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    if (ctx == nullptr)
        return std::nullopt;
    Bytes out(size);
    std::size_t outSize = out.size();
    const bool ok = EVP_PKEY_sign_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
                    EVP_PKEY_sign(ctx, out.data(), &outSize, input.data(), input.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok)
        return std::nullopt;
    out.resize(outSize);
    return out;
}

Bytes certificateObject(ByteView der) {
    Bytes inner;
    tlv::append(inner, 0x70, der);
    const std::uint8_t uncompressed[] = {0x00};
    tlv::append(inner, 0x71, uncompressed);
    tlv::append(inner, 0xFE, {});
    return tlv::encode(0x53, inner);
}

}  // namespace cardmw
