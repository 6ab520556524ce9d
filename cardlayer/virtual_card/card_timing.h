// How fast a virtual card answers. A real card takes milliseconds for
// every command, more the more bytes it moves, and far more for a private
// key operation (an RSA-2048 signature takes 100 to 500 ms). A profile's
// card may say so ("timing"), so that a program's speed on the virtual card
// is the speed it would have on a real one; without it the card answers at
// once.
//
// The time is spent where a card hands its answer back: in the virtual
// reader, and in the vpcd bridge. The card's commands know nothing of it.
#pragma once

#include <chrono>

#include "core/bytes.h"

namespace cardmw {

struct CardTiming {
    double commandMs = 0;       // every command
    double byteMs = 0;          // every byte of the command and of its answer
    double keyOperationMs = 0;  // a private key operation, on top

    bool instant() const { return commandMs == 0 && byteMs == 0 && keyOperationMs == 0; }
};

// The most milliseconds each figure may be: a minute is far beyond any
// card's answer.
inline constexpr double longestTimingMs = 60000;

// Whether the card used a private key to answer this command: a GENERAL
// AUTHENTICATE (the last part of a chain) or a GENERATE ASYMMETRIC KEY PAIR
// with an asymmetric key's reference that the card answered with success.
bool isPrivateKeyOperation(ByteView command, ByteView response);

// How long the card takes for this command and its answer.
std::chrono::microseconds answerTime(const CardTiming& timing, ByteView command, ByteView response);

// Waits until the card's answer, begun at start, would be there.
void waitForAnswer(const CardTiming& timing, ByteView command, ByteView response,
                   std::chrono::steady_clock::time_point start);

}  // namespace cardmw
