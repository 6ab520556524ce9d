// What a virtual card holds: the PIN and PUK with their retry limits, the
// data objects, the private keys and their PIN policies. Built from the
// embedded demo fixtures or from a profile.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string_view>

#include "card_timing.h"
#include "core/bytes.h"
#include "piv/piv_objects.h"

namespace cardmw {

struct EvpKeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpKey = std::shared_ptr<EVP_PKEY>;

EvpKey loadPrivateKeyPem(std::string_view pem);

struct KeyDescription {
    EvpKey key;
    // The built-in keys stay PEM text until the card first uses them:
    // decoding four RSA keys costs more than a whole scenario that signs
    // nothing.
    std::string_view pem;
    PivKey::PinPolicy policy = PivKey::PinPolicy::Once;

    EVP_PKEY* get() {
        if (!key && !pem.empty())
            key = loadPrivateKeyPem(pem);
        return key.get();
    }
};

struct CardDescription {
    Bytes pin;  // 1 to 8 bytes, without padding
    Bytes puk;
    int pinTries = 3;
    int pukTries = 3;
    std::map<std::uint32_t, Bytes> objects;       // tag -> the whole object (53 ... or 7E ...)
    std::set<std::uint32_t> protectedTags;        // read only after the PIN
    std::map<std::uint8_t, KeyDescription> keys;  // key reference -> key
    CardTiming timing;                            // instant unless a profile says
};

// The built-in demo card.
CardDescription demoCard();

// Key helpers over OpenSSL.
// PIV algorithm identifier of a key, 0 when the key is of no PIV algorithm.
std::uint8_t pivAlgorithmOf(const EVP_PKEY* key);
// Raw private-key operation (RSA without padding); empty when it fails,
// for example on an input as long as the modulus but not below it.
std::optional<Bytes> rsaRawPrivate(EVP_PKEY* key, ByteView input);

// The certificate object's contents for a DER certificate: 70 cert, 71 00, FE 00,
// inside the 53 template.
Bytes certificateObject(ByteView der);

}  // namespace cardmw
