#include "containers.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace cardmw::bsi {

std::optional<Bytes> aidBytes(const char* aid, std::uint32_t aidLength) {
    if (aid == nullptr)
        return std::nullopt;
    const std::size_t length = strnlen(aid, aidLength);
    auto bytes = fromHex(std::string_view(aid, length));
    if (!bytes || bytes->empty())
        return std::nullopt;
    return bytes;
}

const PivObject* genericContainer(ByteView aid) {
    constexpr std::size_t prefix = sizeof containerAidPrefix;
    if (aid.size() != prefix + 2 ||
        !std::equal(std::begin(containerAidPrefix), std::end(containerAidPrefix), aid.begin()))
        return nullptr;
    return pivObjectByContainer(static_cast<std::uint16_t>(aid[prefix] << 8 | aid[prefix + 1]));
}

const PivKey* pkiContainer(ByteView aid) {
    const PivObject* object = genericContainer(aid);
    return object == nullptr ? nullptr : pivKeyByCertificateTag(object->tag);
}

bool pinContainer(ByteView aid) {
    auto is = [&](ByteView id) {
        return aid.size() == id.size() && std::equal(id.begin(), id.end(), aid.begin());
    };
    return is(pivAid) || is(pivAidTruncated) || is(accessControlAid) ||
           genericContainer(aid) != nullptr;
}

}  // namespace cardmw::bsi
