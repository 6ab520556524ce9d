// The page's markup, style and script (page.html, page.css, page.js in this
// folder), embedded at build time.
#pragma once

#include <string_view>

#include "core/bytes.h"

namespace cardmw::trace_view::templates {

// The named template's bytes; empty when there is none.
ByteView get(std::string_view name);

}  // namespace cardmw::trace_view::templates
