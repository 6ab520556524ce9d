#include "tlv.h"

namespace cardmw::tlv {

std::optional<Header> readHeader(ByteView input) {
    std::size_t pos = 0;
    if (input.empty())
        return std::nullopt;
    std::uint32_t tag = input[pos++];
    if ((tag & 0x1F) == 0x1F) {  // multi-byte tag: continue while bit 8 is set
        for (int extra = 0;; ++extra) {
            if (pos >= input.size() || extra == 2)
                return std::nullopt;
            const std::uint8_t b = input[pos++];
            tag = tag << 8 | b;
            if ((b & 0x80) == 0)
                break;
        }
    }
    if (pos >= input.size())
        return std::nullopt;
    std::size_t length = input[pos++];
    if (length & 0x80) {
        const std::size_t count = length & 0x7F;
        if (count == 0 || count > 3 || input.size() - pos < count)
            return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < count; ++i) length = length << 8 | input[pos++];
    }
    return Header{tag, pos, length};
}

std::optional<Item> readItem(ByteView input) {
    auto header = readHeader(input);
    if (!header || input.size() - header->size < header->length)
        return std::nullopt;
    Item item;
    item.tag = header->tag;
    item.value = input.subspan(header->size, header->length);
    item.whole = input.subspan(0, header->size + header->length);
    return item;
}

std::optional<std::vector<Item>> readItems(ByteView input) {
    std::vector<Item> items;
    while (!input.empty()) {
        auto item = readItem(input);
        if (!item)
            return std::nullopt;
        input = input.subspan(item->whole.size());
        items.push_back(*item);
    }
    return items;
}

std::optional<Item> find(ByteView input, std::uint32_t tag) {
    while (!input.empty()) {
        auto item = readItem(input);
        if (!item)
            return std::nullopt;
        if (item->tag == tag)
            return item;
        input = input.subspan(item->whole.size());
    }
    return std::nullopt;
}

std::size_t tagSize(std::uint32_t tag) {
    if (tag > 0xFFFF)
        return 3;
    if (tag > 0xFF)
        return 2;
    return 1;
}

void appendTag(Bytes& out, std::uint32_t tag) {
    for (std::size_t i = tagSize(tag); i-- > 0;)
        out.push_back(static_cast<std::uint8_t>(tag >> (8 * i)));
}

void appendLength(Bytes& out, std::size_t length) {
    if (length < 0x80) {
        out.push_back(static_cast<std::uint8_t>(length));
    } else if (length <= 0xFF) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(length));
    } else if (length <= 0xFFFF) {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(length >> 8));
        out.push_back(static_cast<std::uint8_t>(length));
    } else {
        out.push_back(0x83);
        out.push_back(static_cast<std::uint8_t>(length >> 16));
        out.push_back(static_cast<std::uint8_t>(length >> 8));
        out.push_back(static_cast<std::uint8_t>(length));
    }
}

void append(Bytes& out, std::uint32_t tag, ByteView value) {
    appendTag(out, tag);
    appendLength(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
}

Bytes encode(std::uint32_t tag, ByteView value) {
    Bytes out;
    append(out, tag, value);
    return out;
}

}  // namespace cardmw::tlv
