#include "card_timing.h"

#include <thread>

#include "core/apdu.h"
#include "piv/piv_objects.h"

namespace cardmw {

bool isPrivateKeyOperation(ByteView command, ByteView response) {
    if (command.size() < 4 || response.size() < 2)
        return false;
    const std::uint8_t cla = command[0];
    const std::uint8_t ins = command[1];
    const std::uint8_t keyReference = command[3];
    const std::uint8_t sw1 = response[response.size() - 2];
    const std::uint8_t sw2 = response[response.size() - 1];
    // A part of a chain before the last is only taken in; 61 xx: the
    // result is there, to be fetched.
    const bool answered = (sw1 == 0x90 && sw2 == 0x00) || sw1 == 0x61;
    // A key pair generated costs a card at least a signature's time (an RSA
    // key far more); the card management key's authentication is symmetric.
    const bool keyCommand =
        ins == ins::generalAuthenticate || ins == ins::generateAsymmetricKeyPair;
    return keyCommand && (cla & chainBit) == 0 && isPrivateKeyReference(keyReference) && answered;
}

std::chrono::microseconds answerTime(const CardTiming& timing, ByteView command,
                                     ByteView response) {
    double ms =
        timing.commandMs + timing.byteMs * static_cast<double>(command.size() + response.size());
    if (timing.keyOperationMs > 0 && isPrivateKeyOperation(command, response))
        ms += timing.keyOperationMs;
    return std::chrono::microseconds(static_cast<long long>(ms * 1000.0));
}

void waitForAnswer(const CardTiming& timing, ByteView command, ByteView response,
                   std::chrono::steady_clock::time_point start) {
    if (timing.instant())
        return;
    std::this_thread::sleep_until(start + answerTime(timing, command, response));
}

}  // namespace cardmw
