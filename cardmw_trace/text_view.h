// A session for a terminal: one line per call, its commands indented under
// it, and what the answer that completed an exchange holds below it.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "session.h"

namespace cardmw::trace_view {

void writeText(std::ostream& out, const Session& session);

// Text from a trace or a card with its control bytes as ".", so that no
// line can drive the terminal.
std::string printable(std::string_view text);

// "0.42 ms".
std::string timeText(double milliseconds);

}  // namespace cardmw::trace_view
