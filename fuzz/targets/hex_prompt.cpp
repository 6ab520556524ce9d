// dormund's PromptHexString: any bytes on standard input, read prompt after
// prompt until the input ends. First byte: the capacity of the hexadecimal
// buffer. What it stores is empty (length 0) or hexadecimal digits with
// their NUL, the length counting the NUL, all within the capacity.
#include <cstring>

#include "console.h"
#include "dormund.h"
#include "harness/fuzz_support.h"
#include "portable.h"

namespace {
int devNull = -1;

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    devNull = portable::NullOutput();
    return devNull < 0 ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    static const std::uint32_t capacities[] = {kHexTextSize, 1, 2, 3, 15, 16, 17, kHexTextSize};
    const std::uint32_t capacity = capacities[input.byte() % std::size(capacities)];
    const auto text = input.rest();

    const int fd = portable::InputFrom(text);
    FUZZ_CHECK(fd >= 0);
    ConsoleSetStreams(fd, devNull);

    fuzz::Buffer hex(capacity);
    for (int prompt = 0; prompt < 1000 && !ConsoleInputEnded(); ++prompt) {
        std::uint32_t length = capacity;
        PromptHexString(L"Enter PKI Container AID", hex.text(), &length);
        FUZZ_CHECK(length <= capacity);
        if (length == 0)
            continue;
        FUZZ_CHECK(hex.text()[length - 1] == '\0');
        FUZZ_CHECK(std::strlen(hex.text()) == length - 1);
        for (std::uint32_t i = 0; i + 1 < length; ++i) FUZZ_CHECK(isHex(hex.text()[i]));
    }
    ConsoleSetStreams(0, 1);
    portable::CloseFd(fd);
    return 0;
}
