#include <cstring>

#include "ovpivapi.h"

extern "C" {

uint32_t pivMiddlewareVersion(char* version) {
    if (version == nullptr) return PIV_INSUFFICIENT_BUFFER;
    std::strncpy(version, CARDMW_VERSION_TEXT, PIV_VERSION_BUFFER_SIZE - 1);
    return PIV_SUCCESS;
}

uint32_t pivConnect(uint8_t, uint8_t* description, uint32_t* length, uint32_t*) {
    if (description == nullptr || length == nullptr) return PIV_CONNECTION_DESCRIPTION_MALFORMED;
    if (*length >= 5 && description[4] == 0) {  // empty reader name: the reader list
        *length = 0;
        return PIV_SUCCESS;
    }
    return PIV_CONNECTION_FAILURE;
}

uint32_t pivSelectCardApplication(uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return PIV_INVALID_CARD_HANDLE;
}
uint32_t pivLogIntoCardApplication(uint32_t, const uint8_t*, uint32_t) {
    return PIV_INVALID_CARD_HANDLE;
}
uint32_t pivGetData(uint32_t, const char*, uint32_t, uint8_t*, uint32_t*) {
    return PIV_INVALID_CARD_HANDLE;
}
uint32_t pivCrypt(uint32_t, uint8_t, uint8_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return PIV_INVALID_CARD_HANDLE;
}
uint32_t pivLogoutOfCardApplication(uint32_t) { return PIV_INVALID_CARD_HANDLE; }
uint32_t pivDisconnect(uint32_t) { return PIV_INVALID_CARD_HANDLE; }
}
