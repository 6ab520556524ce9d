// The one translation from what the card and the reader answered to the
// BSI statuses, and to the extended error text.
#pragma once

#include <cstdint>
#include <string>

#include "core/card_channel.h"

namespace cardmw::bsi {

enum class Operation {
    Connect,
    Disconnect,
    AcquireContext,
    ReleaseContext,
    ContainerProperties,
    ReadTagList,
    ReadValue,
    CryptoProperties,
    PkiCompute,
    BeginTransaction,
    EndTransaction,
    Passthru,
    Synchronization,
    ReaderList
};

const char* functionName(Operation operation);

std::uint32_t statusFor(Operation operation, ReaderStatus reader);
std::uint32_t statusFor(Operation operation, const Response& response);

// "gscBsiGcReadValue: GET DATA 5FC109 answered 69 82 (security status ...)".
std::string failureText(Operation operation, const std::string& command, const Response& response);

}  // namespace cardmw::bsi
