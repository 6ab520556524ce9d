/*
 * The card connection of a scenario: reader menu, connection, selection of
 * the PIV card application, PIN entry and login, and the closing step.
 */
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "calvex.h"
#include "console.h"

/* The PIV card application, right-truncated (no version bytes). */
static const uint8_t kPivAid[] = {0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00};

/* Connection description naming no reader: asks for the reader list. */
static const uint8_t kReaderListRequest[] = {0x7F, 0x21, 0x04, 0x81, 0x00, 0x90, 0x00};

/* Key reference of the PIV card application PIN. */
static const uint8_t kPivPinKeyReference = 0x80;

/*
 * BER lengths: the short form up to 127, above that 81, 82, ... followed by
 * the length's bytes, high byte first. A length byte above 127 in the short
 * form would read as the start of a long form. Both the connection
 * description and the authenticator use them; the scenarios' 16-byte PIN
 * buffer keeps the authenticator in the short form, so its long form serves
 * only other callers of LogIntoCardApplication.
 */
static size_t BerLengthSize(size_t length) {
    size_t size = 1;
    if (length > 0x7F) {
        for (size_t rest = length; rest != 0; rest >>= 8) ++size;
    }
    return size;
}

static uint8_t* PutBerLength(uint8_t* out, size_t length) {
    const size_t size = BerLengthSize(length);
    if (size == 1) {
        *out++ = static_cast<uint8_t>(length);
        return out;
    }
    *out++ = static_cast<uint8_t>(0x80 | (size - 1));
    for (size_t i = size - 1; i > 0; --i) *out++ = static_cast<uint8_t>(length >> (8 * (i - 1)));
    return out;
}

int32_t Preamble(uint32_t* cardHandle) {
    if (cardHandle == nullptr) {
        ConsoleWrite(L"Preamble: bad parameter.");
        ConsoleWrite(L"\n");
        return 0;
    }

    char readerName[CALVEX_READER_NAME_SIZE];
    std::memset(readerName, 0, sizeof readerName);
    if (GetSelectedReader(readerName) != 1)
        return 0;

    uint32_t status = 0;
    uint32_t result = Connect(&status, cardHandle, readerName,
                              static_cast<uint32_t>(std::strlen(readerName)) + 1);
    if (result != 0) {
        if (result == ERROR_PIV_FAILURE) {
            ConsolePrint(L"pivConnect failed with error %s", PivStatusName(status));
            ConsoleWrite(L"\n");
        }
        return 0;
    }

    result = SelectCardApplication(&status, *cardHandle);
    if (result != 0) {
        // The connection stays open: the scenario's closing step ends it.
        if (result == ERROR_PIV_FAILURE) {
            ConsolePrint(L"pivSelectCardApplication failed with error %s", PivStatusName(status));
            ConsoleWrite(L"\n");
        }
        return 0;
    }
    return 1;
}

int32_t Postamble(uint32_t* cardHandle, int32_t* loggedIn) {
    if (cardHandle == nullptr || loggedIn == nullptr) {
        ConsoleWrite(L"Postamble: bad parameter.");
        ConsoleWrite(L"\n");
        return 0;
    }

    uint32_t status = 0;
    if (*loggedIn == 1) {
        if (LogoutOfCardApplication(&status, *cardHandle) == ERROR_PIV_FAILURE) {
            ConsolePrint(L"pivLogoutOfCardApplication failed with error %s", PivStatusName(status));
            ConsoleWrite(L"\n");
        }
    }
    *loggedIn = 0;

    if (*cardHandle != 0) {
        if (Disconnect(&status, *cardHandle) == ERROR_PIV_FAILURE) {
            ConsolePrint(L"pivDisconnect failed with error %s", PivStatusName(status));
            ConsoleWrite(L"\n");
        }
    }
    *cardHandle = 0;
    return 1;
}

/*
 * Walks the reader list: the name at *offset, bounded by the list's end even
 * when its NUL is missing. Stops at an empty name, and once the offset is no
 * longer below length - 1 (unsigned): a one-byte name in the list's last byte
 * has no room for its NUL and is not taken.
 */
