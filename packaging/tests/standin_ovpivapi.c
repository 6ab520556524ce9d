/* Another implementation of the PIV client API, as a user would put one in
 * place of ours: it tells its version, lists no reader and refuses the
 * rest. The clean-system test runs the installed calvex on it through
 * LD_LIBRARY_PATH. */
#include <ovpivapi.h>
#include <string.h>

uint32_t pivMiddlewareVersion(char* version) {
    if (version == NULL)
        return PIV_INSUFFICIENT_BUFFER;
    strcpy(version, "stand-in PIV 9.9");
    return PIV_SUCCESS;
}

uint32_t pivConnect(uint8_t sharedConnection, uint8_t* connectionDescription,
                    uint32_t* connectionDescriptionLength, uint32_t* cardHandle) {
    *connectionDescriptionLength = 0;
    return PIV_SUCCESS;
}

uint32_t pivSelectCardApplication(uint32_t cardHandle, const uint8_t* aid, uint32_t aidLength,
                                  uint8_t* applicationProperties,
                                  uint32_t* applicationPropertiesLength) {
    return PIV_INVALID_CARD_HANDLE;
}

uint32_t pivLogIntoCardApplication(uint32_t cardHandle, const uint8_t* authenticator,
                                   uint32_t authenticatorLength) {
    return PIV_INVALID_CARD_HANDLE;
}

uint32_t pivGetData(uint32_t cardHandle, const char* oid, uint32_t oidLength, uint8_t* data,
                    uint32_t* dataLength) {
    return PIV_INVALID_CARD_HANDLE;
}

uint32_t pivCrypt(uint32_t cardHandle, uint8_t algorithmIdentifier, uint8_t keyReference,
                  const uint8_t* algorithmInput, uint32_t algorithmInputLength,
                  uint8_t* algorithmOutput, uint32_t* algorithmOutputLength) {
    return PIV_INVALID_CARD_HANDLE;
}

uint32_t pivLogoutOfCardApplication(uint32_t cardHandle) {
    return PIV_INVALID_CARD_HANDLE;
}

uint32_t pivDisconnect(uint32_t cardHandle) {
    return PIV_INVALID_CARD_HANDLE;
}
