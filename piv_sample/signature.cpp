/*
 * PIV signature: pick one of the card's key certificates, log in as the
 * key's PIN policy asks, and have the card sign a fixed block twice.
 */
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "calvex.h"
#include "console.h"

/* RSA 2048 (SP 800-78). */
static const uint8_t kAlgorithmRsa2048 = 0x07;

/* Dynamic authentication template asking for the response over a 256-byte
 * challenge: 7C 82 01 06 { 82 00, 81 82 01 00 <challenge> }. */
static const uint8_t kSigningRequestHeader[] = {0x7C, 0x82, 0x01, 0x06, 0x82,
                                                0x00, 0x81, 0x82, 0x01, 0x00};
static_assert(sizeof kSigningRequestHeader + CALVEX_SIGNATURE_BLOCK_SIZE ==
              CALVEX_SIGNING_REQUEST_SIZE);

/* PKCS #1 v1.5 wants at least eight padding bytes between 00 01 and 00. */
static const uint32_t kMaxDataToSign = CALVEX_SIGNATURE_BLOCK_SIZE - 3 - 8;

uint32_t ListCertificates(uint32_t cardHandle, int32_t* indexList, uint32_t* count) {
    if (cardHandle == 0 || count == nullptr) {
        ConsoleWrite(L"ListCertificates: bad parameter.");
        return ERROR_INVALID_PARAMETER;
    }

    int32_t found[PIV_CERTIFICATE_COUNT];
    uint32_t foundCount = 0;
    for (uint32_t j = 0; j < PIV_CERTIFICATE_COUNT; ++j) {
        // Only a size counts: the key is chosen before any login, so a certificate
        // the card hides until the PIN cannot be offered.
        if (ProbeDataObject(cardHandle, PivCertificateTable[j].oid, false))
            found[foundCount++] = static_cast<int32_t>(j);
    }
    return ReportFound(found, foundCount, indexList, count);
}

static const char* CertificateName(int32_t row) {
    return PivCertificateTable[row].name;
}

static const ListedMenu kCertificateMenu = {L"Select a certificate:", L"No certificate available.",
                                            L"Bad certificate index.", CertificateName};

int32_t GetSelectedCertificate(uint32_t cardHandle) {
    uint32_t count = PIV_CERTIFICATE_COUNT;
    int32_t indexList[PIV_CERTIFICATE_COUNT] = {-1, -1, -1};

    if (cardHandle == 0) {
        ConsoleWrite(L"GetSelectedCertificate: bad parameter.");
        ConsoleWrite(L"\n");
        return -1;
    }

    if (ListCertificates(cardHandle, indexList, &count) != 0) {
        ConsoleWrite(L"\n");
        return -1;
    }
    return ChooseListedRow(&kCertificateMenu, indexList, count);
}

uint32_t SignData(uint32_t* status, uint32_t cardHandle, const uint8_t* data, uint32_t dataLength,
                  uint8_t keyReference, uint8_t* signature, uint32_t* signatureLength) {
    if (status == nullptr || data == nullptr || signatureLength == nullptr || cardHandle == 0 ||
        dataLength > kMaxDataToSign) {
        ConsoleWrite(L"SignData: bad parameter.");
        return ERROR_INVALID_PARAMETER;
    }

    uint8_t* request = static_cast<uint8_t*>(std::calloc(CALVEX_SIGNING_REQUEST_SIZE, 1));
    if (request == nullptr) {
        ConsoleWrite(L"SignData: allocation error.");
        return ERROR_OUTOFMEMORY;
    }
    std::memcpy(request, kSigningRequestHeader, sizeof kSigningRequestHeader);
    // EMSA-PKCS1-v1_5: 00 01, FF up to the 00 that precedes the data.
    uint8_t* block = request + sizeof kSigningRequestHeader;
    const uint32_t dataOffset = CALVEX_SIGNATURE_BLOCK_SIZE - dataLength;
    block[0] = 0x00;
    block[1] = 0x01;
    std::memset(block + 2, 0xFF, dataOffset - 3);
    block[dataOffset - 1] = 0x00;
    std::memcpy(block + dataOffset, data, dataLength);

    if (*signatureLength < CALVEX_SIGNING_REQUEST_SIZE) {
        *signatureLength = CALVEX_SIGNING_REQUEST_SIZE;
        std::free(request);
        return ERROR_INSUFFICIENT_BUFFER;
    }

    uint8_t* output = static_cast<uint8_t*>(std::malloc(CALVEX_SIGNING_REQUEST_SIZE));
    if (output == nullptr) {
        ConsoleWrite(L"SignData: allocation error.");
        std::free(request);
        return ERROR_OUTOFMEMORY;
    }
    std::memset(output, 0xFF, CALVEX_SIGNING_REQUEST_SIZE);
    uint32_t outputLength = CALVEX_SIGNING_REQUEST_SIZE;

    *status = pivCrypt(cardHandle, kAlgorithmRsa2048, keyReference, request,
                       CALVEX_SIGNING_REQUEST_SIZE, output, &outputLength);

    uint32_t result = ERROR_PIV_FAILURE;
    if (*status == PIV_SUCCESS) {
        // Only what fits the output buffer can have been written.
        if (outputLength > CALVEX_SIGNING_REQUEST_SIZE)
            outputLength = CALVEX_SIGNING_REQUEST_SIZE;
        if (signature != nullptr)
            std::memcpy(signature, output, outputLength);
        *signatureLength = outputLength;
        result = 0;
    }
    std::free(output);
    std::free(request);
    return result;
}

