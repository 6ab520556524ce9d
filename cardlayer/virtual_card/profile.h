// Card profiles (CARDMW_PROFILE): a JSON file that lists virtual readers,
// each empty or holding a card described by its PIN, PUK, retry limits,
// data objects, keys and certificates. The format is described in
// docs/virtual-card.md.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "virtual_reader.h"

namespace cardmw {

// The readers of a profile, or the text of its first fault (naming the file
// and the place in it).
std::variant<std::vector<VirtualReaderDriver::ReaderDescription>, std::string> loadProfile(
    const std::string& path);

}  // namespace cardmw
