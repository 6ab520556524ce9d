// BER-TLV reading: any bytes. What is read lies inside the input, the items
// of a list fill it exactly, and an item read back from its own encoding is
// the same item.
#include "core/tlv.h"

#include <algorithm>

#include "harness/fuzz_support.h"

using namespace cardmw;

namespace {
bool inside(ByteView part, ByteView whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);
    if (auto item = tlv::readItem(input)) {
        FUZZ_CHECK(item->whole.data() == data && inside(item->whole, input));
        FUZZ_CHECK(inside(item->value, item->whole));
        FUZZ_CHECK(item->value.data() + item->value.size() ==
                   item->whole.data() + item->whole.size());
        const Bytes again = tlv::encode(item->tag, item->value);
        auto back = tlv::readItem(again);
        FUZZ_CHECK(back && back->tag == item->tag && back->whole.size() == again.size());
        FUZZ_CHECK(std::equal(back->value.begin(), back->value.end(), item->value.begin(),
                              item->value.end()));
    }
    if (auto items = tlv::readItems(input)) {
        std::size_t total = 0;
        for (const auto& item : *items) {
            FUZZ_CHECK(item.whole.data() == data + total);
            total += item.whole.size();
        }
        FUZZ_CHECK(total == size);
    }
    if (!input.empty()) {
        if (auto found = tlv::find(input, input[0]))
            FUZZ_CHECK(inside(found->whole, input));
        if (auto found = tlv::find(input, 0x53))
            FUZZ_CHECK(found->tag == 0x53 && inside(found->value, input));
    }
    return 0;
}
