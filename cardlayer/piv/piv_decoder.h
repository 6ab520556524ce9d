// What a PIV card's answers hold, field by field: the one decoder that the
// trace's explanations, the call lines and cardmw-trace use, so that an
// object reads the same wherever it shows.
//
// Decoding never fails: content that is malformed or unknown comes back as
// its BER-TLV tree, with the fault named on the field where it starts.
// Secret content (a PIN, a key, a management key's witness) is never put
// into words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"

namespace cardmw::piv_decode {

// One field of decoded content: its name, what it holds in words, where its
// bytes lie, and the fields it is made of.
struct Field {
    std::string name;        // "CHUID", "FASC-N", "Agency code", "tag 5FC102"
    std::string value;       // in words; empty for a field that only groups parts
    std::size_t offset = 0;  // its first byte, in the content that was decoded
    std::size_t length = 0;  // the bytes it spans (tag, length and value of a TLV)
    std::string fault;       // what is wrong where it starts; empty when nothing is
    std::vector<Field> parts;
};

// A data object as GET DATA answers it (53 or 7E template), by the tag of
// the object asked for (5FC102, 7E).
Field decodeObject(std::uint32_t tag, ByteView answer);

// A command and the data of its whole answer (the chained parts and the
// GET RESPONSE parts joined, without the status bytes): what the answer
// holds in the command's terms, or what the command carries when it writes.
// Empty when there is nothing to decode (no data, or a command that carries
// a secret).
std::optional<Field> decodeExchange(ByteView command, ByteView answerData);

// Any content as a BER-TLV tree.
Field decodeTlv(ByteView content);

}  // namespace cardmw::piv_decode
