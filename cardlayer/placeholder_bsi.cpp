#include <cstring>

#include "ovbsi21.h"

extern "C" {

uint32_t gscBsiUtilGetVersion(char* version, uint32_t* versionLength) {
    if (versionLength == nullptr) return BSI_BAD_PARAM;
    const uint32_t needed = static_cast<uint32_t>(std::strlen(CARDMW_VERSION_TEXT)) + 1;
    if (version == nullptr) {
        *versionLength = needed;
        return BSI_OK;
    }
    if (*versionLength < needed) {
        *versionLength = needed;
        return BSI_INSUFFICIENT_BUFFER;
    }
    std::memcpy(version, CARDMW_VERSION_TEXT, needed);
    *versionLength = needed;
    return BSI_OK;
}

uint32_t gscBsiUtilGetReaderList(char* list, uint32_t* length) {
    if (length == nullptr) return BSI_BAD_PARAM;
    if (list != nullptr && *length >= 1) list[0] = '\0';
    *length = 1;
    return BSI_OK;
}

uint32_t gscBsiUtilConnect(const char*, uint32_t, uint32_t*) { return BSI_UNKNOWN_READER; }
uint32_t gscBsiUtilDisconnect(uint32_t) { return BSI_BAD_HANDLE; }
uint32_t gscBsiUtilGetExtendedErrorText(uint32_t, char* text) {
    if (text == nullptr) return BSI_BAD_PARAM;
    std::strncpy(text, "no card layer in this build", BSI_ERROR_TEXT_SIZE - 1);
    return BSI_OK;
}
uint32_t gscBsiUtilAcquireContext(uint32_t, const char*, uint32_t, const PinAuthenticator*,
                                  uint32_t) {
    return BSI_BAD_HANDLE;
}
uint32_t gscBsiUtilReleaseContext(uint32_t, const char*, uint32_t) { return BSI_BAD_HANDLE; }
uint32_t gscBsiGcGetContainerProperties(uint32_t, const char*, uint32_t, ContainerRules*,
                                        uint32_t*, char*) {
    return BSI_BAD_HANDLE;
}
uint32_t gscBsiGcReadTagList(uint32_t, const char*, uint32_t, uint8_t*, uint32_t*) {
    return BSI_BAD_HANDLE;
}
uint32_t gscBsiGcReadValue(uint32_t, const char*, uint32_t, uint8_t, uint8_t*, uint32_t*) {
    return BSI_BAD_HANDLE;
}
uint32_t gscBsiGetCryptoProperties(uint32_t, const char*, uint32_t, CryptoRules*, uint32_t*) {
    return BSI_BAD_HANDLE;
}
uint32_t gscBsiPkiCompute(uint32_t, const char*, uint32_t, uint8_t, const char*, uint32_t, char*,
                          uint32_t*) {
    return BSI_BAD_HANDLE;
}
uint32_t gscBsiUtilBeginTransaction(uint32_t, uint32_t) { return BSI_BAD_HANDLE; }
uint32_t gscBsiUtilEndTransaction(uint32_t) { return BSI_BAD_HANDLE; }
uint32_t gscBsiUtilPassthru(uint32_t, const char*, uint32_t, char*, uint32_t*) {
    return BSI_BAD_HANDLE;
}
uint32_t gscXsiNotifySynchronizationStart(uint32_t) { return BSI_BAD_HANDLE; }
uint32_t gscXsiNotifySynchronizationEnd(uint32_t) { return BSI_BAD_HANDLE; }
}
