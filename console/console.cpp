#include "console.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

#include "terminal.h"

namespace {

// ---------------------------------------------------------------------------
// Output: everything reaches the terminal through WriteAll, as UTF-8.

int g_inputFd = 0;
int g_outputFd = 1;

void WriteAll(std::string_view bytes) {
    terminal::Write(g_outputFd, bytes);
}

void AppendUtf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// wchar_t holds UTF-32 on Linux and UTF-16 on Windows, where a character
// beyond U+FFFF is a surrogate pair (two units) on its way in and out.
constexpr bool kWideIsUtf16 = sizeof(wchar_t) == 2;

void WriteWide(std::wstring_view text) {
    std::string utf8;
    utf8.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = static_cast<char32_t>(text[i]);
        if constexpr (kWideIsUtf16) {
            const char32_t next = i + 1 < text.size() ? static_cast<char32_t>(text[i + 1]) : 0;
            if (c >= 0xD800 && c <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
                ++i;
            }
        }
        AppendUtf8(utf8, c);
    }
    WriteAll(utf8);
}

// A byte of 8-bit text that a card library handed us, as it is shown.
wchar_t ShownByte(unsigned char b) {
    if (b < 0x20 || b == 0x7F || (b >= 0x80 && b <= 0x9F))
        return L'.';
    return static_cast<wchar_t>(b);
}

// ---------------------------------------------------------------------------
// Formatting with the original platform's conventions (see console.h).

struct Directive {
    bool left = false;
    std::string flags;
    int width = -1;
    int precision = -1;
};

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

void InsertInteger(std::wstring& out, char conversion, const Directive& directive, va_list& args) {
    std::string format = "%" + directive.flags;
    if (directive.left)
        format += '-';
    if (directive.width >= 0)
        format += std::to_string(directive.width);
    if (directive.precision >= 0)
        format += "." + std::to_string(directive.precision);
    char digits[160];
    if (conversion == 'd' || conversion == 'i') {
        format += 'd';
        std::snprintf(digits, sizeof digits, format.c_str(), va_arg(args, int));
    } else {
        format += conversion;
        std::snprintf(digits, sizeof digits, format.c_str(), va_arg(args, unsigned int));
    }
    for (const char* p = digits; *p != '\0'; ++p) out += static_cast<wchar_t>(*p);
}

