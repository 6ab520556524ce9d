// The input of the two face targets: one byte with the number of calls (low
// 4 bits), one byte per call naming the call and its variant, then the
// replay stream that plays the card (two-byte big-endian length and response,
// repeated; the first entry is the ATR). fuzz/make_seeds.py writes the seeds
// in this layout.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>

#include "harness/fuzz_support.h"
#include "portable.h"
#include "replay/replay_driver.h"

namespace fuzz {

// Every reader the faces see is the replay reader. The trace goes nowhere,
// but is written: each call's lines read the caller's arguments and what the
// call wrote back, whatever the card answered.
inline void useReplayReader() {
    portable::SetEnv("CARDMW_READERS", "replay");
#ifdef _WIN32
    portable::SetEnv("CARDMW_TRACE", "NUL");
#else
    portable::SetEnv("CARDMW_TRACE", "/dev/null");
#endif
}

// Hands the input's stream to the replay reader and returns its call bytes.
inline std::span<const std::uint8_t> loadFaceInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    const auto calls = input.take(input.byte() & 0x0F);
    cardmw::replay::load(input.rest());
    return calls;
}

}  // namespace fuzz
