// Menu entry 3: two raw APDUs through the library's pass-through call,
// inside a card transaction.
#include <cstring>

#include "console.h"
#include "dormund.h"

namespace {

constexpr char kSelectHeader[] = "00A4040007";  // SELECT by AID, Lc 7 whatever the AID
constexpr char kIsPinVerified[] = "8020000000";
constexpr size_t kMaxAidDigits = kResponseSize - 1 - (sizeof kSelectHeader - 1);

enum class Exchange { Sent, Failed, Invalid };

// Sends the command and prints the response. A response length outside 1 to
// 511 is an invalid response; its text is printed cut at that length, or at
// the buffer's last byte, so a length of 0 prints an empty text.
Exchange ExchangeApdu(const char* command, char* response, uint32_t* responseLength) {
    std::memset(response, 0, kResponseSize);
    *responseLength = kResponseSize;
    const uint32_t status =
        gscBsiUtilPassthru(g_hCard, command, static_cast<uint32_t>(std::strlen(command) + 1),
                           response, responseLength);
    if (status != BSI_OK) {
        ConsolePrint(L"Calling gscBsiUtilPassthru failed.");
        PrintLastError();
        return Exchange::Failed;
    }

    const uint32_t length = *responseLength;
    ConsolePrint(L"\tResponse len: ");
    ConsolePrint(L"%d (i.e. %d bytes)\n", static_cast<int32_t>(length),
                 static_cast<int32_t>((length - 1) / 2));
    ConsolePrint(L"\tResponse : ");
    response[length < kResponseSize ? length : kResponseSize - 1] = '\0';
    ConsolePrint(L"%S\n", response);
    if (length < 1 || length >= kResponseSize) {
        ConsolePrint(L"\tError: Invalid Response\n");
        return Exchange::Invalid;
    }
    return Exchange::Sent;
}

bool SelectAccepted(const char* response, uint32_t length) {
    if (length < 5)
        return false;
    const char* sw1 = response + length - 5;
    return (sw1[0] == '9' && sw1[1] == '0') || (sw1[0] == '6' && sw1[1] == '1');
}

// Everything of the scenario between connecting and the closing step.
void RunApdus(void) {
    if (gscBsiUtilBeginTransaction(g_hCard, 1) != BSI_OK) {
        ConsolePrint(L"Calling gscBsiUtilBeginTransaction failed.");
        PrintLastError();
        return;
    }
    if (gscXsiNotifySynchronizationStart(g_hCard) != BSI_OK) {
        ConsolePrint(L"Calling gscXsiNotifySynchronizationStart failed.");
        PrintLastError();
        return;
    }

    char aid[kHexTextSize];
    uint32_t aidLength = kHexTextSize;
    PromptHexString(L"\nEnter PIN Container AID (hexadecimal string; ex.: \"A0000000790300\")", aid,
                    &aidLength);
    const size_t aidDigits = std::strlen(aid);
    if (aidDigits > kMaxAidDigits) {
        ConsolePrint(L"\tError: AID too long\n");
        return;
    }

    char command[kResponseSize] = {};
    char response[kResponseSize];
    uint32_t responseLength = kResponseSize;
    std::memcpy(command, kSelectHeader, sizeof kSelectHeader - 1);
    std::memcpy(command + sizeof kSelectHeader - 1, aid, aidDigits + 1);
    ConsolePrint(L"Sending Select Applet APDU: %S\n", command);
    Exchange outcome = ExchangeApdu(command, response, &responseLength);
    if (outcome != Exchange::Sent)
        return;
    if (!SelectAccepted(response, responseLength)) {
        ConsolePrint(L"\tError: Invalid Response\n");
        return;
    }

    std::memset(command, 0, sizeof command);
    std::memcpy(command, kIsPinVerified, sizeof kIsPinVerified);
    ConsolePrint(L"\nSending IsPinVerified APDU: %S\n", command);
    outcome = ExchangeApdu(command, response, &responseLength);
    if (outcome != Exchange::Sent)
        return;

    if (gscBsiUtilEndTransaction(g_hCard) != BSI_OK) {
        ConsolePrint(L"Calling gscBsiUtilEndTransaction failed.");
        PrintLastError();
        return;
    }
    if (gscXsiNotifySynchronizationEnd(g_hCard) != BSI_OK) {
        ConsolePrint(L"Calling gscXsiNotifySynchronizationEnd failed.");
        PrintLastError();
    }
}

}  // namespace

void SendApduScenario(void) {
    ConsolePrint(L"\nStarting Send APDU Scenario\n");
    if (ConnectToReader() == BSI_OK && g_hCard != BSI_NO_HANDLE) {
        RunApdus();
        CloseConnection();
    }
    ConsolePrint(L"\n\nFinished Send APDU Scenario\n");
}