// Format characters are read through Unit so that one walker serves the wide
// and the 8-bit formats; in an 8-bit format the meaning of s/S and c/C swaps.
template <typename Char>
std::wstring FormatText(const Char* format, va_list args) {
    constexpr bool kNarrow = sizeof(Char) == 1;
    auto unit = [](Char c) -> wchar_t {
        if constexpr (kNarrow) {
            return static_cast<wchar_t>(static_cast<unsigned char>(c));
        } else {
            return static_cast<wchar_t>(c);
        }
    };

    std::wstring out;
    if (format == nullptr)
        return out;
    va_list ap;
    va_copy(ap, args);
    for (const Char* p = format; *p != 0; ++p) {
        if (unit(*p) != L'%') {
            out += unit(*p);
            continue;
        }
        const Char* start = p;
        ++p;
        Directive directive;
        for (; *p != 0; ++p) {
            const wchar_t f = unit(*p);
            if (f == L'-') {
                directive.left = true;
            } else if (f == L'0' || f == L'+' || f == L' ' || f == L'#') {
                directive.flags += static_cast<char>(f);
            } else {
                break;
            }
        }
        if (unit(*p) == L'*') {
            directive.width = va_arg(ap, int);
            if (directive.width < 0) {
                directive.left = true;
                // -INT_MIN does not exist; the widest field stands for it.
                directive.width = directive.width == INT_MIN ? INT_MAX : -directive.width;
            }
            ++p;
        } else {
            for (; unit(*p) >= L'0' && unit(*p) <= L'9'; ++p) {
                directive.width =
                    (directive.width < 0 ? 0 : directive.width) * 10 + (unit(*p) - L'0');
                if (directive.width > 4096)
                    directive.width = 4096;
            }
        }
        if (unit(*p) == L'.') {
            ++p;
            directive.precision = 0;
            if (unit(*p) == L'*') {
                directive.precision = va_arg(ap, int);
                if (directive.precision < 0)
                    directive.precision = -1;
                ++p;
            } else {
                for (; unit(*p) >= L'0' && unit(*p) <= L'9'; ++p) {
                    directive.precision = directive.precision * 10 + (unit(*p) - L'0');
                    if (directive.precision > 4096)
                        directive.precision = 4096;
                }
            }
        }
        while (unit(*p) == L'h' || unit(*p) == L'l' || unit(*p) == L'z') ++p;

        const wchar_t conversion = unit(*p);
        const bool narrowText = kNarrow ? conversion == L's' : conversion == L'S';
        const bool narrowChar = kNarrow ? conversion == L'c' : conversion == L'C';
        switch (conversion) {
            case L'%':
                out += L'%';
                break;
            case L'd':
            case L'i':
            case L'u':
            case L'x':
            case L'X':
                InsertInteger(out, static_cast<char>(conversion), directive, ap);
                break;
            case L's':
            case L'S':
                if (narrowText) {
                    InsertNarrowText(out, va_arg(ap, const char*), directive);
                } else {
                    InsertWideText(out, va_arg(ap, const wchar_t*), directive);
                }
                break;
            case L'c':
            case L'C': {
                const int value = va_arg(ap, int);
                std::wstring one(1, narrowChar ? ShownByte(static_cast<unsigned char>(value))
                                               : static_cast<wchar_t>(value));
                Pad(out, 1, directive, one);
                break;
            }
            default:
                // Not a conversion we know: show it as it stands rather than
                // guess at an argument.
                for (const Char* q = start; q <= p && *q != 0; ++q) out += unit(*q);
                if (*p == 0)
                    --p;
                break;
        }
    }
    va_end(ap);
    return out;
}

// ---------------------------------------------------------------------------
// Input: one buffered reader over the input descriptor, so that line reads
// and key waits never lose bytes to each other.

struct Input {
    unsigned char buffer[4096];
    size_t position = 0;
    size_t length = 0;
    int pushedBack = -1;
    bool ended = false;
};
Input g_input;

int ReadByte() {
    if (g_input.pushedBack >= 0) {
        const int b = g_input.pushedBack;
        g_input.pushedBack = -1;
        return b;
    }
    if (g_input.ended)
        return -1;
    if (g_input.position == g_input.length) {
        // A read fills only as many bytes as it returns, so the consumed
        // chunk is wiped first: its tail may hold the start of a PIN line
        // that goes on in the next chunk.
        ConsoleWipe(g_input.buffer, g_input.length);
        g_input.position = 0;
        g_input.length = 0;
        const long n = terminal::Read(g_inputFd, g_input.buffer, sizeof g_input.buffer);
        if (n <= 0) {
            g_input.ended = true;
            return -1;
        }
        g_input.position = 0;
        g_input.length = static_cast<size_t>(n);
    }
    return g_input.buffer[g_input.position++];
}

// One character of UTF-8, U+FFFD for an invalid sequence; -1 at end of input.
long ReadChar() {
    const int lead = ReadByte();
    if (lead < 0)
        return -1;
    if (lead < 0x80)
        return lead;
    int more;
    long c;
    long minimum;
    if ((lead & 0xE0) == 0xC0) {
        more = 1, c = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        more = 2, c = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        more = 3, c = lead & 0x07, minimum = 0x10000;
    } else {
        return 0xFFFD;
    }
    for (int i = 0; i < more; ++i) {
        const int b = ReadByte();
        if (b < 0)
            return 0xFFFD;
        if ((b & 0xC0) != 0x80) {
            g_input.pushedBack = b;  // it may begin the next character
            return 0xFFFD;
        }
        c = (c << 6) | (b & 0x3F);
    }
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0xFFFD;
    return c;
}

