/*
 * The console side of calvex: the banner, line and choice input, the
 * hexadecimal dump, the names of the PIV statuses and the numbered menus.
 */
#include <cstring>
#include <cwchar>

#include "calvex.h"
#include "console.h"

// Cached for the life of the program: an empty first byte means the library has yet to be asked.
// After a failed query it holds kUnknownVersion, so later banners do not ask again.
char g_szMiddlewareVersion[PIV_VERSION_BUFFER_SIZE];

static const char kUnknownVersion[] = "<Unknown>";

void DisplayHeader(void) {
    if (g_szMiddlewareVersion[0] == 0) {
        std::memset(g_szMiddlewareVersion, 0, sizeof g_szMiddlewareVersion);
        const uint32_t status = pivMiddlewareVersion(g_szMiddlewareVersion);
        // A library that fills all 512 bytes still leaves us a terminated text.
        g_szMiddlewareVersion[sizeof g_szMiddlewareVersion - 1] = 0;
        if (status != PIV_SUCCESS) {
            std::memset(g_szMiddlewareVersion, 0, sizeof g_szMiddlewareVersion);
            std::memcpy(g_szMiddlewareVersion, kUnknownVersion, sizeof kUnknownVersion);
            ConsolePrint(L"pivMiddlewareVersion - Return code: %s", PivStatusName(status));
        }
    }

    ConsoleClear();

    ConsoleWrite(L"\nCopyright (c) Tessivar. All rights reserved.");
    ConsoleWrite(L"\n\nTessivar PIV API C sample");
    ConsolePrint(
        L"\n\nThis sample demonstrates how to use the PIV API version %S provided by Orvanto 7.1 "
        L"from a C program.\nIt implements following scenarios:\n\t- How to use a PIV signature "
        L"key to sign some data.\n\t- How to read PIV objects from the card.",
        g_szMiddlewareVersion);
    ConsoleWrite(L"\n");
    ConsoleWrite(L"\n");
    ConsoleWrite(L"==================");
    ConsoleWrite(L"\n");
    ConsoleWrite(L"\n");
}

// Shared by the plain and the secret input. No size is passed in, so line must have room for
// CALVEX_LINE_CAPACITY characters; a null argument returns before anything is shown or read and
// leaves line as it was.
static void ReadUserLine(const wchar_t* prompt, wchar_t* line, bool secret) {
    if (prompt == nullptr || line == nullptr)
        return;

    ConsolePrint(L"\n%s: ", prompt);

    // The console drops the rest of an over-long line and clears the buffer
    // before reading, so a short read never leaves stale text behind.
    if (secret) {
        ConsoleReadSecretLine(line, CALVEX_LINE_CAPACITY);
    } else {
        ConsoleReadLine(line, CALVEX_LINE_CAPACITY);
    }
    ConsoleDropLineFeed(line);
}

void GetUserInput(const wchar_t* prompt, wchar_t* line) {
    ReadUserLine(prompt, line, false);
}

// The text stays in the caller's buffer, so wiping it after use is the caller's task, as
// DisplayPINInput does.
void GetUserSecretInput(const wchar_t* prompt, wchar_t* line) {
    ReadUserLine(prompt, line, true);
}

// A fixed set of six characters that does not depend on the locale. It decides both where a number
// may start and where the PIN word begins and ends.
bool IsBlank(wchar_t c) {
    return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r';
}

/*
 * Decimal parse with the conversion rules of scanf: leading white space, an
 * optional sign, then the digits up to the first other character. A value
 * out of range saturates, as strtol and strtoul do.
 */
