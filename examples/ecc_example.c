/*
 * A program of your own against the PIV client API with an ECC key: read
 * the PIV Authentication certificate (9A), log in with the PIN, have the
 * card sign the SHA-256 digest of a message with ECDSA P-256, and verify the
 * signature with the certificate's public key.
 *
 *   cc ecc_example.c $(pkg-config --cflags --libs ovpivapi libcrypto) -o ecc_example
 *   echo 123456 | ./ecc_example "Virtual PCD 00 00"
 *
 * The card needs a P-256 key in 9A and its certificate: a card file of
 * cardmw-vpcd personalised with yubico-piv-tool, a card profile, or a real
 * PIV card. The PIN comes from standard input, never from the command line.
 * Exit code 0 when the signature verifies, 1 otherwise.
 */
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <ovpivapi.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define DEFAULT_READER         "Virtual Card 0"
#define PIV_AUTH_CERT_OID      "2.16.840.1.101.3.7.2.1.1"
#define PIN_KEY_REFERENCE      0x80
#define PIV_AUTHENTICATION_KEY 0x9A
#define ALGORITHM_ECC_P256     0x11
#define MAX_PIN_BYTES          8

static const uint8_t pivAid[] = {0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00};
static const char message[] = "A message signed by the card";

/* Writes over a secret in a way the compiler may not leave out. */
static void wipe(void* buffer, size_t size) {
    volatile uint8_t* p = (volatile uint8_t*)buffer;
    while (size-- > 0) *p++ = 0;
}

static int failed(const char* call, uint32_t status) {
    fprintf(stderr, "%s failed with status %u\n", call, (unsigned)status);
    return 0;
}

/* Connection description: 7F 21 L { 81 n reader name, 90 00 }; reader
 * names up to 123 bytes. */
static int connectTo(const char* reader, uint32_t* handle) {
    uint8_t description[128];
    const size_t nameLength = strlen(reader);
    uint32_t length;
    uint32_t status;
    if (nameLength > 123) {
        fprintf(stderr, "reader name too long for this example\n");
        return 0;
    }
    description[0] = 0x7F;
    description[1] = 0x21;
    description[2] = (uint8_t)(nameLength + 4);
    description[3] = 0x81;
    description[4] = (uint8_t)nameLength;
    memcpy(description + 5, reader, nameLength);
    description[5 + nameLength] = 0x90;
    description[6 + nameLength] = 0x00;
    length = (uint32_t)nameLength + 7;
    status = pivConnect(1, description, &length, handle);
    return status == PIV_SUCCESS ? 1 : failed("pivConnect", status);
}

/* The public key of the certificate object's first item (70: the DER
 * certificate, with a BER length of one to three bytes). */
static EVP_PKEY* certificateKey(uint32_t handle) {
    uint8_t object[4096];
    uint32_t length = sizeof object;
    size_t size, at = 2;
    const uint8_t* der;
    X509* certificate;
    EVP_PKEY* key;
    uint32_t status =
        pivGetData(handle, PIV_AUTH_CERT_OID, (uint32_t)strlen(PIV_AUTH_CERT_OID), object, &length);
    if (status != PIV_SUCCESS) {
        failed("pivGetData", status);
        return NULL;
    }
    if (length < 2 || object[0] != 0x70) {
        fprintf(stderr, "the certificate object does not start with a certificate\n");
        return NULL;
    }
    size = object[1];
    if (size == 0x81 || size == 0x82) {
        const size_t bytes = size & 0x7F;
        size_t i;
        if (length < 2 + bytes)
            return NULL;
        for (size = 0, i = 0; i < bytes; ++i) size = size << 8 | object[2 + i];
        at += bytes;
    }
    if (at + size > length) {
        fprintf(stderr, "the certificate object is cut short\n");
        return NULL;
    }
    der = object + at;
    certificate = d2i_X509(NULL, &der, (long)size);
    if (certificate == NULL) {
        fprintf(stderr, "the certificate is no X.509 certificate\n");
        return NULL;
    }
    key = X509_get_pubkey(certificate);
    X509_free(certificate);
    if (key == NULL || !EVP_PKEY_is_a(key, "EC") || EVP_PKEY_get_bits(key) != 256) {
        fprintf(stderr, "the certificate's key is no ECC P-256 key\n");
        EVP_PKEY_free(key);
        return NULL;
    }
    return key;
}

