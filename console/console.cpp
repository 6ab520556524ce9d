#include "console.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

// ---------------------------------------------------------------------------
// Output: everything reaches the terminal through WriteAll, as UTF-8.

int g_inputFd = 0;
int g_outputFd = 1;

void WriteAll(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(g_outputFd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;  // a closed console loses the text; nothing better to do
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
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

void WriteWide(std::wstring_view text) {
    std::string utf8;
    utf8.reserve(text.size());
    for (wchar_t c : text) AppendUtf8(utf8, static_cast<char32_t>(c));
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
        ssize_t n;
        do {
            n = ::read(g_inputFd, g_input.buffer, sizeof g_input.buffer);
        } while (n < 0 && errno == EINTR);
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
    auto store = [&](wchar_t c) {
        if (stored < limit)
            line[stored++] = c;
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
        store(static_cast<wchar_t>(c));
        if (c == L'\n')
            return true;
    }
}

// Terminal modes changed for a secret or a key wait are put back on every
// path, also when a signal ends the program in the middle of the read.
struct termios g_savedTerminal;
volatile sig_atomic_t g_terminalChanged = 0;
struct sigaction g_previousInt;
struct sigaction g_previousTerm;
struct sigaction g_previousQuit;

void RestoreTerminalOnSignal(int signalNumber) {
    if (g_terminalChanged)
        tcsetattr(g_inputFd, TCSAFLUSH, &g_savedTerminal);
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

class TerminalMode {
  public:
    // Applies changes to the input terminal's local modes; a no-op when the
    // input is not a terminal.
    TerminalMode(tcflag_t clearFlags, bool singleKey) {
        if (!isatty(g_inputFd) || tcgetattr(g_inputFd, &g_savedTerminal) != 0)
            return;
        struct termios changed = g_savedTerminal;
        changed.c_lflag &= ~clearFlags;
        if (singleKey) {
            changed.c_cc[VMIN] = 1;
            changed.c_cc[VTIME] = 0;
        }
        struct sigaction action {};
        action.sa_handler = RestoreTerminalOnSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &g_previousInt);
        sigaction(SIGTERM, &action, &g_previousTerm);
        sigaction(SIGQUIT, &action, &g_previousQuit);
        g_terminalChanged = 1;
        active_ = tcsetattr(g_inputFd, TCSANOW, &changed) == 0;
    }
    ~TerminalMode() {
        if (!g_terminalChanged)
            return;
        tcsetattr(g_inputFd, TCSANOW, &g_savedTerminal);
        g_terminalChanged = 0;
        sigaction(SIGINT, &g_previousInt, nullptr);
        sigaction(SIGTERM, &g_previousTerm, nullptr);
        sigaction(SIGQUIT, &g_previousQuit, nullptr);
    }
    TerminalMode(const TerminalMode&) = delete;
    TerminalMode& operator=(const TerminalMode&) = delete;
    bool active() const { return active_; }

  private:
    bool active_ = false;
};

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
    if (isatty(g_outputFd))
        WriteAll("\x1b[H\x1b[2J\x1b[3J");
}

void ConsoleWaitKey(void) {
    if (!isatty(g_inputFd))
        return;
    WriteAll("Press any key to continue . . . ");
    {
        TerminalMode raw(ICANON | ECHO, true);
        if (g_input.pushedBack >= 0 || g_input.position < g_input.length) {
            ReadByte();  // a key typed ahead counts
        } else if (!g_input.ended) {
            // One key may send several bytes (arrows, function keys): take
            // what arrived with it so they do not turn up as a line later.
            unsigned char key[16];
            ssize_t n;
            do {
                n = ::read(g_inputFd, key, sizeof key);
            } while (n < 0 && errno == EINTR);
            if (n <= 0)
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
        TerminalMode noEcho(ECHO, false);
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
    if (data != nullptr)
        explicit_bzero(data, size);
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
