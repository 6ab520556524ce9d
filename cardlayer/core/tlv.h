// BER-TLV as the PIV card application uses it: tags of one to three bytes,
// lengths in the short form or the long forms 81 and 82 (and 83 when read).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "bytes.h"

namespace cardmw::tlv {

struct Item {
    std::uint32_t tag = 0;  // the tag bytes as a big-endian number (5FC107)
    ByteView value;         // points into the buffer that was parsed
    ByteView whole;         // tag, length and value
};

// The tag and length at the start of an item, without its value: enough
// to size an object whose value has not been fetched yet.
struct Header {
    std::uint32_t tag = 0;
    std::size_t size = 0;    // bytes of tag and length
    std::size_t length = 0;  // bytes of the value that follows
};

// Largest header readItem accepts: a three-byte tag and the length form 83.
inline constexpr std::size_t maxHeaderSize = 3 + 4;

// Reads the tag and length at the start of input; empty when they are
// truncated or use a length form we refuse. The value need not be there.
std::optional<Header> readHeader(ByteView input);

// Reads one item at the start of input. Empty when the bytes are not a
// complete item (truncated tag, length or value, or a length form we refuse).
std::optional<Item> readItem(ByteView input);

// Reads consecutive items that fill input exactly; empty when they do not.
std::optional<std::vector<Item>> readItems(ByteView input);

// Finds the first item with the tag among consecutive items.
std::optional<Item> find(ByteView input, std::uint32_t tag);

// Appends a tag (its bytes without leading zero bytes) and a length.
void appendTag(Bytes& out, std::uint32_t tag);
void appendLength(Bytes& out, std::size_t length);
void append(Bytes& out, std::uint32_t tag, ByteView value);
Bytes encode(std::uint32_t tag, ByteView value);

// Number of bytes that a tag of this value takes.
std::size_t tagSize(std::uint32_t tag);

}  // namespace cardmw::tlv
