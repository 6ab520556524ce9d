// libovpivapi as a hostile card library for calvex: random statuses, handles,
// lengths above the buffers, reader lists without their NULs, sizes that
// disagree between the probe and the read. Seeded by CARDMW_ADVERSARY_SEED.
#include "adversary.h"
#include "ovpivapi.h"

using namespace adversary;

namespace {
const std::uint32_t statuses[] = {PIV_CONNECTION_DESCRIPTION_MALFORMED,
                                  PIV_CONNECTION_FAILURE,
                                  PIV_CONNECTION_LOCKED,
                                  PIV_INVALID_CARD_HANDLE,
                                  PIV_CARD_APPLICATION_NOT_FOUND,
                                  PIV_AUTHENTICATOR_MALFORMED,
                                  PIV_AUTHENTICATION_FAILURE,
                                  PIV_INVALID_OID,
                                  PIV_DATA_OBJECT_NOT_FOUND,
                                  PIV_SECURITY_CONDITIONS_NOT_SATISFIED,
                                  PIV_INVALID_KEYREF_OR_ALGORITHM,
                                  PIV_INPUT_BYTES_MALFORMED,
                                  PIV_INSUFFICIENT_CARD_RESOURCE,
                                  PIV_UNSUPPORTED_CRYPTOGRAPHIC_MECHANISM,
                                  PIV_INSUFFICIENT_BUFFER,
                                  PIV_CARD_READER_ERROR};

std::uint32_t pick() {
    return status(statuses, sizeof statuses / sizeof statuses[0]);
}

// Output of a two-call function: with no buffer, most often "insufficient"
// with some length; with one, bytes cut to it and any length.
std::uint32_t output(std::uint8_t* out, std::uint32_t* length) {
    if (length == nullptr)
        return PIV_INSUFFICIENT_BUFFER;
    const std::uint32_t capacity = *length;
    const std::string data = bytes(size());
    fill(out, capacity, data);
    *length = adversary::length(capacity, static_cast<std::uint32_t>(data.size()));
    if (out == nullptr && chance(70))
        return PIV_INSUFFICIENT_BUFFER;
    return pick();
}
}  // namespace

extern "C" {

uint32_t pivMiddlewareVersion(char* version) {
    if (version == nullptr)
        return PIV_INSUFFICIENT_BUFFER;
    const std::string text = bytes(below(PIV_VERSION_BUFFER_SIZE));
    fill(version, PIV_VERSION_BUFFER_SIZE - 1, text);
    version[text.size() < PIV_VERSION_BUFFER_SIZE - 1 ? text.size() : PIV_VERSION_BUFFER_SIZE - 1] =
        '\0';
    return chance(95) ? 0 : pick();
}

uint32_t pivConnect(uint8_t, uint8_t* description, uint32_t* length, uint32_t* cardHandle) {
    if (description == nullptr || length == nullptr)
        return PIV_CONNECTION_DESCRIPTION_MALFORMED;
    // An empty name (81 00) asks for the list.
    bool listQuery = false;
    for (std::uint32_t i = 0; i + 1 < *length && i < 8; ++i)
        if (description[i] == 0x81 && description[i + 1] == 0x00)
            listQuery = true;
    if (listQuery) {
        const std::uint32_t capacity = *length;
        const std::string list = readerList();
        fill(description, capacity, list);
        *length = adversary::length(capacity, static_cast<std::uint32_t>(list.size()));
        return chance(75) ? 0 : pick();
    }
    if (cardHandle != nullptr && chance(90))
        *cardHandle = chance(10) ? 0 : next();
    return pick();
}

uint32_t pivSelectCardApplication(uint32_t, const uint8_t*, uint32_t, uint8_t* properties,
                                  uint32_t* length) {
    return output(properties, length);
}

uint32_t pivLogIntoCardApplication(uint32_t, const uint8_t*, uint32_t) {
    return pick();
}

uint32_t pivGetData(uint32_t, const char*, uint32_t, uint8_t* data, uint32_t* length) {
    return output(data, length);
}

uint32_t pivCrypt(uint32_t, uint8_t, uint8_t, const uint8_t*, uint32_t, uint8_t* out,
                  uint32_t* length) {
    return output(out, length);
}

uint32_t pivLogoutOfCardApplication(uint32_t) {
    return pick();
}

uint32_t pivDisconnect(uint32_t) {
    return pick();
}

}  // extern "C"
