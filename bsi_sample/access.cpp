// Container access rules and the PIN context the container scenarios share.
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "console.h"
#include "dormund.h"

namespace {

// Entries of ContainerRules that the read decision looks at.
constexpr size_t kReadTagListRule = 2;
constexpr size_t kReadValueRule = 3;
constexpr size_t kUpdateValueRule = 4;
// Entry of CryptoRules that guards gscBsiPkiCompute.
constexpr size_t kPkiComputeRule = 2;

// authValue holds two digits a PIN byte and the NUL within its first 255
// bytes: 127 PIN bytes at most.
constexpr size_t kMaxPinBytes = (sizeof(PinAuthenticator::authValue) - 2) / 2;

bool IsAlwaysOrPin(uint32_t rule) {
    return rule == BSI_ACR_ALWAYS || rule == BSI_ACR_PIN;
}

// The PIN line as 8-bit text: characters U+0000 to U+00FF become the byte of
// the same value, as in the "C" locale; any other character fails the whole
// conversion and leaves the text empty. Returns the byte count.
size_t PinToBytes(const wchar_t* line, char* pin, size_t size) {
    std::memset(pin, 0, size);
    size_t n = 0;
    for (; line[n] != L'\0' && n < size - 1; ++n) {
        if (static_cast<uint32_t>(line[n]) > 0xFF) {
            ConsoleWipe(pin, size);
            return 0;
        }
        pin[n] = static_cast<char>(line[n]);
    }
    return n;
}

}  // namespace

uint32_t GetContainerAcr(const char* aid, uint32_t aidLength, uint32_t* rule) {
    ContainerRules rules = {};
    const uint32_t status =
        gscBsiGcGetContainerProperties(g_hCard, aid, aidLength, &rules, nullptr, nullptr);
    if (status != BSI_OK) {
        ConsolePrint(L"\nCalling gscBsiGcGetContainerProperties failed");
        PrintLastError();
        return status;
    }

    wchar_t name[kLineSize];
    GetAcrName(rules.rules[kReadTagListRule].ruleType, name);
    ConsolePrint(L"\nRead tag list ACR\t: %s", name);
    GetAcrName(rules.rules[kReadValueRule].ruleType, name);
    ConsolePrint(L"\nRead value ACR\t\t: %s", name);
    GetAcrName(rules.rules[kUpdateValueRule].ruleType, name);
    ConsolePrint(L"\nUpdate value ACR\t: %s", name);

    const uint32_t readTagList = rules.rules[kReadTagListRule].ruleType;
    const uint32_t readValue = rules.rules[kReadValueRule].ruleType;
    if ((readTagList == BSI_ACR_PIN && IsAlwaysOrPin(readValue)) ||
        (readValue == BSI_ACR_PIN && IsAlwaysOrPin(readTagList))) {
        *rule = BSI_ACR_PIN;
        return BSI_OK;
    }
    if (readValue == BSI_ACR_ALWAYS) {
        *rule = BSI_ACR_ALWAYS;
        return BSI_OK;
    }
    return kOwnFailure;
}

uint32_t GetPkiAcr(const char* aid, uint32_t aidLength, uint32_t* rule, uint32_t* keyLength) {
    ConsolePrint(L"\nGetting ACR for applet\t: %S", aid);
    CryptoRules rules = {};
    uint32_t length = 0;
    const uint32_t status = gscBsiGetCryptoProperties(g_hCard, aid, aidLength, &rules, &length);
    if (status != BSI_OK) {
        ConsolePrintNarrow("\nCalling gscBsiGetCryptoProperties failed.");
        PrintLastError();
        return status;
    }

    *rule = rules.rules[kPkiComputeRule].ruleType;
    *keyLength = length;
    wchar_t name[kLineSize];
    GetAcrName(*rule, name);
    ConsolePrint(L"\nCompute PKI service ACR\t: %s\n", name);
    ConsolePrint(L"\nKey Length: \t: %d\n", static_cast<int32_t>(*keyLength));
    return BSI_OK;
}

uint32_t AcquirePinContext(const char* aid, uint32_t aidLength) {
    auto* authenticator = static_cast<PinAuthenticator*>(AllocateZeroed(sizeof(PinAuthenticator)));
    if (authenticator == nullptr) {
        ConsolePrint(L"\nOut of memory...");
        return kOwnFailure;
    }

    wchar_t line[kLineSize];
    PromptSecretLine(L"\nEnter PIN (alphanumeric string; ex.: \"6085\"): ", line);
    char pin[kLineSize];
    const size_t pinLength = PinToBytes(line, pin, sizeof pin);
    ConsoleWipe(line, sizeof line);

    uint32_t status;
    if (pinLength > kMaxPinBytes) {
        ConsolePrint(L"\nPIN too long: at most 127 characters.");
        status = kOwnFailure;
    } else {
        char pinHex[kLineSize] = {};
        BytesToHex(reinterpret_cast<const uint8_t*>(pin), pinLength, pinHex);
        authenticator->accessMethod = BSI_ACR_PIN;
        authenticator->keyReference = 1;
        std::memcpy(authenticator->authValue, pinHex, 2 * pinLength + 1);
        authenticator->authValueLength = static_cast<uint32_t>(2 * pinLength + 1);
        ConsoleWipe(pinHex, sizeof pinHex);

        status = gscBsiUtilAcquireContext(g_hCard, aid, aidLength, authenticator, 1);
        if (status != BSI_OK) {
            ConsolePrint(L"\nCalling gscBsiUtilAcquireContext failed.");
            PrintLastError();
        }
    }

    ConsoleWipe(pin, sizeof pin);
    ConsoleWipe(authenticator, sizeof(PinAuthenticator));
    std::free(authenticator);
    return status;
}

uint32_t ReleasePinContext(const char* aid, uint32_t aidLength) {
    const uint32_t status = gscBsiUtilReleaseContext(g_hCard, aid, aidLength);
    PrintBsiStatus(status);
    if (status != BSI_OK) {
        ConsolePrint(L"\nCalling gscBsiUtilReleaseContext failed.");
        PrintLastError();
    }
    return status;
}
