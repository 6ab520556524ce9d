// Menu entry 1: the card signs a fixed block one key length long.
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "dormund.h"

// These 16 bytes end the block to be signed, and their count also feeds kMinKeyLength, so a longer
// array raises the smallest accepted key.
const uint8_t SampleDigest[16] = {0x81, 0x8C, 0x6E, 0x60, 0x1A, 0x24, 0xF7, 0x27,
                                  0x50, 0xDA, 0x0F, 0x6C, 0x9B, 0x8E, 0xBE, 0x28};

namespace {

// 00 01 and the digest need 18 bytes; 2048 bytes is a 16384-bit key, far
// beyond any card, and keeps the buffer sizes within reason.
constexpr uint32_t kMinKeyLength = 2 + sizeof SampleDigest;
constexpr uint32_t kMaxKeyLength = 2048;

}  // namespace

// Builds the padded block, has the card compute over its hexadecimal text and prints both. Returns
// kOwnFailure when it stops before calling the library, otherwise the library's status.
uint32_t ComputeSignature(const char* aid, uint32_t aidLength, uint32_t keyLength) {
    // The lower bound keeps the digest off the leading 00 01: with 17 bytes the digest would start
    // at offset 1 and overwrite the 01.
    if (keyLength < kMinKeyLength || keyLength > kMaxKeyLength) {
        ConsolePrint(L"Unsupported key length: %d bytes.\n", static_cast<int32_t>(keyLength));
        return kOwnFailure;
    }
    // Two hexadecimal digits for each byte plus the NUL: a key of 128 bytes needs 257 characters.
    const size_t textSize = 2 * static_cast<size_t>(keyLength) + 1;
    auto* block = static_cast<uint8_t*>(AllocateZeroed(keyLength));
    auto* result = static_cast<char*>(AllocateZeroed(textSize));
    auto* data = static_cast<char*>(AllocateZeroed(textSize));
    // Any of the three may have failed; free accepts a null pointer, so one exit serves all the
    // cases.
    if (block == nullptr || result == nullptr || data == nullptr) {
        ConsolePrint(L"Failed to allocate memory.\n");
        std::free(block);
        std::free(result);
        std::free(data);
        return kOwnFailure;
    }

    // The fill comes first because the next steps overwrite both ends of it. With 128 bytes the
    // block is 00 01, 110 bytes of FF and the 16 digest bytes.
    std::memset(block, 0xFF, keyLength);
    block[0] = 0x00;
    block[1] = 0x01;
    std::memcpy(block + keyLength - sizeof SampleDigest, SampleDigest, sizeof SampleDigest);

    // Holds the capacity of result going in and the length the library reports coming out.
    uint32_t resultLength = static_cast<uint32_t>(textSize);
    BytesToHex(block, keyLength, data);
    ConsolePrint(L"Unsigned data (hexadecimal): %S\n", data);

    const uint32_t status =
        gscBsiPkiCompute(g_hCard, aid, aidLength, BSI_RSA_NO_PAD, data,
                         static_cast<uint32_t>(textSize), result, &resultLength);
    if (status != BSI_OK) {
        ConsolePrint(L"\nCalling gscBsiPkiCompute failed.");
        PrintLastError();
    } else {
        // The reported length is capped at the buffer size before it is printed. A length of 257
        // counts the NUL, so it is shown as 128 bytes.
        if (resultLength > textSize)
            resultLength = static_cast<uint32_t>(textSize);
        // Ends the text inside the buffer even if the library filled it to the last character.
        result[textSize - 1] = '\0';
        ConsolePrint(L"Signed data len: %d (i.e. %d bytes)\n", static_cast<int32_t>(resultLength),
                     static_cast<int32_t>((resultLength - 1) / 2));
        ConsolePrint(L"Signed data (hexadecimal): %S", result);
    }

    std::free(block);
    std::free(data);
    std::free(result);
    return status;
}

void SignDataScenario(void) {
    uint32_t rule = BSI_ACR_ALWAYS;
    uint32_t keyLength = 0;
    char pkiAid[kHexTextSize];
    uint32_t pkiAidLength = kHexTextSize;
    char pinAid[kHexTextSize];
    uint32_t pinAidLength = kHexTextSize;

    ConsolePrint(L"\nStarting Sign Data Scenario\n");
    // This exit skips CloseConnection; past this point each path runs through it.
    if (ConnectToReader() != BSI_OK || g_hCard == BSI_NO_HANDLE) {
        ConsolePrint(L"\n\nFinished Sign Data Scenario\n");
        return;
    }

    PromptHexString(L"\nEnter PKI Container AID (hexadecimal string; ex.: \"A0000000790300\")",
                    pkiAid, &pkiAidLength);
    if (GetPkiAcr(pkiAid, pkiAidLength, &rule, &keyLength) == BSI_OK) {
        if (rule == BSI_ACR_ALWAYS) {
            ComputeSignature(pkiAid, pkiAidLength, keyLength);
        } else if (rule == BSI_ACR_PIN) {
            PromptHexString(
                L"\nEnter PIN Container AID (hexadecimal string; ex.: \"A0000000790300\")", pinAid,
                &pinAidLength);
            // The context is released only if it was acquired, whatever ComputeSignature returned,
            // and before the connection is closed.
            if (AcquirePinContext(pinAid, pinAidLength) == BSI_OK) {
                ComputeSignature(pkiAid, pkiAidLength, keyLength);
                ReleasePinContext(pinAid, pinAidLength);
            }
        } else {
            ConsolePrint(L"The Sample only supports BSI_ACR_ALWAYS or BSI_ACR_PIN ACRs\n");
        }
    }

    CloseConnection();
    ConsolePrint(L"\n\nFinished Sign Data Scenario\n");
}
