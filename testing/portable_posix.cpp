/*
 * Runs programs as forked children and hands out descriptors made by the system. In a plain run
 * the child's three standard streams are files in a scratch directory, and the parent reads them
 * back after the child has ended, so no full pipe can stall it. A terminal session instead keeps
 * the child's pid and the master side of a pseudo-terminal from one call to the next. Its pid is
 * given up once the child has been waited for, and that tells the destructor whether a child is
 * left to kill.
 */
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "portable.h"

namespace portable {

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
    if (value)
        setenv(name.c_str(), value->c_str(), 1);
    else
        unsetenv(name.c_str());
}

int ProcessId() {
    return static_cast<int>(getpid());
}

bool MakePipe(int fds[2]) {
    return pipe(fds) == 0;
}

// One write may take only part of the text: if 4 of 10 bytes go out, the next round starts at
// offset 4 with 6 left.
bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void CloseFd(int fd) {
    if (fd >= 0)
        close(fd);
}

int InputFrom(std::span<const std::uint8_t> bytes) {
    const int fd = memfd_create("cardmw-input", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    // Writing leaves the offset at the end, so without the seek back to 0 a reader would meet end
    // of input at once.
    if (!WriteAll(fd, std::string(bytes.begin(), bytes.end())) || lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int NullOutput() {
    return open("/dev/null", O_WRONLY | O_CLOEXEC);
}

ScratchFile::ScratchFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "cardmw-XXXXXX").string();
    fd_ = mkstemp(pattern.data());
    path_ = pattern;
}

ScratchFile::~ScratchFile() {
    CloseFd(fd_);
    unlink(path_.c_str());
}

ScratchDir::ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "cardmw-XXXXXX").string();
    // On failure path_ stays empty, and the destructor then removes nothing.
    if (mkdtemp(pattern.data()) != nullptr)
        path_ = pattern;
}

ProgramRun RunProgram(const std::string& program, const std::string& input,
                      const RunOptions& options) {
    const ScratchDir dir;
    const std::string in = dir.file("input"), out = dir.file("output"), err = dir.file("errors");
    // The unnamed stream closes at the end of this statement, so the whole input is in the file
    // before the child opens it.
    std::ofstream(in, std::ios::binary) << input;

    const pid_t child = fork();
    if (child == 0) {
        const int inFd = open(in.c_str(), O_RDONLY);
        const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Merged streams share one open file and thus one offset, so neither overwrites the other.
        const int errFd =
            options.mergeErrors ? outFd : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (inFd < 0 || outFd < 0 || errFd < 0 || dup2(inFd, 0) < 0 || dup2(outFd, 1) < 0 ||
            dup2(errFd, 2) < 0)
            _exit(126);
        // This runs in the child, so the parent's environment stays as it was. The library folder
        // comes last and wins over an LD_LIBRARY_PATH among the changes.
        for (const auto& [name, value] : options.environment) SetEnv(name, value);
        if (!options.libraryDir.empty())
            setenv("LD_LIBRARY_PATH", options.libraryDir.c_str(), 1);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }

    ProgramRun run;
    if (child < 0)
        return run;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    pid_t done;
    // With WNOHANG, 0 means still running, so done is 0 after the loop only when the time ran out.
    while ((done = waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    if (done == 0) {
        kill(child, SIGKILL);
        // Collects the killed child so that no zombie remains; exitCode keeps its -1.
        waitpid(child, &status, 0);
    } else if (done == child && WIFEXITED(status)) {
        run.exitCode = WEXITSTATUS(status);
    }
    run.output = ReadWhole(out);
    if (!options.mergeErrors)
        run.errors = ReadWhole(err);
    return run;
}

Terminal::Terminal(const std::string& program, const RunOptions& options) {
    std::fflush(nullptr);  // or the child would repeat what this process buffered
    const pid_t child = forkpty(&master_, nullptr, nullptr, nullptr);
    if (child == 0) {
        for (const auto& [name, value] : options.environment) SetEnv(name, value);
        if (!options.libraryDir.empty())
            setenv("LD_LIBRARY_PATH", options.libraryDir.c_str(), 1);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    pid_ = child;
}

Terminal::~Terminal() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    CloseFd(master_);
}

bool Terminal::ReadSome(std::string& screen, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd fd{master_, POLLIN, 0};
    // Less than a millisecond left rounds to 0 and counts as over. A negative count must not reach
    // poll, which would wait without limit.
    if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0)
        return false;
    char chunk[4096];
    const ssize_t n = read(master_, chunk, sizeof chunk);
    if (n <= 0)
        return false;
    screen.append(chunk, static_cast<size_t>(n));
    return true;
}

bool Terminal::Type(const std::string& keys) {
    return WriteAll(master_, keys);
}

int Terminal::Finish() {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, 0);
    // Once waited for, the pid may go to another process, so the destructor must not signal it.
    pid_ = -1;
    return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace portable
