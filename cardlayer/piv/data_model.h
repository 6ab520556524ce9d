// The PIV data model's limits (NIST SP 800-73-4): for each data object, the
// data elements it may hold, in the order they stand, with the most bytes
// each value may have. The virtual card's objects are checked against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace cardmw {

struct DataElement {
    std::uint32_t tag;
    std::size_t maxLength;  // bytes of the value
    std::string_view name;  // as the standard's table names it
};

struct ObjectModel {
    std::uint32_t tag;  // the object's tag (5FC102, 7E, ...)
    std::span<const DataElement> elements;
};

// The model of an object of the PIV table; null for a tag it does not hold.
const ObjectModel* dataModelOf(std::uint32_t objectTag);
// An element of an object's model; null when the model has no such tag.
const DataElement* dataElementOf(std::uint32_t objectTag, std::uint32_t elementTag);

// The most bytes an object's contents (what its 53 or 7E template holds) may
// take: every element present at its largest, with its tag and length.
std::size_t capacityOf(const ObjectModel& model);

// What is wrong with an object's contents, in words that name the object
// ("Printed Information: tag 06 holds 18 bytes; the data model allows at
// most 15"); empty when the contents are within the
// model: each element one the object has, in the model's order, none twice,
// none longer than its limit. Elements may be left out. An object without a
// model is not checked.
std::string dataModelFault(std::uint32_t objectTag, ByteView contents);

// What a card checks when an object is written (PUT DATA), and so what a
// card may hold: contents within the object's capacity, as a sequence of
// BER-TLV items. A card does not judge the elements inside by the model, and
// tools keep items of their own in some objects; whatever passes
// dataModelFault passes this too. An object without a model has no limit.
enum class ContentsCheck { Fits, TooLarge, Malformed };
ContentsCheck checkContents(std::uint32_t objectTag, ByteView contents);

}  // namespace cardmw
