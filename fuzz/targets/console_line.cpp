// The console line reader: any bytes on standard input. First byte: the
// capacity to read with; the rest is the input. Each line read fits the
// capacity with its NUL, holds only Unicode scalar values, ends with its
// line feed unless it was cut or was the last line; and the number of lines
// read is the number of lines in the input (a cut line's rest is dropped,
// never taken as a line of its own).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cwchar>

#include "console.h"
#include "harness/fuzz_support.h"

namespace {
int devNull = -1;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    return devNull < 0 ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    static const std::size_t capacities[] = {511, 1, 2, 3, 16, 511};
    const std::size_t capacity = capacities[input.byte() % std::size(capacities)];
    const auto text = input.rest();

    const int fd = memfd_create("console-input", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
    lseek(fd, 0, SEEK_SET);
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
            const wchar_t c = line[i];
            FUZZ_CHECK(c >= 0 && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF));
            // Only the last character may be the line feed.
            if (c == L'\n')
                FUZZ_CHECK(i + 1 == n);
        }
    }
    FUZZ_CHECK(lines == expected);
    ConsoleSetStreams(0, 1);
    close(fd);
    return 0;
}
