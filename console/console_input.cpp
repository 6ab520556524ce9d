// Input: one buffered reader over the input descriptor, so that line reads
// and key waits never lose bytes to each other.
#include <cstddef>

#include "console.h"
#include "console_internal.h"
#include "terminal.h"

namespace {

int g_inputFd = 0;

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

// What is taken of a line: at most limit UTF-16 units, a character beyond
// U+FFFF counting two on every platform (and stored as a surrogate pair
// where wchar_t has 16 bits). Both halves or neither: a character that does
// not fit ends what is taken.
struct LineTaken {
    wchar_t* line;
    size_t limit;
    size_t stored = 0;  // wchar_t written
    size_t units = 0;   // UTF-16 units taken

    void Store(long c) {
        const size_t need = console::Utf16Units(static_cast<char32_t>(c));
        if (units + need > limit) {
            units = limit;
            return;
        }
        units += need;
        if constexpr (console::kWideIsUtf16) {
            if (c > 0xFFFF) {
                line[stored++] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
                line[stored++] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
                return;
            }
        }
        line[stored++] = static_cast<wchar_t>(c);
    }
};

bool ReadLineInto(wchar_t* line, size_t capacity) {
    if (line == nullptr || capacity == 0)
        return false;
    for (size_t i = 0; i < capacity; ++i) line[i] = L'\0';
    LineTaken taken{line, capacity - 1};
    bool any = false;
    bool pendingCr = false;
    for (;;) {
        const long c = ReadChar();
        if (c < 0) {
            if (pendingCr)
                taken.Store(L'\r');
            return any;
        }
        any = true;
        if (pendingCr) {
            pendingCr = false;
            if (c != L'\n')
                taken.Store(L'\r');
        }
        if (c == L'\r') {
            pendingCr = true;
            continue;
        }
        taken.Store(c);
        if (c == L'\n')
            return true;
    }
}

}  // namespace

void ConsoleWaitKey(void) {
    if (!terminal::IsTerminal(g_inputFd))
        return;
    console::WriteBytes("Press any key to continue . . . ");
    {
        const terminal::Mode raw(g_inputFd, terminal::Mode::SingleKey);
        if (g_input.pushedBack >= 0 || g_input.position < g_input.length) {
            ReadByte();  // a key typed ahead counts
        } else if (!g_input.ended && !terminal::ReadKey(g_inputFd)) {
            g_input.ended = true;
        }
    }
    console::WriteBytes("\n");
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
        console::WriteBytes("\n");
    return read;
}

void ConsoleDropLineFeed(wchar_t* line) {
    if (line == nullptr)
        return;
    size_t i = 0;
    while (line[i] != L'\0') ++i;
    for (; i > 0; --i) {
        if (line[i - 1] == L'\n') {
            line[i - 1] = L'\0';
            return;
        }
    }
}

size_t ConsoleTextLength(const wchar_t* text) {
    size_t units = 0;
    for (; text != nullptr && *text != L'\0'; ++text)
        units += console::Utf16Units(static_cast<char32_t>(*text));
    return units;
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
    console::SetOutputFd(outputFd);
    g_input.position = 0;
    g_input.length = 0;
    g_input.pushedBack = -1;
    g_input.ended = false;
    ConsoleWipe(g_input.buffer, sizeof g_input.buffer);
}
