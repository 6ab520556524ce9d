/*
 * What the console's three parts (output, formatting, input) share; not for
 * the programs, which include console.h only.
 */
#ifndef CONSOLE_CONSOLE_INTERNAL_H
#define CONSOLE_CONSOLE_INTERNAL_H

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

namespace console {

/*
 * wchar_t holds UTF-32 on Linux and UTF-16 on Windows, where a character
 * beyond U+FFFF is a surrogate pair (two units) on its way in and out.
 */
constexpr bool kWideIsUtf16 = sizeof(wchar_t) == 2;

/*
 * The UTF-16 units a character takes, as the programs' original platform
 * counts them: two beyond U+FFFF, else one. Counting so on every platform
 * gives the same output for the same input.
 */
constexpr std::size_t Utf16Units(char32_t c) {
    return c > 0xFFFF ? 2 : 1;
}

/* Output (console_output.cpp): bytes as they stand, and where they go. */
void WriteBytes(std::string_view bytes);
void SetOutputFd(int fd);

/* Formatting (console_format.cpp), with the conventions console.h gives. */
std::wstring FormatText(const wchar_t* format, va_list args);
std::wstring FormatText(const char* format, va_list args);

}  // namespace console

#endif /* CONSOLE_CONSOLE_INTERNAL_H */
