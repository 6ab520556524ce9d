/*
 * The console's platform seam: bytes in and out of the two descriptors the
 * console uses, and the few terminal services it needs. One file per
 * platform implements it (terminal_posix.cpp: termios; terminal_windows.cpp:
 * the Console API on a console, ReadFile and WriteFile on pipes and files).
 * Everything above it is the same on every platform: output and UTF-8
 * (console_output.cpp), formats (console_format.cpp), and the line rules
 * (console_input.cpp).
 */
#ifndef CONSOLE_TERMINAL_H
#define CONSOLE_TERMINAL_H

#include <cstddef>
#include <string_view>

namespace terminal {

/* True when the descriptor is an interactive terminal (a console window). */
bool IsTerminal(int fd);

/*
 * Reads at most size bytes of input: the count, 0 at end of input, -1 after
 * a read error. What a user types at a terminal comes as UTF-8, with the
 * line end the terminal gives ("\n", or "\r\n" on Windows).
 */
long Read(int fd, unsigned char* buffer, std::size_t size);

/* Writes all of text (UTF-8); text that a closed console cannot take is lost. */
void Write(int fd, std::string_view text);

/* Clears the terminal's screen and puts the cursor at its top left. */
void Clear(int fd);

/*
 * While it lives, the terminal behind fd reads without echo: a whole line
 * (HiddenLine), or each key as it is pressed (SingleKey). Its former mode
 * comes back when the object goes, and also when Ctrl-C or a signal ends
 * the program meanwhile. Nothing changes when fd is not a terminal.
 */
class Mode {
  public:
    enum Kind { HiddenLine, SingleKey };
    Mode(int fd, Kind kind);
    ~Mode();
    Mode(const Mode&) = delete;
    Mode& operator=(const Mode&) = delete;
    bool active() const { return active_; }

  private:
    bool active_ = false;
};

/*
 * In SingleKey mode: waits for one key press and takes what it sent (a key
 * may send several bytes), so that none of it turns up as input later.
 * False at end of input.
 */
bool ReadKey(int fd);

/* Wipes memory that held a secret, in a way the compiler cannot drop. */
void Wipe(void* data, std::size_t size);

}  // namespace terminal

#endif /* CONSOLE_TERMINAL_H */
