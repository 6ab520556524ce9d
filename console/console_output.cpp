// Output: everything reaches the terminal as UTF-8, through one writer.
#include <cstdarg>
#include <string>
#include <string_view>

#include "console.h"
#include "console_internal.h"
#include "terminal.h"

namespace {

// Standard output until ConsoleSetStreams puts another descriptor here; text and screen clearing
// both go to it.
int g_outputFd = 1;

// A lone surrogate or a value above U+10FFFF has no UTF-8 form, so it goes out as U+FFFD. U+20AC
// takes the three-byte branch: E2 82 AC.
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
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = static_cast<char32_t>(text[i]);
        if constexpr (console::kWideIsUtf16) {
            // Past the end, 0 is no low surrogate, so a high one in last place stays unpaired and
            // becomes U+FFFD.
            const char32_t next = i + 1 < text.size() ? static_cast<char32_t>(text[i + 1]) : 0;
            if (c >= 0xD800 && c <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The low half is then
                // skipped, or it would add a U+FFFD of its own.
                c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
                ++i;
            }
        }
        AppendUtf8(utf8, c);
    }
    console::WriteBytes(utf8);
}

}  // namespace

namespace console {

void WriteBytes(std::string_view bytes) {
    terminal::Write(g_outputFd, bytes);
}

void SetOutputFd(int fd) {
    g_outputFd = fd;
}

}  // namespace console

void ConsolePrint(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    WriteWide(console::FormatText(format, args));
    va_end(args);
}

void ConsolePrintNarrow(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // A narrow format also yields wide text, so both print functions share one conversion to
    // UTF-8.
    WriteWide(console::FormatText(format, args));
    va_end(args);
}

// The text is no format: a % prints as it stands, and null writes nothing.
void ConsoleWrite(const wchar_t* text) {
    if (text != nullptr)
        WriteWide(text);
}

// On a pipe or file this does nothing, which keeps the POSIX escape sequences out of redirected
// output.
void ConsoleClear(void) {
    if (terminal::IsTerminal(g_outputFd))
        terminal::Clear(g_outputFd);
}
