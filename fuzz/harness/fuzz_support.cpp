#include "fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace fuzz {

void fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
    std::abort();
}

std::uint8_t Input::byte() {
    if (rest_.empty())
        return 0;
    const std::uint8_t b = rest_[0];
    rest_ = rest_.subspan(1);
    return b;
}

std::span<const std::uint8_t> Input::take(std::size_t count) {
    const std::size_t n = std::min(count, rest_.size());
    auto part = rest_.first(n);
    rest_ = rest_.subspan(n);
    return part;
}

Buffer::Buffer(std::size_t capacity)
    : bytes_(std::make_unique<std::uint8_t[]>(std::max<std::size_t>(capacity, 1))),
      capacity_(capacity) {
    std::fill_n(bytes_.get(), std::max<std::size_t>(capacity, 1), 0);
}

bool contains(std::span<const std::uint8_t> haystack, std::string_view needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

}  // namespace fuzz
