// Formatting with the programs' original platform's conventions (console.h).
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

#include "console.h"
#include "console_internal.h"

namespace {

// One conversion of a format, as its directive asks for it.
struct Directive {
    bool left = false;
    std::string flags;
    int width = -1;
    int precision = -1;
    wchar_t conversion = 0;  // 0: the format ended inside the directive
};

// A byte of 8-bit text that a card library handed us, as it is shown.
wchar_t ShownByte(unsigned char b) {
    if (b < 0x20 || b == 0x7F || (b >= 0x80 && b <= 0x9F))
        return L'.';
    return static_cast<wchar_t>(b);
}

// Format characters are read through Unit so that one walker serves the wide
// and the 8-bit formats.
template <typename Char>
wchar_t Unit(Char c) {
    if constexpr (sizeof(Char) == 1) {
        return static_cast<wchar_t>(static_cast<unsigned char>(c));
    } else {
        return static_cast<wchar_t>(c);
    }
}

// A width or precision written in digits, bounded so that no argument can
// make a field absurdly wide.
template <typename Char>
int ReadNumber(const Char*& p) {
    int value = 0;
    for (; Unit(*p) >= L'0' && Unit(*p) <= L'9'; ++p) {
        value = value * 10 + (Unit(*p) - L'0');
        if (value > 4096)
            value = 4096;
    }
    return value;
}

// Reads the directive that starts after a '%': flags, width, precision, size
// prefixes and the conversion, taking "*" values from the arguments. p is
// left on the conversion character (or on the format's NUL).
template <typename Char>
Directive ParseDirective(const Char*& p, va_list& args) {
    Directive directive;
    for (;; ++p) {
        const wchar_t f = Unit(*p);
        if (f == L'-') {
            directive.left = true;
        } else if (f == L'0' || f == L'+' || f == L' ' || f == L'#') {
            directive.flags += static_cast<char>(f);
        } else {
            break;
        }
    }
    if (Unit(*p) == L'*') {
        directive.width = va_arg(args, int);
        if (directive.width < 0) {
            directive.left = true;
            // -INT_MIN does not exist; the widest field stands for it.
            directive.width = directive.width == INT_MIN ? INT_MAX : -directive.width;
        }
        ++p;
    } else if (Unit(*p) >= L'0' && Unit(*p) <= L'9') {
        directive.width = ReadNumber(p);
    }
    if (Unit(*p) == L'.') {
        ++p;
        if (Unit(*p) == L'*') {
            directive.precision = va_arg(args, int);
            if (directive.precision < 0)
                directive.precision = -1;
            ++p;
        } else {
            directive.precision = ReadNumber(p);
        }
    }
    while (Unit(*p) == L'h' || Unit(*p) == L'l' || Unit(*p) == L'z') ++p;
    directive.conversion = Unit(*p);
    return directive;
}

void Pad(std::wstring& out, size_t length, const Directive& directive, std::wstring_view text) {
    const size_t width = directive.width > 0 ? static_cast<size_t>(directive.width) : 0;
    const size_t fill = width > length ? width - length : 0;
    if (!directive.left)
        out.append(fill, L' ');
    out.append(text);
    if (directive.left)
        out.append(fill, L' ');
}

void InsertNarrowText(std::wstring& out, const char* text, const Directive& directive) {
    if (text == nullptr)
        text = "(null)";
    std::wstring shown;
    const size_t limit =
        directive.precision >= 0 ? static_cast<size_t>(directive.precision) : SIZE_MAX;
    for (size_t i = 0; i < limit && text[i] != '\0'; ++i) {
        shown += ShownByte(static_cast<unsigned char>(text[i]));
    }
    Pad(out, shown.size(), directive, shown);
}

void InsertWideText(std::wstring& out, const wchar_t* text, const Directive& directive) {
    if (text == nullptr)
        text = L"(null)";
    const size_t limit =
        directive.precision >= 0 ? static_cast<size_t>(directive.precision) : SIZE_MAX;
    size_t n = 0;
    while (n < limit && text[n] != L'\0') ++n;
    Pad(out, n, directive, std::wstring_view(text, n));
}

void InsertInteger(std::wstring& out, const Directive& directive, va_list& args) {
    std::string format = "%" + directive.flags;
    if (directive.left)
        format += '-';
    if (directive.width >= 0)
        format += std::to_string(directive.width);
    if (directive.precision >= 0)
        format += "." + std::to_string(directive.precision);
    char digits[160];
    if (directive.conversion == L'd' || directive.conversion == L'i') {
        format += 'd';
        std::snprintf(digits, sizeof digits, format.c_str(), va_arg(args, int));
    } else {
        format += static_cast<char>(directive.conversion);
        std::snprintf(digits, sizeof digits, format.c_str(), va_arg(args, unsigned int));
    }
    for (const char* p = digits; *p != '\0'; ++p) out += static_cast<wchar_t>(*p);
}

// Inserts what a directive converts. In an 8-bit format the meaning of s/S
// and c/C swaps. False for a conversion this console does not know.
bool InsertDirective(std::wstring& out, const Directive& directive, bool narrowFormat,
                     va_list& args) {
    const wchar_t conversion = directive.conversion;
    switch (conversion) {
        case L'%':
            out += L'%';
            return true;
        case L'd':
        case L'i':
        case L'u':
        case L'x':
        case L'X':
            InsertInteger(out, directive, args);
            return true;
        case L's':
        case L'S':
            if ((conversion == L's') == narrowFormat) {
                InsertNarrowText(out, va_arg(args, const char*), directive);
            } else {
                InsertWideText(out, va_arg(args, const wchar_t*), directive);
            }
            return true;
        case L'c':
        case L'C': {
            const int value = va_arg(args, int);
            const bool narrowChar = (conversion == L'c') == narrowFormat;
            const std::wstring one(1, narrowChar ? ShownByte(static_cast<unsigned char>(value))
                                                 : static_cast<wchar_t>(value));
            Pad(out, 1, directive, one);
            return true;
        }
        default:
            return false;
    }
}

template <typename Char>
std::wstring Format(const Char* format, va_list args) {
    std::wstring out;
    if (format == nullptr)
        return out;
    va_list ap;
    va_copy(ap, args);
    for (const Char* p = format; *p != 0; ++p) {
        if (Unit(*p) != L'%') {
            out += Unit(*p);
            continue;
        }
        const Char* start = p;
        ++p;
        const Directive directive = ParseDirective(p, ap);
        if (!InsertDirective(out, directive, sizeof(Char) == 1, ap)) {
            // Not a conversion we know: show it as it stands rather than
            // guess at an argument.
            for (const Char* q = start; q <= p && *q != 0; ++q) out += Unit(*q);
            if (*p == 0)
                --p;
        }
    }
    va_end(ap);
    return out;
}

}  // namespace

namespace console {

std::wstring FormatText(const wchar_t* format, va_list args) {
    return Format(format, args);
}

std::wstring FormatText(const char* format, va_list args) {
    return Format(format, args);
}

}  // namespace console

int ConsoleFormat(wchar_t* buffer, size_t capacity, const wchar_t* format, ...) {
    if (buffer == nullptr || capacity == 0)
        return -1;
    va_list args;
    va_start(args, format);
    const std::wstring text = console::FormatText(format, args);
    va_end(args);
    const size_t n = text.size() < capacity ? text.size() : capacity - 1;
    text.copy(buffer, n);
    buffer[n] = L'\0';
    return n == text.size() ? static_cast<int>(n) : -1;
}
