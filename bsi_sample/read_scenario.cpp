// Menu entry 2: the data items of a generic container, read free or behind
// a PIN context.
#include <cstdlib>

#include "console.h"
#include "dormund.h"

uint32_t ReadTagList(const char* aid, uint32_t aidLength, uint8_t** list, uint32_t* count) {
    uint32_t status = gscBsiGcReadTagList(g_hCard, aid, aidLength, nullptr, count);
    if (status != BSI_OK) {
        ConsolePrint(L"\nCalling gscBsiGcReadTagList failed.");
        PrintLastError();
        return status;
    }
    ConsolePrint(L"\n\t %d Tag(s) in container", static_cast<int32_t>(*count));
    if (*count == 0)
        return BSI_OK;

    const uint32_t size = *count;
    *list = size <= kMaxItemSize ? static_cast<uint8_t*>(AllocateZeroed(size)) : nullptr;
    if (*list == nullptr) {
        ConsolePrint(L"Failed to allocate memory.\n");
        return kOwnFailure;
    }
    status = gscBsiGcReadTagList(g_hCard, aid, aidLength, *list, count);
    if (*count > size)
        *count = size;
    if (status != BSI_OK) {
        ConsolePrint(L"\nCalling gscBsiGcReadTagList failed");
        PrintLastError();
        return status;
    }
    return BSI_OK;
}

uint32_t ReadTagValue(const char* aid, uint32_t aidLength, uint8_t tag) {
    uint32_t length = 0;
    uint32_t status = gscBsiGcReadValue(g_hCard, aid, aidLength, tag, nullptr, &length);
    if (status != BSI_OK) {
        ConsolePrint(L"\nCalling gscBsiGcReadValue failed.");
        PrintLastError();
        return status;
    }
    ConsolePrint(L"\t Data value length: %d\n", static_cast<int32_t>(length));
    if (length == 0)
        return BSI_OK;

    const uint32_t size = length;
    auto* value = size <= kMaxItemSize ? static_cast<uint8_t*>(AllocateZeroed(size)) : nullptr;
    if (value == nullptr)
        return BSI_OK;  // this item is passed over; the next one follows
    status = gscBsiGcReadValue(g_hCard, aid, aidLength, tag, value, &length);
    if (status != BSI_OK) {
        ConsolePrintNarrow("Calling gscBsiGcReadValue failed.");
        PrintLastError();
        std::free(value);
        return status;
    }
    if (length > size)
        length = size;
    ConsolePrint(L"\tData Value: %*.*S|\n", static_cast<int32_t>(length),
                 static_cast<int32_t>(length), reinterpret_cast<const char*>(value));
    std::free(value);
    return BSI_OK;
}

void ReadDataScenario(void) {
    uint32_t rule = BSI_ACR_ALWAYS;
    char genericAid[kHexTextSize];
    uint32_t genericAidLength = kHexTextSize;
    char pinAid[kHexTextSize];
    uint32_t pinAidLength = kHexTextSize;
    uint8_t* tags = nullptr;
    uint32_t tagCount = 0;

    ConsolePrint(L"\nStarting Read Data Scenario\n");
    if (ConnectToReader() != BSI_OK || g_hCard == BSI_NO_HANDLE) {
        ConsolePrint(L"\n\nFinished Read Data Scenario\n");
        return;
    }

    PromptHexString(L"\nEnter Generic Container AID (hexadecimal string; ex.: \"A0000000790300\")",
                    genericAid, &genericAidLength);
    if (GetContainerAcr(genericAid, genericAidLength, &rule) == BSI_OK) {
        bool pinContextOpen = false;
        bool ready = true;
        if (rule == BSI_ACR_PIN) {
            PromptHexString(
                L"\nEnter PIN Container AID (hexadecimal string; ex.: \"A0000000790300\")", pinAid,
                &pinAidLength);
            pinContextOpen = AcquirePinContext(pinAid, pinAidLength) == BSI_OK;
            ready = pinContextOpen;
        }
        if (ready) {
            if (ReadTagList(genericAid, genericAidLength, &tags, &tagCount) != BSI_OK) {
                // The PIN context stays open on this path: the disconnection
                // of the closing step ends it.
                std::free(tags);
                tags = nullptr;
            } else {
                for (uint32_t i = 0; i < tagCount; ++i) {
                    ConsolePrint(L"%d, reading data for tag %x:\n", static_cast<int32_t>(i + 1),
                                 static_cast<unsigned>(tags[i]));
                    if (ReadTagValue(genericAid, genericAidLength, tags[i]) != BSI_OK)
                        break;
                }
                if (pinContextOpen)
                    ReleasePinContext(pinAid, pinAidLength);
            }
        }
    }

    CloseConnection();
    std::free(tags);
    ConsolePrint(L"\n\nFinished Read Data Scenario\n");
}
