// Files that a setting names: read whole, but only a regular file and only
// up to a bound, so that no setting can make a call wait for a writer (a
// FIFO) or read for ever (/dev/zero).
#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include "bytes.h"

namespace cardmw {

// The file's bytes, or why they cannot be had, in the system's words where
// it gave them: "No such file or directory", "not a regular file",
// "larger than 1 MiB".
std::variant<Bytes, std::string> readSettingFile(const std::string& path, std::size_t maxBytes);

}  // namespace cardmw
