// What the fuzz targets share: taking bytes off the front of an input, and
// a check that stops the run loudly (libFuzzer and the corpus runner both
// report an abort as a finding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/bytes.h"

namespace fuzz {

[[noreturn]] void fail(const char* what, const char* file, int line);

#define FUZZ_CHECK(condition)                             \
    do {                                                  \
        if (!(condition))                                 \
            ::fuzz::fail(#condition, __FILE__, __LINE__); \
    } while (0)

class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

    // The next byte; 0 once the input is used up.
    std::uint8_t byte();
    // Up to count bytes.
    std::span<const std::uint8_t> take(std::size_t count);
    std::span<const std::uint8_t> rest() const { return rest_; }
    bool empty() const { return rest_.empty(); }

  private:
    std::span<const std::uint8_t> rest_;
};

// A buffer of exactly capacity bytes on the heap, so that the sanitizers
// see any write past what the callee was told it may use.
class Buffer {
  public:
    explicit Buffer(std::size_t capacity);
    std::uint8_t* data() { return bytes_.get(); }
    char* text() { return reinterpret_cast<char*>(bytes_.get()); }
    std::size_t capacity() const { return capacity_; }

  private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t capacity_;
};

// Whether needle occurs in haystack (for PIN checks over texts).
bool contains(std::span<const std::uint8_t> haystack, std::string_view needle);

}  // namespace fuzz