/* One signature: size query, buffer, signing. Prints the signature on success. */
static bool SignOnce(uint32_t* status, uint32_t cardHandle, uint8_t keyReference, bool first) {
    uint32_t signatureLength = 0;
    const uint32_t query = SignData(status, cardHandle, PivDataToSign, sizeof PivDataToSign,
                                    keyReference, nullptr, &signatureLength);
    // Only the first query decides: the second signature's buffer is sized by
    // whatever its query left, and a failed query shows up as a failed signing.
    if (first && query != ERROR_INSUFFICIENT_BUFFER)
        return false;

    uint8_t* signature =
        static_cast<uint8_t*>(std::calloc(signatureLength != 0 ? signatureLength : 1, 1));
    if (signature == nullptr) {
        ConsoleWrite(L"Memory allocation error");
        ConsoleWrite(L"\n");
        return false;
    }

    const uint32_t result = SignData(status, cardHandle, PivDataToSign, sizeof PivDataToSign,
                                     keyReference, signature, &signatureLength);
    if (result == 0) {
        if (first)
            ConsoleWrite(L"\n");
        ConsoleWrite(L"Signature:");
        ConsoleWrite(L"\n");
        DisplayData(signature, signatureLength);
        if (first) {
            ConsoleWrite(L"\n");
            ConsoleWrite(L"\n");
        }
    } else if (result == ERROR_PIV_FAILURE) {
        ConsolePrint(L"pivCrypt failed with error %s", PivStatusName(*status));
        ConsoleWrite(L"\n");
    }
    std::free(signature);
    return result == 0;
}

/* Everything between the two ends of the connection; 1 when both signatures
 * were printed. */
static int32_t SignWithChosenKey(uint32_t* cardHandle, int32_t* loggedIn) {
    uint32_t status = 0;

    if (Preamble(cardHandle) == 0)
        return 0;

    const int32_t index = GetSelectedCertificate(*cardHandle);
    if (index == -1)
        return 0;
    const uint8_t keyReference = PivCertificateTable[index].keyReference;
    const uint32_t pinPolicy = PivCertificateTable[index].pinPolicy;

    if (pinPolicy == PIN_POLICY_ONCE || pinPolicy == PIN_POLICY_ALWAYS) {
        if (!LoginWithPIN(&status, *cardHandle, loggedIn))
            return 0;
    }
    if (!SignOnce(&status, *cardHandle, keyReference, true))
        return 0;

    // A "PIN always" key takes the PIN for one signature only.
    if (pinPolicy == PIN_POLICY_ALWAYS) {
        if (!LoginWithPIN(&status, *cardHandle, loggedIn))
            return 0;
    }
    if (!SignOnce(&status, *cardHandle, keyReference, false))
        return 0;
    return 1;
}

int32_t SignatureScenario(void) {
    uint32_t cardHandle = 0;
    int32_t loggedIn = 0;

    int32_t result = SignWithChosenKey(&cardHandle, &loggedIn);
    if (Postamble(&cardHandle, &loggedIn) == 0)
        result = 0;
    return result;
}