static bool NextReaderName(const uint8_t* list, uint32_t length, uint32_t* offset,
                           const char** name, uint32_t* nameLength) {
    if (length == 0 || *offset >= length - 1u || list[*offset] == 0)
        return false;
    const void* end = std::memchr(list + *offset, 0, length - *offset);
    const uint32_t span =
        end != nullptr ? static_cast<uint32_t>(static_cast<const uint8_t*>(end) - (list + *offset))
                       : length - *offset;
    *name = reinterpret_cast<const char*>(list + *offset);
    *nameLength = span;
    *offset += span + 1;
    return true;
}

int32_t GetSelectedReader(char* readerName) {
    if (readerName == nullptr) {
        ConsoleWrite(L"GetSelectedReader: bad parameter.");
        ConsoleWrite(L"\n");
        return 0;
    }

    uint8_t list[CALVEX_READER_LIST_SIZE];
    std::memset(list, 0, sizeof list);
    uint32_t length = sizeof list;
    if (ListReaders(list, &length) != 0) {
        ConsoleWrite(L"\n");
        return 0;
    }
    if (length == 0) {
        ConsoleWrite(L"No smart card reader connected.");
        ConsoleWrite(L"\n");
        return 0;
    }

    // Remember where each listed reader starts, so that the number the user
    // picks is always the reader shown under it, whatever was left out. An
    // entry takes at least 8 menu characters: the menu fills before this does.
    uint32_t listed[CALVEX_MENU_SIZE / 8];
    uint32_t count = 0;

    wchar_t menu[CALVEX_MENU_SIZE];
    std::memset(menu, 0, sizeof menu);
    std::wcscpy(menu, L"Select a reader:");

    uint32_t offset = 0;
    const char* name = nullptr;
    uint32_t nameLength = 0;
    while (count < sizeof listed / sizeof listed[0]) {
        const uint32_t start = offset;
        if (!NextReaderName(list, length, &offset, &name, &nameLength))
            break;
        // A name that would not fit the name buffer could not be connected to.
        if (nameLength >= CALVEX_READER_NAME_SIZE)
            continue;

        char shown[CALVEX_READER_NAME_SIZE];
        std::memset(shown, 0, sizeof shown);
        std::memcpy(shown, name, nameLength);
        const MenuEntryResult added = AppendMenuEntry(menu, CALVEX_MENU_SIZE, count + 1, shown);
        if (added == MENU_FULL)
            break;
        if (added == MENU_ENTRY_ADDED)
            listed[count++] = start;
    }
    std::wcscat(menu, L"\n");

    if (count == 0) {
        ConsoleWrite(L"No reader connected.");
        ConsoleWrite(L"\n");
        return 0;
    }

    uint32_t index = 0;
    GetUserChoice(menu, L"%u", &index);
    if (index == 0 || index > count) {
        ConsoleWrite(L"\n");
        ConsoleWrite(L"Bad reader index.");
        ConsoleWrite(L"\n");
        return 0;
    }

    offset = listed[index - 1];
    NextReaderName(list, length, &offset, &name, &nameLength);
    std::memset(readerName, 0, CALVEX_READER_NAME_SIZE);
    std::memcpy(readerName, name, nameLength);
    ConsoleWrite(L"\n");
    return 1;
}

uint32_t ListReaders(uint8_t* readerList, uint32_t* readerListLength) {
    if (readerListLength == nullptr) {
        ConsoleWrite(L"ListReaders: bad parameter.");
        return ERROR_INVALID_PARAMETER;
    }

    uint8_t buffer[CALVEX_READER_LIST_SIZE];
    std::memset(buffer, 0, sizeof buffer);
    std::memcpy(buffer, kReaderListRequest, sizeof kReaderListRequest);
    uint32_t length = sizeof buffer;
    uint32_t handle = 0;

    const uint32_t status = pivConnect(1, buffer, &length, &handle);

    // The caller's capacity is checked against the length as reported, so a
    // list that outgrew the buffer is answered as too large, not shown cut.
    // Only a caller that offers more than our buffer needs the cut.
    uint32_t result = 0;
    if (status != PIV_SUCCESS || length == 0) {
        *readerListLength = 0;
    } else if (length > *readerListLength) {
        *readerListLength = length;
        result = ERROR_INSUFFICIENT_BUFFER;
    } else {
        if (length > sizeof buffer)
            length = sizeof buffer;
        if (readerList != nullptr)
            std::memcpy(readerList, buffer, length);
        *readerListLength = length;
    }

    // Asking for the list may have opened a connection of its own.
    if (handle != 0)
        pivDisconnect(handle);
    return result;
}

