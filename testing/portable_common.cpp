// The parts of portable.h that are the same on every platform.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "portable.h"

namespace portable {

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string ScratchFile::contents() const {
    return ReadWhole(path_);
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ignored);
}

}  // namespace portable