bool ReadLineInto(wchar_t* line, size_t capacity) {
    if (line == nullptr || capacity == 0)
        return false;
    for (size_t i = 0; i < capacity; ++i) line[i] = L'\0';
    const size_t limit = capacity - 1;
    size_t stored = 0;
    bool any = false;
    bool pendingCr = false;
    auto store = [&](long c) {
        if constexpr (kWideIsUtf16) {
            if (c > 0xFFFF) {
                // Both halves or neither: a pair that does not fit ends
                // what is taken of the line.
                if (stored + 1 < limit) {
                    line[stored++] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
                    line[stored++] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
                } else {
                    stored = limit;
                }
                return;
            }
        }
        if (stored < limit)
            line[stored++] = static_cast<wchar_t>(c);
    };
    for (;;) {
        const long c = ReadChar();
        if (c < 0) {
            if (pendingCr)
                store(L'\r');
            return any;
        }
        any = true;
        if (pendingCr) {
            pendingCr = false;
            if (c != L'\n')
                store(L'\r');
        }
        if (c == L'\r') {
            pendingCr = true;
            continue;
        }
        store(c);
        if (c == L'\n')
            return true;
    }
}

}  // namespace

void ConsolePrint(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    const std::wstring text = FormatText(format, args);
    va_end(args);
    WriteWide(text);
}

void ConsolePrintNarrow(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::wstring text = FormatText(format, args);
    va_end(args);
    WriteWide(text);
}

void ConsoleWrite(const wchar_t* text) {
    if (text != nullptr)
        WriteWide(text);
}

int ConsoleFormat(wchar_t* buffer, size_t capacity, const wchar_t* format, ...) {
    if (buffer == nullptr || capacity == 0)
        return -1;
    va_list args;
    va_start(args, format);
    const std::wstring text = FormatText(format, args);
    va_end(args);
    const size_t n = text.size() < capacity ? text.size() : capacity - 1;
    text.copy(buffer, n);
    buffer[n] = L'\0';
    return n == text.size() ? static_cast<int>(n) : -1;
}

void ConsoleClear(void) {
    if (terminal::IsTerminal(g_outputFd))
        terminal::Clear(g_outputFd);
}

void ConsoleWaitKey(void) {
    if (!terminal::IsTerminal(g_inputFd))
        return;
    WriteAll("Press any key to continue . . . ");
    {
        const terminal::Mode raw(g_inputFd, terminal::Mode::SingleKey);
        if (g_input.pushedBack >= 0 || g_input.position < g_input.length) {
            ReadByte();  // a key typed ahead counts
        } else if (!g_input.ended && !terminal::ReadKey(g_inputFd)) {
            g_input.ended = true;
        }
    }
    WriteAll("\n");
}

bool ConsoleReadLine(wchar_t* line, size_t capacity) {
    return ReadLineInto(line, capacity);
}

bool ConsoleReadSecretLine(wchar_t* line, size_t capacity) {
    bool read;
    bool hidden;
    {
        const terminal::Mode noEcho(g_inputFd, terminal::Mode::HiddenLine);
        hidden = noEcho.active();
        read = ReadLineInto(line, capacity);
    }
    // The secret's bytes are still in the input buffer behind the read
    // position (those of an earlier chunk went at the refill); nothing reads
    // them again.
    ConsoleWipe(g_input.buffer, g_input.position);
    if (hidden)
        WriteAll("\n");
    return read;
}

bool ConsoleInputEnded(void) {
    return g_input.ended && g_input.pushedBack < 0;
}

void ConsoleWipe(void* data, size_t size) {
    terminal::Wipe(data, size);
}

const unsigned char* ConsoleInputBuffer(size_t* size) {
    if (size != nullptr)
        *size = sizeof g_input.buffer;
    return g_input.buffer;
}

void ConsoleSetStreams(int inputFd, int outputFd) {
    g_inputFd = inputFd;
    g_outputFd = outputFd;
    g_input.position = 0;
    g_input.length = 0;
    g_input.pushedBack = -1;
    g_input.ended = false;
    ConsoleWipe(g_input.buffer, sizeof g_input.buffer);
}
