/*
 * A program of your own against the PIV client API: connect to a card,
 * select its PIV card application, read the Card Holder Unique Identifier
 * (CHUID), log in with the PIN and have the PIV Authentication key (9A)
 * sign a sample digest.
 *
 *   cc piv_example.c $(pkg-config --cflags --libs ovpivapi) -o piv_example
 *   echo 123456 | ./piv_example ["reader name"]
 *
 * The reader defaults to "Virtual Card 0", the card layer's built-in demo
 * card (PIN 123456). The PIN comes from standard input, never from the
 * command line, where other users of the machine could read it.
 * Exit code 0 when every step succeeded, 1 otherwise.
 */
#include <ovpivapi.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define DEFAULT_READER         "Virtual Card 0"
#define CHUID_OID              "2.16.840.1.101.3.7.2.48.0"
#define PIN_KEY_REFERENCE      0x80
#define PIV_AUTHENTICATION_KEY 0x9A
#define ALGORITHM_RSA_2048     0x07
#define RSA_2048_BYTES         256
#define MAX_PIN_BYTES          8

static const uint8_t pivAid[] = {0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00};

/* DigestInfo of SHA-256 (RFC 8017) and a sample digest: what a PKCS #1 v1.5
 * signature block ends with. */
static const uint8_t sha256DigestInfo[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60,
                                           0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                           0x01, 0x05, 0x00, 0x04, 0x20};
static const uint8_t sampleDigest[32] = {
    0x6C, 0x8A, 0x3B, 0x1D, 0x52, 0x0E, 0x97, 0xF4, 0x21, 0xB6, 0x4D, 0x80, 0xC3, 0x19, 0x7A, 0xE5,
    0x0F, 0x64, 0xD8, 0x2B, 0x93, 0x47, 0xAE, 0x15, 0x7C, 0xE0, 0x36, 0x59, 0xBD, 0x02, 0x88, 0xF1};

/* Writes over a secret in a way the compiler may not leave out. */
static void wipe(void* buffer, size_t size) {
    volatile uint8_t* p = (volatile uint8_t*)buffer;
    while (size-- > 0) *p++ = 0;
}

static int failed(const char* call, uint32_t status) {
    fprintf(stderr, "%s failed with status %u\n", call, (unsigned)status);
    return 0;
}

static void printHex(const char* label, const uint8_t* bytes, uint32_t length) {
    uint32_t i;
    printf("%s (%u bytes):", label, (unsigned)length);
    for (i = 0; i < length; ++i) printf("%s%02X", i % 32 == 0 ? "\n  " : " ", bytes[i]);
    printf("\n");
}

/* Connection description: 7F 21 L { 81 n reader name, 90 00 }. Short BER
 * lengths keep this example simple: reader names up to 123 bytes. */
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

static int readChuid(uint32_t handle) {
    uint8_t chuid[4096];
    uint32_t length = 0;
    /* A size query first (no buffer), as a program does that does not know
     * how large an object is. */
    uint32_t status = pivGetData(handle, CHUID_OID, (uint32_t)strlen(CHUID_OID), NULL, &length);
    if (status != PIV_INSUFFICIENT_BUFFER)
        return failed("pivGetData (size)", status);
    if (length > sizeof chuid) {
        fprintf(stderr, "CHUID of %u bytes is larger than this example reads\n", (unsigned)length);
        return 0;
    }
    length = sizeof chuid;
    status = pivGetData(handle, CHUID_OID, (uint32_t)strlen(CHUID_OID), chuid, &length);
    if (status != PIV_SUCCESS)
        return failed("pivGetData", status);
    /* The CHUID's first data item is its FASC-N (tag 30). */
    if (length < 2 || chuid[0] != 0x30) {
        fprintf(stderr, "the CHUID does not start with a FASC-N\n");
        return 0;
    }
    printHex("CHUID", chuid, length);
    return 1;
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

/* PKCS #1 v1.5 block (00 01 FF ... FF 00 DigestInfo digest), which the card
 * signs as it is: the PIV card does the raw RSA operation only. */
static int sign(uint32_t handle) {
    uint8_t block[RSA_2048_BYTES];
    uint8_t signature[RSA_2048_BYTES + 16];
    uint32_t length = sizeof signature;
    const size_t tail = sizeof sha256DigestInfo + sizeof sampleDigest;
    uint32_t status;
    memset(block, 0xFF, sizeof block);
    block[0] = 0x00;
    block[1] = 0x01;
    block[sizeof block - tail - 1] = 0x00;
    memcpy(block + sizeof block - tail, sha256DigestInfo, sizeof sha256DigestInfo);
    memcpy(block + sizeof block - sizeof sampleDigest, sampleDigest, sizeof sampleDigest);
    /* Not a dynamic authentication template (7C ...): the library wraps it
     * and answers the bare signature. */
    status = pivCrypt(handle, ALGORITHM_RSA_2048, PIV_AUTHENTICATION_KEY, block, sizeof block,
                      signature, &length);
    if (status != PIV_SUCCESS)
        return failed("pivCrypt", status);
    if (length != RSA_2048_BYTES) {
        fprintf(stderr, "signature of %u bytes, expected %u\n", (unsigned)length,
                (unsigned)RSA_2048_BYTES);
        return 0;
    }
    printHex("Signature", signature, length);
    return 1;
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
    char version[PIV_VERSION_BUFFER_SIZE] = "";
    char pin[64];
    uint8_t properties[256];
    uint32_t propertiesLength = sizeof properties;
    uint32_t handle = 0;
    uint32_t status;
    int ok = 0;
    int loggedIn = 0;

    status = pivMiddlewareVersion(version);
    if (status != PIV_SUCCESS) {
        failed("pivMiddlewareVersion", status);
        return 1;
    }
    printf("PIV library %s, reader \"%s\"\n", version, reader);

    if (!connectTo(reader, &handle))
        return 1;
    status = pivSelectCardApplication(handle, pivAid, sizeof pivAid, properties, &propertiesLength);
    if (status != PIV_SUCCESS)
        failed("pivSelectCardApplication", status);
    else if (readChuid(handle) && readPin(pin, sizeof pin)) {
        loggedIn = logIn(handle, pin);
        ok = loggedIn && sign(handle);
    }
    wipe(pin, sizeof pin);

    if (loggedIn && (status = pivLogoutOfCardApplication(handle)) != PIV_SUCCESS)
        ok = failed("pivLogoutOfCardApplication", status);
    if ((status = pivDisconnect(handle)) != PIV_SUCCESS)
        ok = failed("pivDisconnect", status);
    return ok ? 0 : 1;
}
