/*
 * A program of your own against the GSC-IS 2.1 Basic Services Interface:
 * connect to a card, read the data items of its CHUID container, open a
 * PIN context and have the PIV Authentication key's container sign a
 * sample block.
 *
 *   cc bsi_example.c $(pkg-config --cflags --libs ovbsi21) -o bsi_example
 *   echo 123456 | ./bsi_example ["reader name"]
 *
 * The reader defaults to "Virtual Card 0", the card layer's built-in demo
 * card (PIN 123456). The PIN comes from standard input, never from the
 * command line, where other users of the machine could read it.
 * Exit code 0 when every step succeeded, 1 otherwise.
 */
#include <ovbsi21.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define DEFAULT_READER "Virtual Card 0"
/* Containers are named by AID in hexadecimal text; the lengths count the NUL. */
#define CHUID_CONTAINER  "A0000001163000"
#define KEY_9A_CONTAINER "A0000001160101"
#define PIN_CONTAINER    "A0000000790300"
#define MAX_PIN_BYTES    8
/* Entry 3 of a PKI container's crypto rules guards gscBsiPkiCompute. */
#define COMPUTE_RULE 2

/* Writes over a secret in a way the compiler may not leave out. */
static void wipe(void* buffer, size_t size) {
    volatile uint8_t* p = (volatile uint8_t*)buffer;
    while (size-- > 0) *p++ = 0;
}

/* Prints the call, its status and the library's own words for the failure. */
static int failed(const char* call, uint32_t status, uint32_t handle) {
    char text[BSI_ERROR_TEXT_SIZE] = "";
    gscBsiUtilGetExtendedErrorText(handle, text);
    text[sizeof text - 1] = '\0';
    fprintf(stderr, "%s failed with status %u: %s\n", call, (unsigned)status, text);
    return 0;
}

static uint32_t textLength(const char* text) {
    return (uint32_t)strlen(text) + 1;
}

/* Looks for the reader in the library's list (names one after another,
 * each NUL-terminated, then one more NUL). */
static int readerListed(const char* reader) {
    uint32_t length = 0;
    uint32_t status = gscBsiUtilGetReaderList(NULL, &length);
    char* list;
    const char* name;
    int found = 0;
    if (status != BSI_OK)
        return failed("gscBsiUtilGetReaderList (length)", status, BSI_NO_HANDLE);
    list = calloc(length + 1, 1);
    if (list == NULL)
        return 0;
    status = gscBsiUtilGetReaderList(list, &length);
    if (status != BSI_OK) {
        free(list);
        return failed("gscBsiUtilGetReaderList", status, BSI_NO_HANDLE);
    }
    for (name = list; name < list + length && *name != '\0'; name += strlen(name) + 1)
        found = found || strcmp(name, reader) == 0;
    free(list);
    if (!found)
        fprintf(stderr, "no reader \"%s\"\n", reader);
    return found;
}

/* Every data item of the CHUID container, by tag. */
static int readChuid(uint32_t handle) {
    uint8_t tags[64];
    uint32_t tagCount = sizeof tags;
    uint32_t i;
    uint32_t status =
        gscBsiGcReadTagList(handle, CHUID_CONTAINER, textLength(CHUID_CONTAINER), tags, &tagCount);
    if (status != BSI_OK)
        return failed("gscBsiGcReadTagList", status, handle);
    /* The CHUID's first data item is its FASC-N (tag 30). */
    if (tagCount == 0 || tags[0] != 0x30) {
        fprintf(stderr, "the CHUID does not start with a FASC-N\n");
        return 0;
    }
    printf("CHUID data items:\n");
    for (i = 0; i < tagCount; ++i) {
        uint8_t value[4096];
        uint32_t length = sizeof value;
        uint32_t j;
        status = gscBsiGcReadValue(handle, CHUID_CONTAINER, textLength(CHUID_CONTAINER), tags[i],
                                   value, &length);
        if (status != BSI_OK)
            return failed("gscBsiGcReadValue", status, handle);
        printf("  %02X (%u bytes):", tags[i], (unsigned)length);
        for (j = 0; j < length && j < 24; ++j) printf(" %02X", value[j]);
        printf("%s\n", length > 24 ? " ..." : "");
    }
    return 1;
}

