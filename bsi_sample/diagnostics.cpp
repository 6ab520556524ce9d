// What the BSI library reports, turned into console text, and the two
// prompts every scenario reads its input with.
#include <cstring>
#include <cwchar>

#include "console.h"
#include "dormund.h"

namespace {

struct StatusName {
    uint32_t status;
    const wchar_t* line;  // with its line end, exactly as shown
};

// The names of 32 and 33 have no blank before the line feed.
const StatusName kStatusNames[] = {
    {BSI_OK, L"BSI_OK \n"},
    {BSI_ACCESS_DENIED, L"BSI_ACCESS_DENIED \n"},
    {BSI_ACR_NOT_AVAILABLE, L"BSI_ACR_NOT_AVAILABLE \n"},
    {BSI_BAD_AID, L"BSI_BAD_AID \n"},
    {BSI_BAD_ALGO_ID, L"BSI_BAD_ALGO_ID \n"},
    {BSI_BAD_AUTH, L"BSI_BAD_AUTH \n"},
    {BSI_BAD_HANDLE, L"BSI_BAD_HANDLE \n"},
    {BSI_BAD_PARAM, L"BSI_BAD_PARAM \n"},
    {BSI_BAD_TAG, L"BSI_BAD_TAG \n"},
    {BSI_CARD_ABSENT, L"BSI_CARD_ABSENT \n"},
    {BSI_CARD_REMOVED, L"BSI_CARD_REMOVED \n"},
    {BSI_NO_SPSSERVICE, L"BSI_NO_SPSSERVICE (not implemented) \n"},
    {BSI_IO_ERROR, L"BSI_IO_ERROR \n"},
    {BSI_INSUFFICIENT_BUFFER, L"BSI_INSUFFICIENT_BUFFER \n"},
    {BSI_NO_CARDSERVICE, L"BSI_NO_CARDSERVICE \n"},
    {BSI_NO_MORE_SPACE, L"BSI_NO_MORE_SPACE \n"},
    {BSI_PIN_BLOCKED, L"BSI_PIN_BLOCKED \n"},
    {BSI_TAG_EXISTS, L"BSI_TAG_EXISTS \n"},
    {BSI_TIMEOUT_ERROR, L"BSI_TIMEOUT_ERROR \n"},
    {BSI_TERMINAL_AUTH, L"BSI_TERMINAL_AUTH \n"},
    {BSI_NO_TEXT_AVAILABLE, L"BSI_NO_TEXT_AVAILABLE \n"},
    {BSI_UNKNOWN_ERROR, L"BSI_UNKNOWN_ERROR \n"},
    {BSI_UNKNOWN_READER, L"BSI_UNKNOWN_READER \n"},
    {BSI_NOT_TRANSACTED, L"BSI_NOT_TRANSACTED\n"},
    {BSI_NOT_IMPLEMENTED, L"BSI_NOT_IMPLEMENTED\n"},
};

struct AcrName {
    uint32_t ruleType;
    const wchar_t* name;
};

const AcrName kAcrNames[] = {
    {BSI_ACR_ALWAYS, L"BSI_ACR_ALWAYS"},
    {BSI_ACR_NEVER, L"BSI_ACR_NEVER"},
    {BSI_ACR_XAUTH, L"BSI_ACR_XAUTH"},
    {BSI_ACR_XAUTH_OR_PIN, L"BSI_ACR_XAUTH_OR_PIN"},
    {BSI_SECURE_CHANNEL_OP, L"BSI_SECURE_CHANNEL_OP"},
    {BSI_ACR_PIN, L"BSI_ACR_PIN"},
    {BSI_ACR_XAUTH_THEN_PIN, L"BSI_ACR_XAUTH_THEN_PIN"},
    {BSI_SECURE_CHANNEL_ISO, L"BSI_SECURE_CHANNEL_ISO"},
};

bool IsHexDigit(wchar_t c) {
    return (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F') || (c >= L'a' && c <= L'f');
}

}  // namespace

void PrintBsiStatus(uint32_t status) {
    ConsolePrint(L"%S", " ... ");
    for (const StatusName& entry : kStatusNames) {
        if (entry.status == status) {
            ConsoleWrite(entry.line);
            return;
        }
    }
    ConsolePrint(L"Unknown error (%d)\n", static_cast<int32_t>(status));
}

void GetAcrName(uint32_t ruleType, wchar_t* text) {
    for (const AcrName& entry : kAcrNames) {
        if (entry.ruleType == ruleType) {
            ConsoleFormat(text, kLineSize, L"%s", entry.name);
            return;
        }
    }
    ConsoleFormat(text, kLineSize, L"UNKNOWN ACR : %d", static_cast<int32_t>(ruleType));
}

void PrintLastError(void) {
    char text[BSI_ERROR_TEXT_SIZE] = {};
    if (gscBsiUtilGetExtendedErrorText(g_hCard, text) == BSI_OK) {
        text[BSI_ERROR_TEXT_SIZE - 1] = '\0';  // the library's text, at most 255 bytes
        ConsolePrint(L"\nLast BSI return code diagnosis: |%S|", text);
    } else {
        ConsolePrint(L"\nCalling gscBsiUtilGetExtendedErrorText failed.");
        ConsolePrint(L"\nFailed to get last error description\n");
    }
}

namespace {

// The console line read that every prompt shares; the reader clears the
// line first, so an ended input leaves it empty.
void ReadConsoleLine(wchar_t* line, bool secret) {
    if (secret) {
        ConsoleReadSecretLine(line, kLineCapacity);
    } else {
        ConsoleReadLine(line, kLineCapacity);
    }
    ConsoleDropLineFeed(line);
}

}  // namespace

void PromptLine(const wchar_t* prompt, wchar_t* line) {
    ConsolePrint(L"\n%s : ", prompt);
    ReadConsoleLine(line, false);
}

// The PIN prompt: as PromptLine, without echo on a terminal.
void PromptSecretLine(const wchar_t* prompt, wchar_t* line) {
    ConsolePrint(L"\n%s : ", prompt);
    ReadConsoleLine(line, true);
}

void PromptHexString(const wchar_t* prompt, char* hexText, uint32_t* length) {
    const uint32_t capacity = *length;
    wchar_t line[kLineSize];
    PromptLine(prompt, line);

    const size_t n = wcslen(line);
    bool accepted = n <= 2 * static_cast<size_t>(capacity) && n + 1 <= capacity;
    for (size_t i = 0; accepted && i < n; ++i) accepted = IsHexDigit(line[i]);

    std::memset(hexText, 0, capacity);
    if (!accepted) {
        *length = 0;
        return;
    }
    for (size_t i = 0; i < n; ++i) hexText[i] = static_cast<char>(line[i]);
    *length = static_cast<uint32_t>(n + 1);
}

void BytesToHex(const uint8_t* bytes, size_t size, char* text) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < size; ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    text[2 * size] = '\0';
}
