/*
 * The double's script and call log as text, one answer or call per line:
 *   <function> status=<n> [length=<n>] [handle=<n>] [bytes=<hex>]
 * so that a whole-program run can be scripted through a file.
 */
#include <cstdio>
#include <sstream>

#include "piv_double.h"

namespace pivdouble {

namespace {
// Indexed by the numeric value of Fn in both directions, so the order must be that of the enum:
// "version" is 0 and "disconnect" is 7. A new function needs its name at the same position.
const char* const kNames[] = {"version", "connect", "select", "login",
                              "getdata", "crypt",   "logout", "disconnect"};
}

const char* FnName(Fn fn) {
    return kNames[static_cast<int>(fn)];
}

std::optional<Fn> FnFromName(const std::string& name) {
    for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
        if (name == kNames[i])
            return static_cast<Fn>(i);
    }
    return std::nullopt;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char digits[3];
    for (uint8_t b : bytes) {
        // Two digits and the terminator fill the three characters. The width keeps a leading zero,
        // so 0x0D becomes "0D" and each byte takes exactly two characters.
        std::snprintf(digits, sizeof digits, "%02X", b);
        text += digits;
    }
    return text;
}

std::vector<uint8_t> Bytes(const std::string& hex) {
    std::vector<uint8_t> bytes;
    std::string digits;
    for (char c : hex) {
        if (c != ' ')
            digits += c;
    }
    // Works on pairs once blanks are gone: "7C 03" gives 7C and 03. A last single digit is
    // dropped, and std::stoul throws on a pair that does not begin with a hex number.
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::string AnswerToLine(const Answer& answer) {
    std::ostringstream line;
    line << FnName(answer.fn) << " status=" << answer.status;
    // Tests for presence, not for value, so a scripted length of 0 is still written and survives
    // the way through the file.
    if (answer.length)
        line << " length=" << *answer.length;
    if (answer.handle)
        line << " handle=" << *answer.handle;
    if (!answer.bytes.empty())
        line << " bytes=" << Hex(answer.bytes);
    return line.str();
}

// Fields are stored as they are read, so after false the answer may be half filled and must be
// discarded. A number that std::stoul cannot read throws instead of returning false.
bool AnswerFromLine(const std::string& line, Answer* answer) {
    std::istringstream in(line);
    std::string word;
    if (!(in >> word))
        return false;
    const std::optional<Fn> fn = FnFromName(word);
    if (!fn)
        return false;
    *answer = Answer{*fn};
    // Words end at white space, so the hex after "bytes=" must not contain blanks; Hex() writes
    // none.
    while (in >> word) {
        const size_t eq = word.find('=');
        if (eq == std::string::npos)
            return false;
        const std::string key = word.substr(0, eq);
        const std::string value = word.substr(eq + 1);
        if (key == "status") {
            answer->status = static_cast<uint32_t>(std::stoul(value));
        } else if (key == "length") {
            answer->length = static_cast<uint32_t>(std::stoul(value));
        } else if (key == "handle") {
            answer->handle = static_cast<uint32_t>(std::stoul(value));
        } else if (key == "bytes") {
            answer->bytes = Bytes(value);
        } else {
            return false;
        }
    }
    return true;
}

std::string CallToLine(const Call& call) {
    std::ostringstream line;
    // The mark becomes the first word of the line, in front of the function name, so a reader that
    // takes the first word sees the mark instead.
    if (!call.expected)
        line << "UNEXPECTED ";
    line << FnName(call.fn) << " handle=" << call.handle;
    switch (call.fn) {
        case Fn::Connect:
            // Converted because a uint8_t would be streamed as a character and not as a number.
            line << " flag=" << unsigned(call.flag) << " capacity=" << call.capacity;
            break;
        case Fn::GetData:
            line << " oid=" << call.oid << " buffer=" << call.bufferGiven
                 << " capacity=" << call.capacity;
            break;
        case Fn::Crypt:
            line << " algorithm=" << unsigned(call.flag) << " key=" << unsigned(call.keyReference)
                 << " capacity=" << call.capacity;
            break;
        default:
            break;
    }
    return line.str();
}

}  // namespace pivdouble
