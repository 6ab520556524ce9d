// The one card connection: reader menu, connection, and the closing step
// that every scenario ends with.
#include <cstdlib>
#include <cstring>
#include <cwctype>

#include "console.h"
#include "dormund.h"

uint32_t g_hCard = BSI_NO_HANDLE;

namespace {

// The reader choice as a "%d" parse reads it: leading white space skipped,
// an optional sign, then digits; whatever follows is ignored. A line without
// a number leaves the choice at 0. A number beyond the 32-bit range is taken
// as too large rather than wrapped onto a listed reader.
uint32_t ParseChoice(const wchar_t* line) {
    const wchar_t* p = line;
    while (*p != L'\0' && std::iswspace(static_cast<wint_t>(*p))) ++p;
    bool negative = false;
    if (*p == L'+' || *p == L'-') {
        negative = *p == L'-';
        ++p;
    }
    if (*p < L'0' || *p > L'9')
        return 0;
    uint64_t value = 0;
    for (; *p >= L'0' && *p <= L'9'; ++p) {
        value = value * 10 + static_cast<uint64_t>(*p - L'0');
        if (value > 0x80000000u)
            return 0xFFFFFFFFu;
    }
    if (negative)
        return static_cast<uint32_t>(0u - static_cast<uint32_t>(value));
    if (value > 0x7FFFFFFFu)
        return 0xFFFFFFFFu;
    return static_cast<uint32_t>(value);
}

}  // namespace

void ParseReaderList(const char* list, uint32_t listLength, ReaderEntry* table, uint32_t* count) {
    *count = 0;
    if (listLength < 3)
        return;
    // Reader names are single-byte text here: a character is a byte.
    const uint32_t limit = listLength - 2;
    uint32_t offset = 0;
    do {
        const uint32_t max = listLength - offset - 2;
        const uint32_t nameLength = static_cast<uint32_t>(strnlen(list + offset, max));
        // A name that cannot fit an entry is passed over, and the menu stops
        // at the table's size, so that every number shown can be chosen.
        if (nameLength < kReaderNameSize) {
            ReaderEntry& entry = table[*count];
            std::memcpy(entry.name, list + offset, nameLength);
            entry.name[nameLength] = '\0';
            entry.nameLength = nameLength;
            ConsolePrintNarrow("\n\t %d: %s|", static_cast<int32_t>(*count + 1), entry.name);
            ++*count;
        }
        offset += nameLength + 1;
    } while (offset < limit && *count < kMaxReaders);
}

namespace {

// Fetches the reader list of listLength bytes, shows the menu, takes the
// choice and connects. BSI_OK also when there turned out to be nothing to
// connect to (no memory for the list, or the readers went between the two
// list calls): g_hCard then stays unset.
uint32_t ChooseAndConnect(uint32_t listLength) {
    char* list = static_cast<char*>(AllocateZeroed(listLength));
    if (list == nullptr)
        return BSI_OK;
    const uint32_t capacity = listLength;
    uint32_t status = gscBsiUtilGetReaderList(list, &listLength);
    if (status != BSI_OK) {
        ConsolePrint(L"\nCalling gscBsiUtilGetReaderList failed");
        PrintLastError();
        std::free(list);
        return status;
    }
    if (listLength > capacity)
        listLength = capacity;
    if (listLength <= 2) {
        std::free(list);
        ConsolePrint(L"\nNo available readers....");
        return BSI_OK;
    }

    ReaderEntry readers[kMaxReaders];
    uint32_t count = 0;
    ConsolePrint(L"\nSelect a reader:");
    ParseReaderList(list, listLength, readers, &count);
    std::free(list);

    wchar_t line[kLineSize];
    PromptLine(L"\nEnter Reader choice", line);
    const uint32_t choice = ParseChoice(line);
    if (choice == 0 || choice > count) {
        ConsolePrint(L"\nInvalid Choice... Exiting scenario.");
        return kOwnFailure;
    }

    const ReaderEntry& reader = readers[choice - 1];
    // The handle is taken only from a successful connection, whatever the
    // library leaves in its out-argument otherwise.
    uint32_t handle = BSI_NO_HANDLE;
    status = gscBsiUtilConnect(reader.name, reader.nameLength + 1, &handle);
    if (status != BSI_OK) {
        ConsolePrint(L"\nCalling gscBsiUtilConnect failed.");
        PrintLastError();
        return status;
    }
    g_hCard = handle;
    return BSI_OK;
}

}  // namespace

uint32_t ConnectToReader(void) {
    uint32_t status;
    if (g_hCard != BSI_NO_HANDLE) {
        ConsolePrint(L"\n Already connected, first disconnect\n");
        status = gscBsiUtilDisconnect(g_hCard);
        PrintBsiStatus(status);
        if (status != BSI_OK) {
            ConsolePrint(L"\nCalling gscBsiUtilDisconnect failed.");
            PrintLastError();
            return status;
        }
        g_hCard = BSI_NO_HANDLE;
    }

    uint32_t listLength = 0;
    status = gscBsiUtilGetReaderList(nullptr, &listLength);
    if (status != BSI_OK) {
        ConsolePrint(L"\nCalling gscBsiUtilGetReaderList failed.");
        PrintLastError();
        return status;
    }

    if (listLength <= 2) {
        ConsolePrint(L"\nNo available readers....");
    } else {
        status = ChooseAndConnect(listLength);
        if (status != BSI_OK)
            return status;
    }

    ConsolePrint(L" Card Connection handle : %d\n", static_cast<int32_t>(g_hCard));
    return BSI_OK;
}

void CloseConnection(void) {
    if (gscBsiUtilDisconnect(g_hCard) != BSI_OK) {
        ConsolePrint(L"\nCalling gscBsiUtilDisconnect failed.");
        PrintLastError();
    }
    g_hCard = BSI_NO_HANDLE;
}

void CloseLeftOpenConnection(void) {
    if (g_hCard == BSI_NO_HANDLE)
        return;
    ConsolePrint(L"\n Disonnecting from reader\n");
    gscBsiUtilDisconnect(g_hCard);
}
