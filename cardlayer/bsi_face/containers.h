// GSC-IS containers on a PIV card: a generic container is a PIV data object
// (AID A0 00 00 01 16 and its container ID), the four certificate
// containers are also the PKI containers of their keys, and the PIV and
// access-control AIDs name the card's global PIN.
#pragma once

#include <cstdint>
#include <optional>

#include "core/bytes.h"
#include "piv/piv_objects.h"

namespace cardmw::bsi {

// The AID bytes of a BSI AID string (hexadecimal in either case; the
// length counts the NUL, which may also come earlier). Empty when it is not
// hexadecimal with an even number of digits.
std::optional<Bytes> aidBytes(const char* aid, std::uint32_t aidLength);

const PivObject* genericContainer(ByteView aid);
const PivKey* pkiContainer(ByteView aid);
// Whether the AID may carry a PIN context: the PIV and access-control
// applications and every container of the card.
bool pinContainer(ByteView aid);

}  // namespace cardmw::bsi
