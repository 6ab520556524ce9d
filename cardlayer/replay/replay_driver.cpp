#include "replay_driver.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace cardmw::replay {

void Script::load(std::span<const std::uint8_t> stream) {
    std::lock_guard lock(mutex_);
    stream_.assign(stream.begin(), stream.end());
    position_ = 0;
}

bool Script::next(Bytes& entry) {
    std::lock_guard lock(mutex_);
    entry.clear();
    if (stream_.size() - position_ < 2) {
        position_ = stream_.size();
        return false;
    }
    const std::size_t length =
        static_cast<std::size_t>(stream_[position_]) << 8 | stream_[position_ + 1];
    position_ += 2;
    const std::size_t available = std::min(length, stream_.size() - position_);
    entry.assign(stream_.begin() + static_cast<std::ptrdiff_t>(position_),
                 stream_.begin() + static_cast<std::ptrdiff_t>(position_ + available));
    position_ += available;
    return true;
}

Script& processScript() {
    static Script script;
    return script;
}

void load(std::span<const std::uint8_t> stream) {
    processScript().load(stream);
}

namespace {

class Connection final : public CardConnection {
  public:
    explicit Connection(Bytes atr) : atr_(std::move(atr)) {}

    ReaderStatus transmit(std::span<const std::uint8_t>, Bytes& response) override {
        if (!open_)
            return ReaderStatus::CardRemoved;
        if (!processScript().next(response))
            return ReaderStatus::CardRemoved;
        return ReaderStatus::Ok;
    }
    ReaderStatus beginTransaction(bool) override {
        return open_ ? ReaderStatus::Ok : ReaderStatus::CardRemoved;
    }
    ReaderStatus endTransaction() override {
        return open_ ? ReaderStatus::Ok : ReaderStatus::CardRemoved;
    }
    ReaderStatus disconnect(Disposition) override {
        if (!open_)
            return ReaderStatus::CardRemoved;
        open_ = false;
        return ReaderStatus::Ok;
    }
    Bytes atr() const override { return atr_; }

  private:
    Bytes atr_;
    bool open_ = true;
};

}  // namespace

Driver::Driver(const std::string& file) {
    if (file.empty())
        return;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        // The programs show only a status; the cause goes where the user sees it.
        std::fprintf(stderr, "card layer: CARDMW_REPLAY: cannot read %s\n", file.c_str());
        hasCard_ = false;
        return;
    }
    const Bytes stream{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    load(stream);
}

ReaderStatus Driver::listReaders(std::vector<std::string>& names) {
    names.emplace_back(readerName);
    return ReaderStatus::Ok;
}

ReaderStatus Driver::connect(const std::string& name, ShareMode,
                             std::unique_ptr<CardConnection>& connection) {
    if (name != readerName)
        return ReaderStatus::UnknownReader;
    Bytes atr;
    if (!hasCard_ || !processScript().next(atr))
        return ReaderStatus::NoCard;
    connection = std::make_unique<Connection>(std::move(atr));
    return ReaderStatus::Ok;
}

}  // namespace cardmw::replay
