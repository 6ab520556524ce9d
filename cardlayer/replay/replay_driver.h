// The replay reader: a card that answers each command with the next
// response of a recorded byte stream, whatever the command was. It lets
// the faces meet any answer a card could give (fuzzing), and lets a bad
// answer seen once be replayed for ever (bug reports, regression inputs).
//
// Stream: entries one after another, each a two-byte big-endian length and
// that many bytes. A connection takes one entry as its ATR, then one entry
// per command as the whole response APDU. An entry cut short by the end of
// the stream answers the bytes that are there; once the stream is used up
// the card is gone (CardRemoved).
//
// Chosen with CARDMW_READERS=replay. The stream comes from the file named by
// CARDMW_REPLAY, or from replay::load() in a test or fuzz target.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/reader.h"

namespace cardmw::replay {

inline constexpr const char* readerName = "Replay 0";

// The recorded answers, shared by every connection to the replay reader.
class Script {
  public:
    void load(std::span<const std::uint8_t> stream);
    // The next entry; false when the stream is used up.
    bool next(Bytes& entry);

  private:
    std::mutex mutex_;
    Bytes stream_;
    std::size_t position_ = 0;
};

// The process's script, which the replay reader of the registry answers from.
Script& processScript();

// Replaces the process's script (tests, fuzz targets).
void load(std::span<const std::uint8_t> stream);

class Driver final : public ReaderDriver {
  public:
    // file: a recorded stream to load into the process's script; empty to
    // keep whatever was loaded. A file that cannot be read leaves the
    // reader empty and says so on standard error.
    explicit Driver(const std::string& file);

    const char* kind() const override { return "replay"; }
    ReaderStatus listReaders(std::vector<std::string>& names) override;
    ReaderStatus connect(const std::string& name, ShareMode mode,
                         std::unique_ptr<CardConnection>& connection) override;

  private:
    bool hasCard_ = true;
};

}  // namespace cardmw::replay
