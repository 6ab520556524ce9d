// libovbsi21 as a hostile card library for dormund: random statuses and
// handles, lengths and counts above the buffers or disagreeing between the
// length query and the read, reader lists without their NULs, any access
// rules and key lengths, texts with control bytes. Seeded by
// CARDMW_ADVERSARY_SEED.
#include "adversary.h"
#include "ovbsi21.h"

using namespace adversary;

namespace {
const std::uint32_t statuses[] = {
    BSI_ACCESS_DENIED,       BSI_ACR_NOT_AVAILABLE, BSI_BAD_AID,
    BSI_BAD_ALGO_ID,         BSI_BAD_AUTH,          BSI_BAD_HANDLE,
    BSI_BAD_PARAM,           BSI_BAD_TAG,           BSI_CARD_ABSENT,
    BSI_CARD_REMOVED,        BSI_NO_SPSSERVICE,     BSI_IO_ERROR,
    BSI_INSUFFICIENT_BUFFER, BSI_NO_CARDSERVICE,    BSI_NO_MORE_SPACE,
    BSI_PIN_BLOCKED,         BSI_TAG_EXISTS,        BSI_TIMEOUT_ERROR,
    BSI_TERMINAL_AUTH,       BSI_NO_TEXT_AVAILABLE, BSI_UNKNOWN_ERROR,
    BSI_UNKNOWN_READER,      BSI_NOT_TRANSACTED,    BSI_NOT_IMPLEMENTED};

std::uint32_t pick() {
    return status(statuses, sizeof statuses / sizeof statuses[0]);
}

std::uint32_t rule() {
    static const std::uint32_t rules[] = {
        BSI_ACR_ALWAYS,        BSI_ACR_NEVER, BSI_ACR_XAUTH,          BSI_ACR_XAUTH_OR_PIN,
        BSI_SECURE_CHANNEL_OP, BSI_ACR_PIN,   BSI_ACR_XAUTH_THEN_PIN, BSI_SECURE_CHANNEL_ISO};
    return chance(90) ? rules[below(8)] : next();
}

// A two-call output: the length query answers some length; the read cuts
// the bytes to the buffer and reports any length. text: a NUL ends the
// bytes, as the BSI's hexadecimal texts do (now and then it is missing).
std::uint32_t output(void* out, std::uint32_t* length, bool text) {
    if (length == nullptr)
        return BSI_BAD_PARAM;
    const std::uint32_t capacity = *length;
    std::string data = bytes(size());
    if (text && chance(80))
        data.push_back('\0');
    fill(out, capacity, data);
    *length = adversary::length(capacity, static_cast<std::uint32_t>(data.size()));
    return pick();
}
}  // namespace

extern "C" {

uint32_t gscBsiUtilGetVersion(char* version, uint32_t* versionLength) {
    if (chance(3))
        return pick();
    return output(version, versionLength, true) == 0 || chance(90) ? 0 : pick();
}

uint32_t gscBsiUtilGetReaderList(char* readerList, uint32_t* readerListLength) {
    if (readerListLength == nullptr)
        return BSI_BAD_PARAM;
    const std::uint32_t capacity = *readerListLength;
    const std::string list = adversary::readerList();
    fill(readerList, capacity, list);
    *readerListLength = adversary::length(capacity, static_cast<std::uint32_t>(list.size()));
    return chance(75) ? 0 : pick();
}

uint32_t gscBsiUtilConnect(const char*, uint32_t, uint32_t* hCard) {
    if (hCard != nullptr && chance(90))
        *hCard = chance(10) ? BSI_NO_HANDLE : next();
    return pick();
}

uint32_t gscBsiUtilDisconnect(uint32_t) {
    return pick();
}

uint32_t gscBsiUtilGetExtendedErrorText(uint32_t, char* errorText) {
    if (errorText == nullptr)
        return BSI_BAD_PARAM;
    // Up to the whole buffer, sometimes without a NUL.
    std::string text = bytes(below(BSI_ERROR_TEXT_SIZE + 1));
    if (chance(80))
        text.push_back('\0');
    fill(errorText, BSI_ERROR_TEXT_SIZE, text);
    return chance(85) ? 0 : pick();
}

uint32_t gscBsiUtilAcquireContext(uint32_t, const char*, uint32_t, const PinAuthenticator*,
                                  uint32_t) {
    return pick();
}

uint32_t gscBsiUtilReleaseContext(uint32_t, const char*, uint32_t) {
    return pick();
}

uint32_t gscBsiGcGetContainerProperties(uint32_t, const char*, uint32_t, ContainerRules* rules,
                                        uint32_t* containerSize, char* containerVersion) {
    if (rules != nullptr)
        for (auto& r : rules->rules) r.ruleType = rule();
    if (containerSize != nullptr)
        *containerSize = adversary::length(0, below(70000));
    if (containerVersion != nullptr)
        containerVersion[0] = static_cast<char>(next());
    return pick();
}

uint32_t gscBsiGcReadTagList(uint32_t, const char*, uint32_t, uint8_t* tags, uint32_t* tagCount) {
    return output(tags, tagCount, false);
}

uint32_t gscBsiGcReadValue(uint32_t, const char*, uint32_t, uint8_t, uint8_t* value,
                           uint32_t* valueLength) {
    return output(value, valueLength, false);
}

uint32_t gscBsiGetCryptoProperties(uint32_t, const char*, uint32_t, CryptoRules* rules,
                                   uint32_t* keyLength) {
    if (rules != nullptr)
        for (auto& r : rules->rules) r.ruleType = rule();
    if (keyLength != nullptr) {
        static const std::uint32_t lengths[] = {0,    17,   18,         128,       256,
                                                2048, 2049, 0x7FFFFFFF, 0xFFFFFFFF};
        *keyLength = chance(80) ? lengths[below(9)] : next();
    }
    return pick();
}

uint32_t gscBsiPkiCompute(uint32_t, const char*, uint32_t, uint8_t, const char*, uint32_t,
                          char* result, uint32_t* resultLength) {
    return output(result, resultLength, true);
}

uint32_t gscBsiUtilBeginTransaction(uint32_t, uint32_t) {
    return pick();
}
uint32_t gscBsiUtilEndTransaction(uint32_t) {
    return pick();
}

uint32_t gscBsiUtilPassthru(uint32_t, const char*, uint32_t, char* responseApdu,
                            uint32_t* responseApduLength) {
    return output(responseApdu, responseApduLength, true);
}

uint32_t gscXsiNotifySynchronizationStart(uint32_t) {
    return pick();
}
uint32_t gscXsiNotifySynchronizationEnd(uint32_t) {
    return pick();
}

}  // extern "C"
