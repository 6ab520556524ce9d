// Where `cardmw-vpcd --card FILE` keeps its card: the file is opened (or
// made from a fresh card) before the card is served, and rewritten whole
// after every change the card acknowledges, before the answer leaves: into
// a new file, flushed, renamed over the old, the directory flushed. A
// bridge stopped at any moment leaves the card before or after the last
// command, never between.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "virtual_card/card_description.h"

namespace cardmw::card_store {

// The card kept in path. A file that does not exist is made from fresh
// (mode 0600). A file that others may read, or that is damaged or of
// another format, is refused with a text that names it and the fault; it
// is never replaced.
std::variant<CardDescription, std::string> open(const std::string& path,
                                                const CardDescription& fresh, bool& created);

// Writes the card over path; the fault's text when it could not.
std::optional<std::string> save(const std::string& path, const CardDescription& card);

}  // namespace cardmw::card_store
