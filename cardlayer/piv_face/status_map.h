// The one translation from what the card and the reader answered to the
// statuses of the PIV client API, and to the text kept for the last failure.
#pragma once

#include <cstdint>
#include <string>

#include "core/card_channel.h"

namespace cardmw::piv {

enum class Operation { Connect, Select, Login, GetData, Crypt, Logout, Disconnect };

std::uint32_t statusFor(Operation operation, const Response& response);
std::uint32_t statusFor(Operation operation, ReaderStatus reader);

// "pivGetData: GET DATA 5FC103 answered 69 82 (security status ...)".
std::string failureText(Operation operation, const std::string& command, const Response& response);

}  // namespace cardmw::piv