/* Opens a PIN context with the PIN as hexadecimal text in the authenticator. */
static int acquirePinContext(uint32_t handle, const char* pin) {
    PinAuthenticator authenticator;
    size_t i;
    uint32_t status;
    memset(&authenticator, 0, sizeof authenticator);
    authenticator.accessMethod = BSI_ACR_PIN;
    authenticator.keyReference = 1;
    for (i = 0; pin[i] != '\0'; ++i)
        snprintf(authenticator.authValue + 2 * i, 3, "%02X", (unsigned char)pin[i]);
    authenticator.authValueLength = (uint32_t)(2 * i + 1);
    status = gscBsiUtilAcquireContext(handle, PIN_CONTAINER, textLength(PIN_CONTAINER),
                                      &authenticator, 1);
    wipe(&authenticator, sizeof authenticator);
    return status == BSI_OK ? 1 : failed("gscBsiUtilAcquireContext", status, handle);
}

/* Raw RSA over a block one key length long (00 01 FF ... FF 00 and a sample
 * digest at its end), given and answered as hexadecimal text. */
static int sign(uint32_t handle, uint32_t keyLength) {
    static const char sampleDigest[] = "6C8A3B1D520E97F421B64D80C3197AE5";
    const size_t digits = 2 * (size_t)keyLength;
    char* block;
    char* signature;
    uint32_t length = (uint32_t)digits + 1;
    uint32_t status;
    int ok = 0;
    if (keyLength < 64 || keyLength > 512) {
        fprintf(stderr, "a key of %u bytes is not an RSA key this example signs with\n",
                (unsigned)keyLength);
        return 0;
    }
    block = malloc(digits + 1);
    signature = malloc(digits + 1);
    if (block == NULL || signature == NULL) {
        fprintf(stderr, "out of memory\n");
    } else {
        memset(block, 'F', digits);
        block[digits] = '\0';
        memcpy(block, "0001", 4);
        memcpy(block + digits - (sizeof sampleDigest - 1) - 2, "00", 2);
        memcpy(block + digits - (sizeof sampleDigest - 1), sampleDigest, sizeof sampleDigest);
        status = gscBsiPkiCompute(handle, KEY_9A_CONTAINER, textLength(KEY_9A_CONTAINER),
                                  BSI_RSA_NO_PAD, block, (uint32_t)digits + 1, signature, &length);
        if (status != BSI_OK)
            failed("gscBsiPkiCompute", status, handle);
        else if (length != digits + 1 || memchr(signature, '\0', digits + 1) != signature + digits)
            fprintf(stderr, "signature of %u digits, expected %u\n", (unsigned)length - 1,
                    (unsigned)digits);
        else {
            printf("Signature (%u bytes):\n  %s\n", (unsigned)keyLength, signature);
            ok = 1;
        }
    }
    free(block);
    free(signature);
    return ok;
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
    char version[256] = "";
    uint32_t versionLength = sizeof version;
    char pin[64] = "";
    CryptoRules rules;
    uint32_t keyLength = 0;
    uint32_t handle = BSI_NO_HANDLE;
    uint32_t status;
    int ok = 0;
    int pinContext = 0;

    status = gscBsiUtilGetVersion(version, &versionLength);
    if (status != BSI_OK) {
        failed("gscBsiUtilGetVersion", status, BSI_NO_HANDLE);
        return 1;
    }
    printf("BSI library %s, reader \"%s\"\n", version, reader);
    if (!readerListed(reader))
        return 1;
    status = gscBsiUtilConnect(reader, textLength(reader), &handle);
    if (status != BSI_OK) {
        failed("gscBsiUtilConnect", status, BSI_NO_HANDLE);
        return 1;
    }

    if (readChuid(handle)) {
        status = gscBsiGetCryptoProperties(handle, KEY_9A_CONTAINER, textLength(KEY_9A_CONTAINER),
                                           &rules, &keyLength);
        if (status != BSI_OK)
            failed("gscBsiGetCryptoProperties", status, handle);
        else if (rules.rules[COMPUTE_RULE].ruleType == BSI_ACR_PIN) {
            pinContext = readPin(pin, sizeof pin) && acquirePinContext(handle, pin);
            ok = pinContext && sign(handle, keyLength);
        } else
            ok = sign(handle, keyLength);
    }
    wipe(pin, sizeof pin);

    if (pinContext && (status = gscBsiUtilReleaseContext(handle, PIN_CONTAINER,
                                                         textLength(PIN_CONTAINER))) != BSI_OK)
        ok = failed("gscBsiUtilReleaseContext", status, handle);
    if ((status = gscBsiUtilDisconnect(handle)) != BSI_OK)
        ok = failed("gscBsiUtilDisconnect", status, BSI_NO_HANDLE);
    return ok ? 0 : 1;
}
