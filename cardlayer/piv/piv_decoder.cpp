#include "piv/piv_decoder.h"

#include <cstdio>

#include "core/tlv.h"

namespace cardmw::piv_decode {
namespace {

// Deeper nesting than any PIV object has is taken as a fault, so that
// crafted content cannot exhaust the stack.
constexpr int maxDepth = 32;

std::string tagName(std::uint32_t tag) {
    char text[16];
    std::snprintf(text, sizeof text, "tag %0*X", static_cast<int>(2 * tlv::tagSize(tag)), tag);
    return text;
}

void readTree(ByteView content, std::size_t base, int depth, std::vector<Field>& out) {
    std::size_t at = 0;
    while (at < content.size()) {
        ByteView rest = content.subspan(at);
        auto item = tlv::readItem(rest);
        if (!item) {
            out.push_back({"bytes",
                           toHex(rest, " "),
                           base + at,
                           rest.size(),
                           "not a complete BER-TLV item (tag, length and value)",
                           {}});
            return;
        }
        Field field{tagName(item->tag), {}, base + at, item->whole.size(), {}, {}};
        const std::size_t valueAt = base + at + (item->whole.size() - item->value.size());
        const bool constructed = (item->whole[0] & 0x20) != 0;
        if (constructed && depth >= maxDepth)
            field.fault = "nested deeper than any card object";
        else if (constructed)
            readTree(item->value, valueAt, depth + 1, field.parts);
        else
            field.value = toHex(item->value, " ");
        out.push_back(std::move(field));
        at += item->whole.size();
    }
}

}  // namespace

Field decodeTlv(ByteView content) {
    Field root{"content", {}, 0, content.size(), {}, {}};
    readTree(content, 0, 0, root.parts);
    return root;
}

Field decodeObject(std::uint32_t tag, ByteView answer) {
    Field field = decodeTlv(answer);
    field.name = tagName(tag);
    return field;
}

std::optional<Field> decodeExchange(ByteView command, ByteView answerData) {
    if (command.size() < 4 || answerData.empty())
        return std::nullopt;
    return decodeTlv(answerData);
}

}  // namespace cardmw::piv_decode