uint32_t Connect(uint32_t* status, uint32_t* cardHandle, const char* readerName,
                 uint32_t readerNameSize) {
    if (status == nullptr || cardHandle == nullptr || readerName == nullptr ||
        readerNameSize == 0) {
        ConsoleWrite(L"Connect: bad parameter.");
        return ERROR_INVALID_PARAMETER;
    }

    const size_t nameLength = readerNameSize - 1;
    const size_t templateLength = 1 + BerLengthSize(nameLength) + nameLength + 2;
    const size_t descriptionLength = 2 + BerLengthSize(templateLength) + templateLength;
    if (descriptionLength > UINT32_MAX) {
        ConsoleWrite(L"Connect: bad parameter.");
        return ERROR_INVALID_PARAMETER;
    }

    uint8_t* description = static_cast<uint8_t*>(std::calloc(descriptionLength, 1));
    if (description == nullptr) {
        ConsoleWrite(L"Connect: allocation error.");
        return ERROR_OUTOFMEMORY;
    }

    uint8_t* p = description;
    *p++ = 0x7F;
    *p++ = 0x21;
    p = PutBerLength(p, templateLength);
    *p++ = 0x81;
    p = PutBerLength(p, nameLength);
    std::memcpy(p, readerName, nameLength);
    p += nameLength;
    *p++ = 0x90;
    *p++ = 0x00;

    uint32_t length = static_cast<uint32_t>(descriptionLength);
    *status = pivConnect(1, description, &length, cardHandle);
    std::free(description);

    if (*status == PIV_SUCCESS)
        return 0;
    *cardHandle = 0;
    return ERROR_PIV_FAILURE;
}

uint32_t SelectCardApplication(uint32_t* status, uint32_t cardHandle) {
    if (status == nullptr || cardHandle == 0) {
        ConsoleWrite(L"SelectCardApplication: bad parameter.");
        return ERROR_INVALID_PARAMETER;
    }

    uint8_t properties[512];
    std::memset(properties, 0, sizeof properties);
    uint32_t propertiesLength = sizeof properties;
    *status = pivSelectCardApplication(cardHandle, kPivAid, sizeof kPivAid, properties,
                                       &propertiesLength);
    return *status == PIV_SUCCESS ? 0 : ERROR_PIV_FAILURE;
}

uint32_t LogIntoCardApplication(uint32_t* status, uint32_t cardHandle, const uint8_t* pin,
                                uint32_t pinLength) {
    if (status == nullptr || pin == nullptr || cardHandle == 0 || pinLength == 0) {
        ConsoleWrite(L"LogIntoCardApplication: bad parameter.");
        return ERROR_INVALID_PARAMETER;
    }

    const size_t templateLength = 1 + BerLengthSize(pinLength) + pinLength + 3;
    const size_t authenticatorLength = 1 + BerLengthSize(templateLength) + templateLength;
    if (authenticatorLength > UINT32_MAX) {
        ConsoleWrite(L"LogIntoCardApplication: bad parameter.");
        return ERROR_INVALID_PARAMETER;
    }

    uint8_t* authenticator = static_cast<uint8_t*>(std::calloc(authenticatorLength, 1));
    if (authenticator == nullptr) {
        ConsoleWrite(L"LogIntoCardApplication: allocation error.");
        return ERROR_OUTOFMEMORY;
    }

    uint8_t* p = authenticator;
    *p++ = 0x67;
    p = PutBerLength(p, templateLength);
    *p++ = 0x81;
    p = PutBerLength(p, pinLength);
    std::memcpy(p, pin, pinLength);
    p += pinLength;
    *p++ = 0x83;
    *p++ = 0x01;
    *p++ = kPivPinKeyReference;

    *status = pivLogIntoCardApplication(cardHandle, authenticator,
                                        static_cast<uint32_t>(authenticatorLength));
    ConsoleWipe(authenticator, authenticatorLength);
    std::free(authenticator);
    return *status == PIV_SUCCESS ? 0 : ERROR_PIV_FAILURE;
}