static bool ParseDecimal(const wchar_t* text, bool isSigned, uint32_t* out) {
    // A return of false leaves *out untouched, which lets callers preset the value that stands for
    // bad input. Text after the digits is ignored: "12abc" gives 12.
    const wchar_t* p = text;
    while (IsBlank(*p)) ++p;

    bool negative = false;
    if (*p == L'+' || *p == L'-') {
        negative = (*p == L'-');
        ++p;
    }
    // The sign must be followed directly by a digit, so "- 5", a lone "-" and an empty line are
    // all refused.
    if (*p < L'0' || *p > L'9')
        return false;

    // Each step starts from at most 0xFFFFFFFF, so times ten plus nine still fits 64 bits.
    // "4294967296" goes from 429496729 to 4294967296 and sets overflow; further digits are then
    // skipped without being added.
    uint64_t magnitude = 0;
    bool overflow = false;
    for (; *p >= L'0' && *p <= L'9'; ++p) {
        if (!overflow) {
            magnitude = magnitude * 10 + static_cast<uint64_t>(*p - L'0');
            if (magnitude > 0xFFFFFFFFull)
                overflow = true;
        }
    }

    // The negative range reaches one further than the positive: "-2147483648" is exact, while
    // "2147483648" is held at 2147483647. In the unsigned branch an overflow gives 0xFFFFFFFF
    // whatever the sign.
    if (isSigned) {
        int64_t value;
        if (negative) {
            value = (overflow || magnitude > 0x80000000ull) ? INT32_MIN
                                                            : -static_cast<int64_t>(magnitude);
        } else {
            value = (overflow || magnitude > 0x7FFFFFFFull) ? INT32_MAX
                                                            : static_cast<int64_t>(magnitude);
        }
        *out = static_cast<uint32_t>(static_cast<int32_t>(value));
    } else if (overflow) {
        *out = 0xFFFFFFFFu;
    } else {
        // "-1" reads as 4294967295: the negation is taken in unsigned arithmetic.
        const uint32_t value = static_cast<uint32_t>(magnitude);
        *out = negative ? 0u - value : value;
    }
    return true;
}

// The format fixes what out must point to: a 32-bit integer for %d and %u, a wchar_t for %c. When
// the line yields no value *out keeps its old content, so callers set it to an invalid choice
// first.
void GetUserChoice(const wchar_t* menuText, const wchar_t* format, void* out) {
    if (menuText != nullptr)
        ConsoleWrite(menuText);

    wchar_t line[CALVEX_LINE_SIZE];
    std::memset(line, 0, sizeof line);
    GetUserInput(L"Enter your choice", line);

    // Tested only after the read, so the prompt is shown and a line consumed even when there is
    // nowhere to store the answer.
    if (format == nullptr || out == nullptr)
        return;

    // Only these three exact formats are known; another one stores nothing. Unlike the numbers, %c
    // does not skip blanks: it takes the line's first character as it stands.
    if (std::wcscmp(format, L"%d") == 0 || std::wcscmp(format, L"%u") == 0) {
        uint32_t value = 0;
        if (ParseDecimal(line, format[1] == L'd', &value))
            std::memcpy(out, &value, sizeof value);
    } else if (std::wcscmp(format, L"%c") == 0) {
        if (line[0] != 0)
            *static_cast<wchar_t*>(out) = line[0];
    }
}

// Null data is an error even with length 0, whereas a valid pointer with length 0 counts as
// success. The bytes 0A and FF come out as "0A FF ", with a trailing space and no line breaks.
uint32_t DisplayData(const uint8_t* data, uint32_t length) {
    if (data == nullptr)
        return ERROR_INVALID_PARAMETER;

    if (length == 0) {
        ConsoleWrite(L"No data available");
        return 0;
    }
    for (uint32_t i = 0; i < length; ++i) {
        ConsolePrint(L"%02X ", static_cast<unsigned>(data[i]));
    }
    return 0;
}

struct PivStatusNameRow {
    uint32_t status;
    const wchar_t* name;
};

