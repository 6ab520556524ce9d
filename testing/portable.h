// What the tests need of the operating system, for POSIX and for Windows:
// settings in the environment, scratch files and pipes as C runtime file
// descriptors, and whole runs of a program with its input from a file.
// One file per platform implements it (portable_posix.cpp,
// portable_windows.cpp); the tests above it are the same on both.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace portable {

using namespace std::chrono_literals;

// A value sets the variable, an empty optional removes it.
using Environment = std::map<std::string, std::optional<std::string>>;

void SetEnv(const std::string& name, const std::optional<std::string>& value);
int ProcessId();

// An anonymous pipe in binary mode: fds[0] reads, fds[1] writes. False on failure.
bool MakePipe(int fds[2]);
// Writes all of text to a descriptor; false when that failed.
bool WriteAll(int fd, const std::string& text);
void CloseFd(int fd);
// The whole of a file's bytes; empty when it cannot be read.
std::string ReadWhole(const std::string& path);

// A descriptor that reads exactly these bytes, then meets end of input; -1
// on failure. The caller closes it.
int InputFrom(std::span<const std::uint8_t> bytes);
// A descriptor that takes and drops whatever is written (/dev/null, NUL).
int NullOutput();

// A fresh empty file, open for reading and writing as a descriptor; removed
// when the object goes.
class ScratchFile {
  public:
    ScratchFile();
    ~ScratchFile();
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    int fd() const { return fd_; }
    std::string contents() const;  // everything written so far

  private:
    std::string path_;
    int fd_ = -1;
};

// A fresh directory of its own, removed with everything in it when the
// object goes.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

struct ProgramRun {
    // The exit status as a process status shows it: 0 to 255 (a program that
    // returns -1 gives 255 on both platforms); -1 when the program could not
    // be started, did not end within the timeout (it is then killed) or was
    // ended by a signal.
    int exitCode = -1;
    std::string output;  // standard output, with standard error when merged
    std::string errors;  // standard error when not merged
};

struct RunOptions {
    Environment environment;
    // The folder to take the program's card library from instead of the one
    // beside it: a test double built under the library's own file name.
    // Linux: LD_LIBRARY_PATH. Windows, where the DLL beside the program
    // wins: the program is copied into that folder for the run.
    std::string libraryDir;
    bool mergeErrors = false;
    std::chrono::milliseconds timeout = 60s;
};

// Runs program with input as its whole standard input (a file, so neither
// standard stream is a terminal) until it ends.
ProgramRun RunProgram(const std::string& program, const std::string& input,
                      const RunOptions& options = {});

// A program on the slave side of a pseudo-terminal, driven as a user would
// drive it. Windows has no pseudo-terminal: there started() is false.
class Terminal {
  public:
    Terminal(const std::string& program, const RunOptions& options);
    ~Terminal();  // kills the program when it still runs
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool started() const { return pid_ > 0; }
    // Appends to screen what the program shows before the deadline; false
    // when nothing came.
    bool ReadSome(std::string& screen, std::chrono::steady_clock::time_point deadline);
    bool Type(const std::string& keys);
    // Waits for the end: the exit code, or -1 when it did not exit normally.
    int Finish();

  private:
    int pid_ = -1;
    int master_ = -1;
};

}  // namespace portable
