/* Another implementation of the BSI, as a user would put one in place of
 * ours: it tells its version and answers every other call as not
 * implemented. The clean-system test runs the installed dormund on it
 * through LD_LIBRARY_PATH. */
#include <ovbsi21.h>
#include <string.h>

uint32_t gscBsiUtilGetVersion(char* version, uint32_t* versionLength) {
    static const char text[] = "stand-in BSI 9.9";
    if (versionLength == NULL)
        return BSI_BAD_PARAM;
    if (version == NULL || *versionLength < sizeof text) {
        *versionLength = sizeof text;
        return version == NULL ? BSI_OK : BSI_INSUFFICIENT_BUFFER;
    }
    memcpy(version, text, sizeof text);
    *versionLength = sizeof text;
    return BSI_OK;
}

uint32_t gscBsiUtilGetReaderList(char* readerList, uint32_t* readerListLength) {
    return BSI_NOT_IMPLEMENTED;
}

uint32_t gscBsiUtilConnect(const char* readerName, uint32_t readerNameLength, uint32_t* hCard) {
    return BSI_NOT_IMPLEMENTED;
}

uint32_t gscBsiUtilDisconnect(uint32_t hCard) {
    return BSI_NOT_IMPLEMENTED;
}

uint32_t gscBsiUtilGetExtendedErrorText(uint32_t hCard, char* errorText) {
    return BSI_NO_TEXT_AVAILABLE;
}

uint32_t gscBsiUtilAcquireContext(uint32_t hCard, const char* aid, uint32_t aidLength,
                                  const PinAuthenticator* authenticators,
                                  uint32_t authenticatorCount) {
    return BSI_NOT_IMPLEMENTED;
}

uint32_t gscBsiUtilReleaseContext(uint32_t hCard, const char* aid, uint32_t aidLength) {
    return BSI_NOT_IMPLEMENTED;
}

uint32_t gscBsiGcGetContainerProperties(uint32_t hCard, const char* aid, uint32_t aidLength,
                                        ContainerRules* rules, uint32_t* containerSize,
                                        char* containerVersion) {
    return BSI_NOT_IMPLEMENTED;
}

uint32_t gscBsiGcReadTagList(uint32_t hCard, const char* aid, uint32_t aidLength, uint8_t* tags,
                             uint32_t* tagCount) {
    return BSI_NOT_IMPLEMENTED;
}

uint32_t gscBsiGcReadValue(uint32_t hCard, const char* aid, uint32_t aidLength, uint8_t tag,
                           uint8_t* value, uint32_t* valueLength) {
    return BSI_NOT_IMPLEMENTED;
}

uint32_t gscBsiGetCryptoProperties(uint32_t hCard, const char* aid, uint32_t aidLength,
                                   CryptoRules* rules, uint32_t* keyLength) {
    return BSI_NOT_IMPLEMENTED;
}

uint32_t gscBsiPkiCompute(uint32_t hCard, const char* aid, uint32_t aidLength, uint8_t algorithmId,
                          const char* data, uint32_t dataLength, char* result,
                          uint32_t* resultLength) {
    return BSI_NOT_IMPLEMENTED;
}

uint32_t gscBsiUtilBeginTransaction(uint32_t hCard, uint32_t blockingFlag) {
    return BSI_NOT_IMPLEMENTED;
}

uint32_t gscBsiUtilEndTransaction(uint32_t hCard) {
    return BSI_NOT_IMPLEMENTED;
}

uint32_t gscBsiUtilPassthru(uint32_t hCard, const char* commandApdu, uint32_t commandApduLength,
                            char* responseApdu, uint32_t* responseApduLength) {
    return BSI_NOT_IMPLEMENTED;
}

uint32_t gscXsiNotifySynchronizationStart(uint32_t hCard) {
    return BSI_NOT_IMPLEMENTED;
}

uint32_t gscXsiNotifySynchronizationEnd(uint32_t hCard) {
    return BSI_NOT_IMPLEMENTED;
}
