// The process's readers: the drivers chosen by CARDMW_READERS, in list
// order (PC/SC first, then the virtual readers of CARDMW_PROFILE or the
// built-in one), and the APDU trace of CARDMW_TRACE. Built once, on first
// use, so that the virtual cards keep their state for the process's life.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/reader.h"
#include "core/trace.h"

namespace cardmw {

class ReaderRegistry {
  public:
    static ReaderRegistry& instance();

    // For tests: settle the settings again (no connection may be open).
    static void reload();

    ReaderRegistry(std::vector<std::unique_ptr<ReaderDriver>> drivers, std::shared_ptr<Trace> trace,
                   std::string configurationError);

    // Non-empty when the settings could not be used (a bad profile, an
    // unknown CARDMW_READERS value): then there is no reader at all.
    const std::string& configurationError() const { return configurationError_; }
    const std::shared_ptr<Trace>& trace() const { return trace_; }

    // All reader names, drivers in order. A driver whose service is absent
    // adds nothing; the status is that of the last driver that failed
    // otherwise, or Ok.
    ReaderStatus listReaders(std::vector<std::string>& names);

    ReaderStatus connect(const std::string& readerName, ShareMode mode,
                         std::unique_ptr<CardConnection>& connection);

  private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<ReaderDriver>> drivers_;
    std::shared_ptr<Trace> trace_;
    std::string configurationError_;
};

// The reader list as both faces deliver it: each name with its NUL, one
// after another, then one more NUL.
Bytes readerListBytes(const std::vector<std::string>& names);

}  // namespace cardmw
