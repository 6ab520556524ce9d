/*
 * PIV objects read: find which PIV data objects the card holds, let the
 * user pick one, log in first when the object wants the PIN, and dump it.
 */
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "calvex.h"
#include "console.h"

// Passes no buffer and a size of 0, so an object that is present answers PIV_INSUFFICIENT_BUFFER
// together with the size it needs. One reported with size 0 does not count, nor does a status
// other than the two tested here.
bool ProbeDataObject(uint32_t cardHandle, const char* oid, bool pinProtectedCounts) {
    uint32_t size = 0;
    const uint32_t status =
        pivGetData(cardHandle, oid, static_cast<uint32_t>(std::strlen(oid)), nullptr, &size);
    if (status == PIV_INSUFFICIENT_BUFFER)
        return size > 0;
    return pinProtectedCounts && status == PIV_SECURITY_CONDITIONS_NOT_SATISFIED;
}

// On entry *count is the room in indexList, on return the number found. With room for 2 and 5
// found, *count becomes 5 and nothing is copied. The room is checked even when indexList is null.
uint32_t ReportFound(const int32_t* found, uint32_t foundCount, int32_t* indexList,
                     uint32_t* count) {
    if (foundCount == 0) {
        *count = 0;
        return 0;
    }
    if (*count < foundCount) {
        *count = foundCount;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    if (indexList != nullptr)
        std::memcpy(indexList, found, foundCount * sizeof found[0]);
    *count = foundCount;
    return 0;
}

uint32_t ListObjects(uint32_t cardHandle, int32_t* indexList, uint32_t* count) {
    if (cardHandle == 0 || count == nullptr) {
        ConsoleWrite(L"ListObjects: bad parameter.");
        return ERROR_INVALID_PARAMETER;
    }

    // Holds row numbers of PivObjectTable in table order, one at most per row, so it cannot
    // overflow. If only rows 0 and 2 are on the card it starts {0, 2}.
    int32_t found[PIV_OBJECT_COUNT];
    uint32_t foundCount = 0;
    for (uint32_t j = 0; j < PIV_OBJECT_COUNT; ++j) {
        // An object the card sizes only after the PIN is there all the same.
        if (ProbeDataObject(cardHandle, PivObjectTable[j].oid, true))
            found[foundCount++] = static_cast<int32_t>(j);
    }
    return ReportFound(found, foundCount, indexList, count);
}

// Does not check the row; it must come from ListObjects.
static const char* ObjectName(int32_t row) {
    return PivObjectTable[row].name;
}

static const ListedMenu kObjectMenu = {L"Select a piv object:", L"No piv object available.",
                                       L"Bad piv object index.", ObjectName};

// Returns a row of PivObjectTable, or -1 when nothing was chosen. The list has room for the whole
// table, so ListObjects cannot find it too small.
int32_t GetSelectedObject(uint32_t cardHandle) {
    uint32_t count = PIV_OBJECT_COUNT;
    int32_t indexList[PIV_OBJECT_COUNT];
    for (int32_t& entry : indexList) entry = -1;

    if (cardHandle == 0) {
        ConsoleWrite(L"GetSelectedObject: bad parameter.");
        ConsoleWrite(L"\n");
        return -1;
    }

    if (ListObjects(cardHandle, indexList, &count) != 0) {
        ConsoleWrite(L"\n");
        return -1;
    }
    return ChooseListedRow(&kObjectMenu, indexList, count);
}

// Serves two calls in a row: with null data it reports the size through *dataLength and
// ERROR_INSUFFICIENT_BUFFER, then with a buffer of that size it reads. On ERROR_PIV_FAILURE
// *dataLength is unchanged and *status holds the reason.
uint32_t ReadObject(uint32_t* status, uint32_t cardHandle, int32_t index, uint8_t* data,
                    uint32_t* dataLength) {
    if (status == nullptr || dataLength == nullptr || cardHandle == 0 || index < 0 ||
        index >= static_cast<int32_t>(PIV_OBJECT_COUNT)) {
        ConsoleWrite(L"ReadObject: bad parameter.");
        return ERROR_INVALID_PARAMETER;
    }

    // The library fills a buffer of ours; the caller's gets only what fits.
    uint8_t* buffer = nullptr;
    uint32_t size = 0;
    if (data != nullptr && *dataLength != 0) {
        buffer = static_cast<uint8_t*>(std::calloc(*dataLength, 1));
        if (buffer == nullptr) {
            ConsoleWrite(L"ReadObject: allocation error.");
            return ERROR_OUTOFMEMORY;
        }
        size = *dataLength;
    }
    // Kept apart because pivGetData overwrites size, and the copy below must still know how much
    // was allocated.
    const uint32_t capacity = size;

    const char* oid = PivObjectTable[index].oid;
    *status = pivGetData(cardHandle, oid, static_cast<uint32_t>(std::strlen(oid)), buffer, &size);

    uint32_t result = ERROR_PIV_FAILURE;
    if (*status == PIV_SUCCESS) {
        // Only what fits our buffer can have been written; without a buffer
        // nothing is copied and the size is passed on as it came.
        if (buffer != nullptr) {
            if (size > capacity)
                size = capacity;
            std::memcpy(data, buffer, size);
        }
        *dataLength = size;
        result = 0;
    } else if (*status == PIV_INSUFFICIENT_BUFFER) {
        *dataLength = size;
        result = ERROR_INSUFFICIENT_BUFFER;
    }
    std::free(buffer);
    return result;
}

/* Everything between the two ends of the connection; 1 when the object was
 * shown or found empty. */
static int32_t ReadChosenObject(uint32_t* cardHandle, int32_t* loggedIn) {
    // The early returns below do not log out or disconnect; ObjectsReadScenario does both through
    // the handle and the login flag.
    uint32_t status = 0;

    if (Preamble(cardHandle) == 0)
        return 0;

    const int32_t index = GetSelectedObject(*cardHandle);
    if (index == -1)
        return 0;

    // The login comes before the size query, since a protected object may refuse even its size
    // without the PIN. LoginWithPIN sets *loggedIn, which is what makes Postamble log out.
    if (PivObjectTable[index].pinRequired == 1) {
        if (!LoginWithPIN(&status, *cardHandle, loggedIn))
            return 0;
    }

    uint32_t objectLength = 0;
    uint32_t result = ReadObject(&status, *cardHandle, index, nullptr, &objectLength);
    // Without a buffer, ERROR_INSUFFICIENT_BUFFER is the answer that carries the size, so here it
    // means going on.
    if (result != ERROR_INSUFFICIENT_BUFFER) {
        if (result == ERROR_PIV_FAILURE) {
            ConsolePrint(L"pivGetData failed with error %s", PivStatusName(status));
            ConsoleWrite(L"\n");
        }
        return 0;
    }

    if (objectLength == 0) {
        ConsoleWrite(L"Empty piv object.");
        return 1;
    }

    // A size above the limit takes the same path as a failed allocation. Zero was handled above,
    // so null cannot stem from an empty request.
    uint8_t* object = objectLength <= CALVEX_MAX_OBJECT_SIZE
                          ? static_cast<uint8_t*>(std::calloc(objectLength, 1))
                          : nullptr;
    if (object == nullptr) {
        ConsoleWrite(L"Memory allocation error");
        ConsoleWrite(L"\n");
        return 0;
    }

    // objectLength goes in as the buffer's size and comes back as the bytes read, which is the
    // length to dump.
    result = ReadObject(&status, *cardHandle, index, object, &objectLength);
    if (result == 0) {
        ConsoleWrite(L"Object data:");
        ConsoleWrite(L"\n");
        DisplayData(object, objectLength);
    } else if (result == ERROR_PIV_FAILURE) {
        ConsolePrint(L"pivGetData failed with error %s", PivStatusName(status));
        ConsoleWrite(L"\n");
    }
    std::free(object);
    return result == 0 ? 1 : 0;
}

int32_t ObjectsReadScenario(void) {
    uint32_t cardHandle = 0;
    int32_t loggedIn = 0;

    // Postamble must follow whatever the outcome, because Preamble can fail with the connection
    // already open. If no connection was made the handle is still 0 and Postamble skips both
    // logout and disconnect.
    int32_t result = ReadChosenObject(&cardHandle, &loggedIn);
    // A failed logout or disconnect is only printed by Postamble, which still returns 1, so it
    // does not turn a completed read into an aborted one.
    if (Postamble(&cardHandle, &loggedIn) == 0)
        result = 0;
    return result;
}
