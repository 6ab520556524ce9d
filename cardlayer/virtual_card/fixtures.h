// The demo card's keys and certificates, embedded at build time from
// cardlayer/fixtures/demo (see make-demo-fixtures.sh).
#pragma once

#include <string_view>

#include "core/bytes.h"

namespace cardmw::fixtures {

// The bytes of the named fixture file ("key-9A.pem", "cert-9A.der", ...);
// empty when there is none.
ByteView get(std::string_view name);

}  // namespace cardmw::fixtures
