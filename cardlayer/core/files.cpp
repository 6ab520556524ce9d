#include "files.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace cardmw {

namespace {

std::string sizeText(std::size_t bytes) {
    if (bytes >= (std::size_t{1} << 20) && bytes % (std::size_t{1} << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0)
        return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

std::variant<Bytes, std::string> readSettingFile(const std::string& path, std::size_t maxBytes) {
    std::error_code error;
    const auto status = std::filesystem::status(std::filesystem::path(path), error);
    if (error)
        return error.message();
    if (std::filesystem::is_directory(status))
        return std::string("a directory, not a file");
    if (!std::filesystem::is_regular_file(status))
        return std::string("not a regular file");
    errno = 0;
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    if (!in)
        return std::string(errno != 0 ? std::strerror(errno) : "it cannot be opened");
    Bytes bytes(maxBytes + 1);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (in.bad())
        return std::string("it cannot be read to its end");
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > maxBytes)
        return "larger than " + sizeText(maxBytes);
    return bytes;
}

}  // namespace cardmw