uint32_t LogoutOfCardApplication(uint32_t* status, uint32_t cardHandle) {
    if (status == nullptr || cardHandle == 0) {
        ConsoleWrite(L"LogoutOfCardApplication: bad parameter.");
        return ERROR_INVALID_PARAMETER;
    }
    *status = pivLogoutOfCardApplication(cardHandle);
    return *status == PIV_SUCCESS ? 0 : ERROR_PIV_FAILURE;
}

uint32_t Disconnect(uint32_t* status, uint32_t cardHandle) {
    if (status == nullptr || cardHandle == 0) {
        ConsoleWrite(L"Disconnect: bad parameter.");
        return ERROR_INVALID_PARAMETER;
    }
    *status = pivDisconnect(cardHandle);
    return *status == PIV_SUCCESS ? 0 : ERROR_PIV_FAILURE;
}

/*
 * The PIN is the line's first word, each character becoming the byte of
 * the same value. A character that has no such byte spoils the whole word:
 * nothing is stored and the length is 0. Returns the bytes stored.
 */
static uint32_t ParsePinWord(const wchar_t* line, uint8_t* pin, uint32_t capacity) {
    const wchar_t* p = line;
    while (IsBlank(*p)) ++p;

    uint8_t word[CALVEX_LINE_SIZE];
    uint32_t length = 0;
    bool convertible = true;
    for (; *p != 0 && !IsBlank(*p); ++p) {
        if (static_cast<uint32_t>(*p) > 0xFF)
            convertible = false;
        if (length < sizeof word)
            word[length++] = static_cast<uint8_t>(*p);
    }

    uint32_t stored = 0;
    if (convertible && length > 0 && length < capacity) {
        std::memcpy(pin, word, length);
        pin[length] = 0;
        stored = length;
    }
    ConsoleWipe(word, sizeof word);
    return stored;
}

void DisplayPINInput(uint8_t* ucPIN, uint32_t* pinLength) {
    if (ucPIN == nullptr || pinLength == nullptr) {
        ConsoleWrite(L"\n");
        ConsoleWrite(L"DisplayPINInput: bad parameter.");
        ConsoleWrite(L"\n");
        return;
    }

    wchar_t line[CALVEX_LINE_SIZE];
    std::memset(line, 0, sizeof line);
    GetUserSecretInput(L"Enter your PIN", line);
    const size_t typed = ConsoleTextLength(line);

    if (typed + 1 > *pinLength) {
        ConsoleWrite(L"\n");
        ConsoleWrite(L"ucPIN is too small.");
        ConsoleWrite(L"\n");
        *pinLength = 0;
    } else {
        *pinLength = ParsePinWord(line, ucPIN, *pinLength);
        ConsoleWrite(L"\n");
    }
    ConsoleWipe(line, sizeof line);
}

bool LoginWithPIN(uint32_t* status, uint32_t cardHandle, int32_t* loggedIn) {
    uint8_t pin[CALVEX_PIN_SIZE];
    std::memset(pin, 0, sizeof pin);
    uint32_t pinLength = sizeof pin;
    DisplayPINInput(pin, &pinLength);

    const uint32_t result = LogIntoCardApplication(status, cardHandle, pin, pinLength);
    ConsoleWipe(pin, sizeof pin);
    if (result == ERROR_PIV_FAILURE) {
        ConsolePrint(L"pivLogIntoCardApplication failed with error %s", PivStatusName(*status));
        ConsoleWrite(L"\n");
    }
    if (result != 0)
        return false;
    *loggedIn = 1;
    return true;
}
