#include "card_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "virtual_card/card_file.h"

namespace cardmw::card_store {

namespace {
constexpr std::size_t maxFileBytes = 4 << 20;  // a full card is some 100 kB

std::string fault(const std::string& path, const std::string& what) {
    return "card file " + path + ": " + what;
}

std::string errnoText() {
    return std::strerror(errno);
}

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string directoryOf(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? "." : parent.string();
}
}  // namespace

std::optional<std::string> save(const std::string& path, const CardDescription& card) {
    std::string text = cardFileText(card);
    const std::string temporary = path + ".new";
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    std::optional<std::string> failure;
    if (fd < 0) {
        failure = fault(path, "cannot write " + temporary + ": " + errnoText());
    } else {
        // A file left by another user's umask or an earlier run keeps its
        // mode: make sure the keys in it stay the owner's.
        if (::fchmod(fd, 0600) != 0 || !writeAll(fd, text) || ::fsync(fd) != 0)
            failure = fault(path, "cannot write " + temporary + ": " + errnoText());
        ::close(fd);
    }
    wipe(text.data(), text.size());
    if (!failure && ::rename(temporary.c_str(), path.c_str()) != 0)
        failure = fault(path, "cannot replace it with " + temporary + ": " + errnoText());
    if (failure) {
        ::unlink(temporary.c_str());
        return failure;
    }
    // The rename is durable only once the directory is.
    const int dir = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        const bool synced = ::fsync(dir) == 0;
        ::close(dir);
        if (!synced)
            return fault(path, "cannot flush its directory: " + errnoText());
    }
    return std::nullopt;
}

std::variant<CardDescription, std::string> open(const std::string& path,
                                                const CardDescription& fresh, bool& created) {
    created = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        if (auto failure = save(path, fresh))
            return *failure;
        created = true;
        return fresh;
    }
    if (fd < 0)
        return fault(path, "cannot be opened: " + errnoText());
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return fault(path, "is not a regular file");
    }
    if ((info.st_mode & 0077) != 0) {
        ::close(fd);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return fault(path, std::string("holds private keys and PINs but others may read or "
                                       "write it (mode ") +
                               mode + "); make it the owner's alone: chmod 600 " + path);
    }
    std::string text;
    text.resize(maxFileBytes + 1);
    std::size_t size = 0;
    for (;;) {
        const ssize_t n = ::read(fd, text.data() + size, text.size() - size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        size += static_cast<std::size_t>(n);
        if (size == text.size())
            break;
    }
    ::close(fd);
    if (size > maxFileBytes) {
        wipe(text.data(), text.size());
        return fault(path, "is larger than 4 MiB: not a card file");
    }
    auto card = readCardFile(std::string_view(text.data(), size));
    wipe(text.data(), text.size());
    if (auto* error = std::get_if<std::string>(&card))
        return fault(path, *error);
    return std::move(std::get<CardDescription>(card));
}

}  // namespace cardmw::card_store
