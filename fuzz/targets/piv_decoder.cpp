// The PIV decoder: any bytes as any object's answer, or as a command and
// its answer. It returns (no exception, no unbounded recursion), every
// field of an object lies inside the answer it came from, and its text
// form is lines of printable text.
#include "piv/piv_decoder.h"

#include <algorithm>

#include "harness/fuzz_support.h"
#include "piv/piv_objects.h"

using namespace cardmw;
using piv_decode::Field;

namespace {

void checkInside(const Field& field, std::size_t size, int depth) {
    FUZZ_CHECK(depth < 100);
    FUZZ_CHECK(field.offset <= size && field.length <= size - field.offset);
    for (const auto& part : field.parts) checkInside(part, size, depth + 1);
}

void checkText(const Field& field) {
    const std::string text = piv_decode::fieldText(field);
    FUZZ_CHECK(std::all_of(text.begin(), text.end(), [](char c) {
        return c == '\n' || static_cast<unsigned char>(c) >= 0x20;
    }));
}

}  // namespace

// Input: a byte that picks what to decode, then the bytes.
//   even: an answer of the object the next byte picks (from the PIV table)
//   odd:  a command (its length the next byte) and the answer that follows
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t mode = in.byte();
    if ((mode & 1) == 0) {
        const auto objects = pivObjects();
        const std::uint32_t tag = objects[in.byte() % objects.size()].tag;
        const ByteView answer = in.rest();
        const Field decoded = piv_decode::decodeObject(tag, answer);
        checkInside(decoded, answer.size(), 0);
        checkText(decoded);
        const Field tree = piv_decode::decodeTlv(answer);
        checkInside(tree, answer.size(), 0);
        if (!answer.empty()) {
            const Field value = piv_decode::decodeValue(
                objects[mode / 2 % objects.size()].containerId, answer[0], answer.subspan(1));
            checkInside(value, answer.size() - 1, 0);
            checkText(value);
        }
    } else {
        const ByteView command = in.take(in.byte());
        const ByteView answer = in.rest();
        if (const auto decoded = piv_decode::decodeExchange(command, answer))
            checkText(*decoded);
    }
    return 0;
}
