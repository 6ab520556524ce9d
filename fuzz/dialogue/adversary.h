// What the two adversarial card libraries share: a generator seeded from
// CARDMW_ADVERSARY_SEED, and the hostile shapes of answers a library can
// give within its contract's letter (it never writes past a capacity it
// was told, but reports any length, any status, any bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace adversary {

inline std::uint64_t& state() {
    static std::uint64_t s = [] {
        const char* seed = std::getenv("CARDMW_ADVERSARY_SEED");
        std::uint64_t v = seed != nullptr ? std::strtoull(seed, nullptr, 10) : 1;
        return v * 0x9E3779B97F4A7C15ull + 1;
    }();
    return s;
}

inline std::uint32_t next() {
    std::uint64_t& s = state();
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<std::uint32_t>(s >> 11);
}

inline std::uint32_t below(std::uint32_t n) {
    return n == 0 ? 0 : next() % n;
}
inline bool chance(std::uint32_t percent) {
    return below(100) < percent;
}

// A status: mostly success, else one of the interface's, now and then any
// number at all.
inline std::uint32_t status(const std::uint32_t* known, std::size_t count,
                            std::uint32_t successPercent = 60) {
    if (chance(successPercent))
        return 0;
    if (chance(85))
        return known[below(static_cast<std::uint32_t>(count))];
    return next() | (chance(50) ? 0x80000000u : 0u);
}

// A reported length around a capacity: exact, off by one, far above, zero.
inline std::uint32_t length(std::uint32_t capacity, std::uint32_t natural) {
    switch (below(10)) {
        case 0:
            return 0;
        case 1:
            return capacity;
        case 2:
            return capacity + 1;
        case 3:
            return capacity == 0 ? 0 : capacity - 1;
        case 4:
            return 0xFFFFFFFFu;
        case 5:
            return 0x7FFFFFFFu + below(3);
        case 6:
            return below(70000);
        default:
            return natural;
    }
}

// Bytes of every kind: text, control bytes, high bytes, NULs.
inline std::string bytes(std::size_t n) {
    std::string out;
    out.reserve(n);
    const std::uint32_t style = below(4);
    for (std::size_t i = 0; i < n; ++i) {
        switch (style) {
            case 0:
                out.push_back(static_cast<char>('A' + below(26)));
                break;
            case 1:
                out.push_back("0123456789ABCDEF"[below(16)]);
                break;
            case 2:
                out.push_back(static_cast<char>(below(256)));
                break;
            default:
                out.push_back(static_cast<char>(chance(10) ? below(32) : 0x20 + below(0x60)));
                break;
        }
    }
    return out;
}

inline std::size_t size() {
    switch (below(6)) {
        case 0:
            return 0;
        case 1:
            return below(8);
        case 2:
            return 500 + below(30);
        case 3:
            return 4000 + below(2000);
        default:
            return below(300);
    }
}

// Copies at most capacity bytes into out (when there is one).
inline void fill(void* out, std::uint32_t capacity, const std::string& data) {
    if (out == nullptr)
        return;
    std::memcpy(out, data.data(), data.size() < capacity ? data.size() : capacity);
}

// A reader list: names (some long, some empty, some with control bytes),
// NUL-separated, ending with NUL NUL, or cut anywhere.
inline std::string readerList() {
    std::string list;
    const std::uint32_t names = below(14);
    for (std::uint32_t i = 0; i < names; ++i) {
        list += chance(15) ? bytes(500 + below(40)) : bytes(1 + below(40));
        list.push_back('\0');
    }
    if (chance(70))
        list.push_back('\0');
    if (chance(20) && !list.empty())
        list.resize(below(static_cast<std::uint32_t>(list.size())));
    return list;
}

}  // namespace adversary
