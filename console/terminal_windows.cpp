// The console's Windows side: the Console API when a descriptor is a
// console, ReadFile and WriteFile (binary, no CR LF translation) on pipes
// and files. A console speaks UTF-16; the console above this file speaks
// UTF-8, so text is converted here, surrogate pairs included.
// clang-format off: windows.h must come before the headers that need it
#include <windows.h>
// clang-format on
#include <io.h>

#include <algorithm>
#include <string>

#include "terminal.h"

namespace terminal {
namespace {

HANDLE HandleOf(int fd) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// GetConsoleMode fails on a pipe or a file; _isatty would call NUL a
// terminal.
bool IsConsole(HANDLE handle, DWORD* mode = nullptr) {
    DWORD ignored = 0;
    return handle != INVALID_HANDLE_VALUE &&
           GetConsoleMode(handle, mode != nullptr ? mode : &ignored) != 0;
}

// A high surrogate that ended one console read waits for its low half.
wchar_t g_pendingHigh = 0;

bool IsHigh(wchar_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}

long ReadConsoleText(HANDLE handle, unsigned char* buffer, std::size_t size) {
    // Each UTF-16 unit takes at most three bytes of UTF-8 (a pair, four).
    wchar_t wide[1024];
    const DWORD room = static_cast<DWORD>(std::min<std::size_t>(size / 3, 1024));
    if (room < 2)
        return -1;
    long result = -1;
    for (;;) {
        const DWORD start = g_pendingHigh != 0 ? 1 : 0;
        wide[0] = g_pendingHigh;
        g_pendingHigh = 0;
        DWORD got = 0;
        if (!ReadConsoleW(handle, wide + start, room - start, &got, nullptr))
            break;
        // Ctrl+Z at the start of a line ends the input, as it does for
        // every console program on Windows.
        if (got == 0 || (start == 0 && wide[0] == 0x1A)) {
            result = 0;
            break;
        }
        DWORD units = start + got;
        if (IsHigh(wide[units - 1])) {
            g_pendingHigh = wide[--units];
            if (units == 0)
                continue;
        }
        const int n = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(units),
                                          reinterpret_cast<char*>(buffer), static_cast<int>(size),
                                          nullptr, nullptr);
        result = n > 0 ? n : -1;
        break;
    }
    // What was typed may be a PIN.
    SecureZeroMemory(wide, sizeof wide);
    return result;
}

// Ctrl-C (or closing the window) while the console mode is changed: the mode
// goes back before Windows ends the program.
HANDLE g_changedHandle = INVALID_HANDLE_VALUE;
DWORD g_savedMode = 0;
volatile LONG g_modeChanged = 0;

BOOL WINAPI RestoreModeOnControl(DWORD) {
    if (InterlockedCompareExchange(&g_modeChanged, 0, 1) == 1)
        SetConsoleMode(g_changedHandle, g_savedMode);
    return FALSE;  // and on to the default handler, which ends the program
}

}  // namespace

bool IsTerminal(int fd) {
    return IsConsole(HandleOf(fd));
}

long Read(int fd, unsigned char* buffer, std::size_t size) {
    const HANDLE handle = HandleOf(fd);
    if (handle == INVALID_HANDLE_VALUE)
        return -1;
    if (IsConsole(handle))
        return ReadConsoleText(handle, buffer, size);
    DWORD got = 0;
    if (!ReadFile(handle, buffer, static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)), &got,
                  nullptr)) {
        // The writer closed its end of the pipe: Windows says so with an
        // error, Wine with a read of 0 bytes; both are the end of input.
        return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    }
    return static_cast<long>(got);
}

void Write(int fd, std::string_view text) {
    const HANDLE handle = HandleOf(fd);
    if (handle == INVALID_HANDLE_VALUE || text.empty())
        return;
    if (IsConsole(handle)) {
        std::wstring wide(text.size(), L'\0');
        const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                          wide.data(), static_cast<int>(wide.size()));
        for (int done = 0; done < n;) {
            DWORD written = 0;
            if (!WriteConsoleW(handle, wide.data() + done, static_cast<DWORD>(n - done), &written,
                               nullptr) ||
                written == 0)
                return;
            done += static_cast<int>(written);
        }
        return;
    }
    while (!text.empty()) {
        DWORD written = 0;
        if (!WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
            written == 0)
            return;  // a closed console loses the text; nothing better to do
        text.remove_prefix(written);
    }
}

void Clear(int fd) {
    const HANDLE handle = HandleOf(fd);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(handle, &info))
        return;
    const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
    const COORD home{0, 0};
    DWORD done = 0;
    FillConsoleOutputCharacterW(handle, L' ', cells, home, &done);
    FillConsoleOutputAttribute(handle, info.wAttributes, cells, home, &done);
    SetConsoleCursorPosition(handle, home);
}

Mode::Mode(int fd, Kind kind) {
    const HANDLE handle = HandleOf(fd);
    DWORD mode = 0;
    if (!IsConsole(handle, &mode))
        return;
    // Echo can only be off while the console still edits a whole line;
    // a single key needs line editing off as well.
    const DWORD changed = kind == SingleKey ? mode & ~(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT)
                                            : mode & ~ENABLE_ECHO_INPUT;
    g_changedHandle = handle;
    g_savedMode = mode;
    SetConsoleCtrlHandler(RestoreModeOnControl, TRUE);
    InterlockedExchange(&g_modeChanged, 1);
    active_ = SetConsoleMode(handle, changed) != 0;
}

Mode::~Mode() {
    if (InterlockedCompareExchange(&g_modeChanged, 0, 1) != 1)
        return;
    SetConsoleMode(g_changedHandle, g_savedMode);
    SetConsoleCtrlHandler(RestoreModeOnControl, FALSE);
}

bool ReadKey(int fd) {
    const HANDLE handle = HandleOf(fd);
    if (!IsConsole(handle)) {
        unsigned char key[16];
        return Read(fd, key, sizeof key) > 0;
    }
    // A key press that gives a character or is a key of its own (arrows,
    // function keys); Shift, Ctrl and Alt alone are no key to continue.
    for (;;) {
        INPUT_RECORD record;
        DWORD got = 0;
        if (!ReadConsoleInputW(handle, &record, 1, &got))
            return false;
        if (got == 0 || record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown)
            continue;
        const WORD key = record.Event.KeyEvent.wVirtualKeyCode;
        if (key == VK_SHIFT || key == VK_CONTROL || key == VK_MENU || key == VK_CAPITAL)
            continue;
        return true;
    }
}

void Wipe(void* data, std::size_t size) {
    if (data != nullptr)
        SecureZeroMemory(data, size);
}

}  // namespace terminal
