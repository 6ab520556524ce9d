// APDU trace (CARDMW_TRACE): one line per command and per response, and
// "# " lines for connections. Data of commands that carry a PIN or key are
// written as ** a byte.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "bytes.h"

namespace cardmw {

class Trace {
  public:
    // target: "-" for standard error, a file path (appended to), or empty
    // for no trace.
    explicit Trace(const std::string& target);
    ~Trace();
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    bool enabled() const { return file_ != nullptr; }
    void command(ByteView apdu);
    void response(ByteView apdu, double milliseconds);
    void note(const std::string& text);

    // The command line as the trace shows it, secrets masked.
    static std::string commandText(ByteView apdu);

  private:
    void write(const std::string& line);
    std::FILE* file_ = nullptr;
    bool ownsFile_ = false;
    std::mutex mutex_;
};

}  // namespace cardmw