static const PivStatusNameRow kPivStatusNames[] = {
    {PIV_SUCCESS, L"No Error"},
    {PIV_CONNECTION_DESCRIPTION_MALFORMED, L"PIV_CONNECTION_DESCRIPTION_MALFORMED"},
    {PIV_CONNECTION_FAILURE, L"PIV_CONNECTION_FAILURE"},
    {PIV_CONNECTION_LOCKED, L"PIV_CONNECTION_LOCKED"},
    {PIV_INVALID_CARD_HANDLE, L"PIV_INVALID_CARD_HANDLE"},
    {PIV_CARD_APPLICATION_NOT_FOUND, L"PIV_CARD_APPLICATION_NOT_FOUND"},
    {PIV_AUTHENTICATOR_MALFORMED, L"PIV_AUTHENTICATOR_MALFORMED"},
    {PIV_AUTHENTICATION_FAILURE, L"PIV_AUTHENTICATION_FAILURE"},
    {PIV_INVALID_OID, L"PIV_INVALID_OID"},
    {PIV_DATA_OBJECT_NOT_FOUND, L"PIV_DATA_OBJECT_NOT_FOUND"},
    {PIV_SECURITY_CONDITIONS_NOT_SATISFIED, L"PIV_SECURITY_CONDITIONS_NOT_SATISFIED"},
    {PIV_INVALID_KEYREF_OR_ALGORITHM,
     L"PIV_INVALID_KEYREF_OR_ALGORITHM or PIV_INVALID_KEY_OR_KEYALG_COMBINATION"},
    {PIV_INPUT_BYTES_MALFORMED, L"PIV_INPUT_BYTES_MALFORMED"},
    {PIV_INSUFFICIENT_CARD_RESOURCE, L"PIV_INSUFFICIENT_CARD_RESOURCE"},
    {PIV_UNSUPPORTED_CRYPTOGRAPHIC_MECHANISM, L"PIV_UNSUPPORTED_CRYPTOGRAPHIC_MECHANISM"},
    {PIV_INSUFFICIENT_BUFFER, L"PIV_INSUFFICIENT_BUFFER"},
    {PIV_CARD_READER_ERROR, L"PIV_CARD_READER_ERROR"},
};

// The search stops at the first match, so a second row with an equal status would never be
// reached. The result is a static text, never null, and must not be freed.
const wchar_t* PivStatusName(uint32_t status) {
    for (const PivStatusNameRow& row : kPivStatusNames) {
        if (row.status == status)
            return row.name;
    }
    return L"Unknown Error";
}

// The menu must already be a terminated text. It is left unchanged unless MENU_ENTRY_ADDED is
// returned, so a caller can skip a name that is too long and go on with the next.
MenuEntryResult AppendMenuEntry(wchar_t* menu, size_t menuCapacity, uint32_t number,
                                const char* name) {
    wchar_t line[CALVEX_LINE_SIZE];
    const int lineLength = ConsoleFormat(line, CALVEX_LINE_SIZE, L"\n\t- %u. %S", number, name);
    if (lineLength < 0)
        return MENU_ENTRY_TOO_LONG;

    // With "Select a reader:" (16 characters) and the entry "\n\t- 3. Card" (11), a capacity of at
    // least 16 + 11 + 2 = 29 is needed.
    const size_t menuLength = std::wcslen(menu);
    // Keep room for the menu's closing line feed and its NUL.
    if (menuLength + static_cast<size_t>(lineLength) + 2 > menuCapacity)
        return MENU_FULL;
    std::wmemcpy(menu + menuLength, line, static_cast<size_t>(lineLength) + 1);
    return MENU_ENTRY_ADDED;
}

// Returns the entry of indexList behind the chosen number, not the number itself: with {0, 3, 7}
// the answer 2 returns 3. An empty list and a bad choice both give -1, after their own message.
int32_t ChooseListedRow(const ListedMenu* menu, const int32_t* indexList, uint32_t count) {
    if (count == 0) {
        ConsoleWrite(L"\n");
        ConsoleWrite(menu->emptyMessage);
        ConsoleWrite(L"\n");
        return -1;
    }

    wchar_t text[CALVEX_MENU_SIZE];
    std::memset(text, 0, sizeof text);
    std::wcscpy(text, menu->title);
    for (uint32_t i = 1; i <= count; ++i) {
        AppendMenuEntry(text, CALVEX_MENU_SIZE, i, menu->rowName(indexList[i - 1]));
    }
    // Fits because AppendMenuEntry holds back room for this line feed.
    std::wcscat(text, L"\n");

    // Zero is never a menu number, so input that does not parse ends in the bad index message.
    // "-1" is read as 4294967295 and fails the upper bound.
    uint32_t choice = 0;
    GetUserChoice(text, L"%u", &choice);
    if (choice >= 1 && choice <= count) {
        ConsoleWrite(L"\n");
        return indexList[choice - 1];
    }
    ConsoleWrite(L"\n");
    ConsoleWrite(menu->badIndexMessage);
    ConsoleWrite(L"\n");
    return -1;
}
