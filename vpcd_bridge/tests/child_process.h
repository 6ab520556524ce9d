// Test support: a program run as a child process with pipes on its standard
// streams, driven the way a user drives it (write a line, wait for a text),
// and always ended by its process id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cardmw::testing {

using namespace std::chrono_literals;

class ChildProcess {
  public:
    // Starts argv[0] (a path) with the parent's environment changed by env:
    // a value sets a variable, an empty optional removes it. Standard error
    // goes to the same pipe as standard output when mergeStderr is set.
    ChildProcess(const std::vector<std::string>& argv,
                 const std::map<std::string, std::optional<std::string>>& env = {},
                 bool mergeStderr = true);
    // Kills the child (SIGKILL) when it still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    void write(std::string_view text);
    void closeInput();

    // Reads output until it holds text at or after the last mark (or the
    // child closes its output, or the timeout passes); true when found.
    // A successful wait moves the mark past the text.
    bool waitFor(std::string_view text, std::chrono::milliseconds timeout = 10s);

    // Everything the child wrote so far (standard output, with standard
    // error when merged), and standard error alone when not merged.
    const std::string& output() const { return output_; }
    const std::string& errors() const { return errors_; }

    void signal(int number);

    // Waits for the end, collecting output; the exit status (a number for a
    // normal exit, 128 + signal for a signal), or empty after the timeout,
    // when the child is killed.
    std::optional<int> wait(std::chrono::milliseconds timeout = 10s);

  private:
    bool pump(std::chrono::milliseconds timeout);  // false: nothing more will come
    pid_t pid_ = -1;
    int input_ = -1;
    int outputFd_ = -1;
    int errorFd_ = -1;
    std::string output_;
    std::string errors_;
    std::size_t mark_ = 0;
    std::optional<int> status_;
};

struct RunResult {
    std::optional<int> status;  // empty: killed after the timeout
    std::string output;
    std::string errors;
};

// Runs a program to its end with the given input (then end of input).
RunResult run(const std::vector<std::string>& argv, const std::string& input = {},
              const std::map<std::string, std::optional<std::string>>& env = {},
              std::chrono::milliseconds timeout = 30s);

}  // namespace cardmw::testing
