// The console's POSIX side: file descriptors and termios.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "terminal.h"

namespace terminal {

bool IsTerminal(int fd) {
    return isatty(fd) != 0;
}

long Read(int fd, unsigned char* buffer, std::size_t size) {
    ssize_t n;
    do {
        n = ::read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<long>(n);
}

void Write(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;  // a closed console loses the text; nothing better to do
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void Clear(int fd) {
    Write(fd, "\x1b[H\x1b[2J\x1b[3J");
}

namespace {

// Terminal modes changed for a secret or a key wait are put back on every
// path, also when a signal ends the program in the middle of the read.
struct termios g_savedTerminal;
int g_changedFd = -1;
volatile sig_atomic_t g_terminalChanged = 0;
struct sigaction g_previousInt;
struct sigaction g_previousTerm;
struct sigaction g_previousQuit;

void RestoreTerminalOnSignal(int signalNumber) {
    if (g_terminalChanged)
        tcsetattr(g_changedFd, TCSAFLUSH, &g_savedTerminal);
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

}  // namespace

Mode::Mode(int fd, Kind kind) {
    if (!isatty(fd) || tcgetattr(fd, &g_savedTerminal) != 0)
        return;
    struct termios changed = g_savedTerminal;
    changed.c_lflag &= ~(kind == SingleKey ? (ICANON | ECHO) : ECHO);
    if (kind == SingleKey) {
        changed.c_cc[VMIN] = 1;
        changed.c_cc[VTIME] = 0;
    }
    struct sigaction action {};
    action.sa_handler = RestoreTerminalOnSignal;
    sigemptyset(&action.sa_mask);
    g_changedFd = fd;
    sigaction(SIGINT, &action, &g_previousInt);
    sigaction(SIGTERM, &action, &g_previousTerm);
    sigaction(SIGQUIT, &action, &g_previousQuit);
    g_terminalChanged = 1;
    active_ = tcsetattr(fd, TCSANOW, &changed) == 0;
}

Mode::~Mode() {
    if (!g_terminalChanged)
        return;
    tcsetattr(g_changedFd, TCSANOW, &g_savedTerminal);
    g_terminalChanged = 0;
    sigaction(SIGINT, &g_previousInt, nullptr);
    sigaction(SIGTERM, &g_previousTerm, nullptr);
    sigaction(SIGQUIT, &g_previousQuit, nullptr);
}

bool ReadKey(int fd) {
    // One key may send several bytes (arrows, function keys): take what
    // arrived with it.
    unsigned char key[16];
    return Read(fd, key, sizeof key) > 0;
}

void Wipe(void* data, std::size_t size) {
    if (data != nullptr)
        explicit_bzero(data, size);
}

}  // namespace terminal
