/*
 * Turns scripted answers into text and back, and writes byte strings in a printable form.
 * FormatScript puts one answer on a line as blank-separated words, and ParseScript reads such
 * lines back, starting from a default Answer so that a word left out keeps its default. Byte
 * contents travel as hex, so blanks, NULs and line feeds in them cannot break a line apart.
 */
#include "bsi_script.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace bsidouble {

namespace {

std::string ToHex(const std::string& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    // Taken as unsigned, since a negative char would index before the digit table.
    for (unsigned char b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0x0F];
    }
    return text;
}

std::string FromHex(const std::string& text) {
    // Without this check the last lone digit would quietly become a byte of its own.
    if (text.size() % 2 != 0)
        throw std::invalid_argument("odd hex: " + text);
    std::string bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        bytes += static_cast<char>(std::stoul(text.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

// Base 0 lets the prefix choose: "16" and "0x10" both give 16, while "010" is octal and gives 8.
// Empty text throws.
uint32_t Number(const std::string& text) {
    return static_cast<uint32_t>(std::stoul(text, nullptr, 0));
}

}  // namespace

std::string FormatScript(const std::vector<ScriptLine>& lines) {
    std::ostringstream out;
    for (const ScriptLine& line : lines) {
        if (line.isDefault)
            out << "default ";
        out << line.function << ' ' << line.answer.status;
        if (!line.answer.bytes.empty())
            out << " hex=" << ToHex(line.answer.bytes);
        // Tests presence, not value: a length set to 0 is written as len=0 and survives the round
        // trip.
        if (line.answer.length)
            out << " len=" << *line.answer.length;
        out << " handle=" << line.answer.handle;
        if (!line.answer.rules.empty()) {
            out << " rules=";
            for (size_t i = 0; i < line.answer.rules.size(); ++i) {
                out << (i == 0 ? "" : ",") << line.answer.rules[i];
            }
        }
        out << '\n';
    }
    return out.str();
}

std::vector<ScriptLine> ParseScript(const std::string& text) {
    std::vector<ScriptLine> lines;
    std::istringstream in(text);
    std::string raw;
    while (std::getline(in, raw)) {
        std::istringstream words(raw);
        std::string word;
        if (!(words >> word) || word[0] == '#')
            continue;
        ScriptLine line;
        if (word == "default") {
            line.isDefault = true;
            words >> word;
        }
        line.function = word;
        std::string status;
        words >> status;
        line.answer.status = Number(status);
        while (words >> word) {
            // A word without "=" becomes a key with an empty value: a bare "hex" gives no bytes, a
            // bare "len" throws in Number.
            const size_t eq = word.find('=');
            const std::string key = word.substr(0, eq);
            const std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
            if (key == "hex") {
                line.answer.bytes = FromHex(value);
            } else if (key == "len") {
                line.answer.length = Number(value);
            } else if (key == "handle") {
                line.answer.handle = Number(value);
            } else if (key == "rules") {
                std::istringstream items(value);
                std::string item;
                while (std::getline(items, item, ',')) line.answer.rules.push_back(Number(item));
            } else {
                throw std::invalid_argument("unknown script key: " + key);
            }
        }
        lines.push_back(line);
    }
    return lines;
}

std::string Quote(const std::string& bytes) {
    std::string text = "\"";
    for (unsigned char b : bytes) {
        if (b == '"' || b == '\\') {
            text += '\\';
            text += static_cast<char>(b);
        } else if (b < 0x20 || b > 0x7E) {
            // An escape takes four characters and a NUL, for example \x1B.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", b);
            text += escaped;
        } else {
            text += static_cast<char>(b);
        }
    }
    return text + "\"";
}

}  // namespace bsidouble
