// What the BSI library's calls carry, in the decoder's words: a generic
// container is the PIV object behind it, so its tags and values read as
// that object's elements.
#include <array>

#include "core/tlv.h"
#include "ovbsi21.h"
#include "piv/data_model.h"
#include "piv/decoder_parts.h"
#include "piv/piv_objects.h"

namespace cardmw::piv_decode {

using namespace parts;

namespace {

std::string containerName(std::uint16_t id) {
    const std::uint8_t bytes[] = {static_cast<std::uint8_t>(id >> 8),
                                  static_cast<std::uint8_t>(id)};
    const PivObject* object = pivObjectByContainer(id);
    return "container " + toHex(bytes) +
           (object != nullptr ? " (" + std::string(object->name) + ")" : "");
}

void shiftBack(Field& field, std::size_t by) {
    field.offset = field.offset >= by ? field.offset - by : 0;
    for (auto& part : field.parts) shiftBack(part, by);
}

// What each of a container's five rules guards, as the header orders them;
// of a key's eight, the header names only the third.
constexpr std::array<std::string_view, 5> containerActions = {"create", "delete", "read tag list",
                                                              "read value", "update value"};
constexpr std::size_t computeRule = 2;
constexpr std::size_t cryptoRules = 8;

Field unexpected(std::string name, std::size_t size) {
    return faulty(std::move(name), "not decoded", 0, size);
}

}  // namespace

std::string_view accessRuleName(std::uint32_t ruleType) {
    struct Name {
        std::uint32_t value;
        std::string_view name;
    };
    // clang-format off
    static constexpr Name names[] = {
        {BSI_ACR_ALWAYS, "BSI_ACR_ALWAYS"},
        {BSI_ACR_NEVER, "BSI_ACR_NEVER"},
        {BSI_ACR_XAUTH, "BSI_ACR_XAUTH"},
        {BSI_ACR_XAUTH_OR_PIN, "BSI_ACR_XAUTH_OR_PIN"},
        {BSI_SECURE_CHANNEL_OP, "BSI_SECURE_CHANNEL_OP"},
        {BSI_ACR_PIN, "BSI_ACR_PIN"},
        {BSI_ACR_XAUTH_THEN_PIN, "BSI_ACR_XAUTH_THEN_PIN"},
        {BSI_SECURE_CHANNEL_ISO, "BSI_SECURE_CHANNEL_ISO"},
    };
    // clang-format on
    for (const auto& n : names)
        if (n.value == ruleType)
            return n.name;
    return "an unknown value";
}

Field decodeAccessRules(std::span<const std::uint32_t> ruleTypes) try {
    Field root{"access rules", {}, 0, ruleTypes.size(), {}, {}};
    const bool container = ruleTypes.size() == containerActions.size();
    const bool crypto = ruleTypes.size() == cryptoRules;
    if (!container && !crypto)
        root.fault = "neither a container's five rules nor a key's eight";
    for (std::size_t i = 0; i < ruleTypes.size(); ++i) {
        std::string action = "rule " + std::to_string(i + 1);
        if (container)
            action = std::string(containerActions[i]);
        else if (crypto && i == computeRule)
            action = "compute with the key";
        root.parts.push_back(
            leaf(std::move(action), std::string(accessRuleName(ruleTypes[i])), i, 1));
    }
    return root;
} catch (...) {
    return unexpected("access rules", ruleTypes.size());
}

Field decodeTagList(std::uint16_t containerId, ByteView tags) try {
    Field root{"tag list of " + containerName(containerId),
               std::to_string(tags.size()) + " tags",
               0,
               tags.size(),
               {},
               {}};
    const PivObject* object = pivObjectByContainer(containerId);
    for (std::size_t i = 0; i < tags.size(); ++i) {
        const DataElement* e = object != nullptr ? dataElementOf(object->tag, tags[i]) : nullptr;
        Field tag =
            leaf(tagName(tags[i]), e != nullptr ? std::string(e->name) : std::string(), i, 1);
        if (object != nullptr && e == nullptr)
            tag.fault = "no element of this object";
        root.parts.push_back(std::move(tag));
    }
    return root;
} catch (...) {
    return unexpected("tag list", tags.size());
}

Field decodeValue(std::uint16_t containerId, std::uint8_t tag, ByteView value) try {
    const PivObject* object = pivObjectByContainer(containerId);
    if (object == nullptr) {
        Field field = leaf(tagName(tag), headText(value), 0, value.size());
        field.fault = "no PIV object is behind " + containerName(containerId);
        return field;
    }
    // Decoded as the element it is inside its object; offsets in the value.
    const Bytes encoded = tlv::encode(tag, value);
    const auto item = tlv::readItem(encoded);
    if (!item)
        return decodeTlv(value);
    Field field = parts::element(object->tag, *item, 0, false);
    const std::size_t header = encoded.size() - value.size();
    shiftBack(field, header);
    field.offset = 0;
    field.length = value.size();
    return field;
} catch (...) {
    return unexpected(tagName(tag), value.size());
}

}  // namespace cardmw::piv_decode
