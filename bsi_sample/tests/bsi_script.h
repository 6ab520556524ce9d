// Scripted answers for the BSI test double, and the text form of the calls
// it records. Shared by the double itself (in-process and as a stand-in
// libovbsi21.so) and by the tests that program it.
#ifndef BSI_SAMPLE_TESTS_BSI_SCRIPT_H
#define BSI_SAMPLE_TESTS_BSI_SCRIPT_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bsidouble {

// One programmed answer to one call.
//   bytes   what the call writes into the caller's buffer: a text (version,
//           error text, signature, response; the double adds the NUL), the
//           reader list (NULs included), the tags or a value;
//   length  the length or count the call reports; when absent, the one that
//           bytes stands for (texts count their NUL, lists and values not);
//   handle  what gscBsiUtilConnect writes on success;
//   rules   rule types for the access-rule entries, from the first entry.
// The double never writes past the capacity the caller announces.
struct Answer {
    uint32_t status = 0;
    std::string bytes;
    std::optional<uint32_t> length;
    uint32_t handle = 0x00010001;
    std::vector<uint32_t> rules;

    Answer() = default;
    Answer(uint32_t status_, std::string bytes_ = {}, std::optional<uint32_t> length_ = {},
           uint32_t handle_ = 0x00010001, std::vector<uint32_t> rules_ = {})
        : status(status_),
          bytes(std::move(bytes_)),
          length(length_),
          handle(handle_),
          rules(std::move(rules_)) {}
};

// An answer queued for a function, or the function's standing default
// (used whenever its queue is empty).
struct ScriptLine {
    std::string function;
    Answer answer;
    bool isDefault = false;

    ScriptLine() = default;
    ScriptLine(std::string function_, Answer answer_, bool isDefault_ = false)
        : function(std::move(function_)), answer(std::move(answer_)), isDefault(isDefault_) {}
};

// Script file: one line per answer,
//   [default] <function> <status> [hex=<bytes in hex>] [len=<n>] [handle=<n>] [rules=<a,b,...>]
// Lines that are empty or begin with "#" are skipped.
std::string FormatScript(const std::vector<ScriptLine>& lines);
std::vector<ScriptLine> ParseScript(const std::string& text);

// Byte text as it is recorded: in double quotes, with \" \\ and \xNN for
// bytes outside 0x20-0x7E.
std::string Quote(const std::string& bytes);

}  // namespace bsidouble

#endif  // BSI_SAMPLE_TESTS_BSI_SCRIPT_H
