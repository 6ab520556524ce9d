// The console line reader: any bytes on standard input. First byte: the
// capacity to read with; the rest is the input. Each line read fits the
// capacity with its NUL, holds only Unicode scalar values, ends with its
// line feed unless it was cut or was the last line; and the number of lines
// read is the number of lines in the input (a cut line's rest is dropped,
// never taken as a line of its own).
#include <algorithm>
#include <cwchar>

#include "console.h"
#include "harness/fuzz_support.h"
#include "portable.h"

namespace {
int devNull = -1;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    devNull = portable::NullOutput();
    return devNull < 0 ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    static const std::size_t capacities[] = {511, 1, 2, 3, 16, 511};
    const std::size_t capacity = capacities[input.byte() % std::size(capacities)];
    const auto text = input.rest();

    const int fd = portable::InputFrom(text);
    FUZZ_CHECK(fd >= 0);
    ConsoleSetStreams(fd, devNull);

    std::size_t expected = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    if (!text.empty() && text.back() != '\n')
        ++expected;

    auto line = std::make_unique<wchar_t[]>(capacity);
    std::size_t lines = 0;
    for (;;) {
        const bool got = (lines & 1) ? ConsoleReadSecretLine(line.get(), capacity)
                                     : ConsoleReadLine(line.get(), capacity);
        const std::size_t n = wcsnlen(line.get(), capacity);
        FUZZ_CHECK(n < capacity);
        if (!got) {
            FUZZ_CHECK(n == 0);
            FUZZ_CHECK(ConsoleInputEnded());
            break;
        }
        ++lines;
        FUZZ_CHECK(lines <= expected);
        for (std::size_t i = 0; i < n; ++i) {
            const char32_t c = static_cast<char32_t>(line[i]);
            if constexpr (sizeof(wchar_t) == 2) {
                // Where wchar_t holds UTF-16, a character beyond U+FFFF is
                // a high surrogate and a low one, stored together.
                const char32_t next = i + 1 < n ? static_cast<char32_t>(line[i + 1]) : 0;
                if (c >= 0xD800 && c <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
                    ++i;
                    continue;
                }
            }
            FUZZ_CHECK(c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF));
            // Only the last character may be the line feed.
            if (c == L'\n')
                FUZZ_CHECK(i + 1 == n);
        }
    }
    FUZZ_CHECK(lines == expected);
    ConsoleSetStreams(0, 1);
    portable::CloseFd(fd);
    return 0;
}
