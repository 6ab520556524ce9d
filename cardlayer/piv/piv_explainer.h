// Words for the APDU trace: what each command and answer means on a PIV
// card (SP 800-73-4) and its access-control applet, in the names the object
// table, the instruction table and the status word table already hold.
#pragma once

#include "core/trace.h"

namespace cardmw {

// One for the process; it keeps no state, so every trace may share it.
const TraceExplainer& pivExplainer();

}  // namespace cardmw