/* Authenticator: 67 L { 81 n PIN, 83 01 80 }. */
static int logIn(uint32_t handle, const char* pin) {
    uint8_t authenticator[2 + 2 + MAX_PIN_BYTES + 3];
    const size_t pinLength = strlen(pin);
    uint32_t status;
    authenticator[0] = 0x67;
    authenticator[1] = (uint8_t)(pinLength + 5);
    authenticator[2] = 0x81;
    authenticator[3] = (uint8_t)pinLength;
    memcpy(authenticator + 4, pin, pinLength);
    authenticator[4 + pinLength] = 0x83;
    authenticator[5 + pinLength] = 0x01;
    authenticator[6 + pinLength] = PIN_KEY_REFERENCE;
    status = pivLogIntoCardApplication(handle, authenticator, (uint32_t)pinLength + 7);
    wipe(authenticator, sizeof authenticator);
    return status == PIV_SUCCESS ? 1 : failed("pivLogIntoCardApplication", status);
}

/* The card signs the digest as it is (ECDSA without hashing) and answers the
 * DER signature; OpenSSL verifies it over the message. */
static int signAndVerify(uint32_t handle, EVP_PKEY* key) {
    uint8_t digest[32];
    uint8_t signature[128];
    uint32_t length = sizeof signature;
    unsigned int digestLength = sizeof digest;
    EVP_MD_CTX* md;
    int verified;
    uint32_t status;
    if (EVP_Digest(message, strlen(message), digest, &digestLength, EVP_sha256(), NULL) != 1)
        return 0;
    status = pivCrypt(handle, ALGORITHM_ECC_P256, PIV_AUTHENTICATION_KEY, digest, sizeof digest,
                      signature, &length);
    if (status != PIV_SUCCESS)
        return failed("pivCrypt", status);
    md = EVP_MD_CTX_new();
    verified =
        md != NULL && EVP_DigestVerifyInit(md, NULL, EVP_sha256(), NULL, key) == 1 &&
        EVP_DigestVerify(md, signature, length, (const uint8_t*)message, strlen(message)) == 1;
    EVP_MD_CTX_free(md);
    printf("ECDSA P-256 signature of %u bytes %s\n", (unsigned)length,
           verified ? "verified with the certificate" : "DOES NOT VERIFY");
    return verified;
}

/* One line of standard input, without its line feed; at most 8 bytes. */
static int readPin(char* pin, size_t size) {
    size_t length;
    if (fgets(pin, (int)size, stdin) == NULL) {
        fprintf(stderr, "no PIN on standard input\n");
        return 0;
    }
    length = strcspn(pin, "\r\n");
    pin[length] = '\0';
    if (length == 0 || length > MAX_PIN_BYTES) {
        fprintf(stderr, "the PIN must have 1 to %d characters\n", MAX_PIN_BYTES);
        return 0;
    }
    return 1;
}

int main(int argc, char** argv) {
    const char* reader = argc > 1 ? argv[1] : DEFAULT_READER;
    char pin[64];
    uint8_t properties[256];
    uint32_t propertiesLength = sizeof properties;
    uint32_t handle = 0;
    uint32_t status;
    EVP_PKEY* key = NULL;
    int ok = 0;
    int loggedIn = 0;

    if (!connectTo(reader, &handle))
        return 1;
    status = pivSelectCardApplication(handle, pivAid, sizeof pivAid, properties, &propertiesLength);
    if (status != PIV_SUCCESS)
        failed("pivSelectCardApplication", status);
    else if ((key = certificateKey(handle)) != NULL && readPin(pin, sizeof pin)) {
        loggedIn = logIn(handle, pin);
        ok = loggedIn && signAndVerify(handle, key);
    }
    wipe(pin, sizeof pin);
    EVP_PKEY_free(key);

    if (loggedIn && (status = pivLogoutOfCardApplication(handle)) != PIV_SUCCESS)
        ok = failed("pivLogoutOfCardApplication", status);
    if ((status = pivDisconnect(handle)) != PIV_SUCCESS)
        ok = failed("pivDisconnect", status);
    return ok ? 0 : 1;
}
