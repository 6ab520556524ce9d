// The virtual readers: each a name and, when not empty, a virtual card that
// lives as long as the process. Connections share or hold the card the way
// PC/SC connections do.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/reader.h"
#include "virtual_card.h"

namespace cardmw {

struct VirtualSlot;

class VirtualReaderDriver final : public ReaderDriver {
  public:
    struct ReaderDescription {
        std::string name;
        std::shared_ptr<VirtualCard> card;  // empty reader when null
    };
    explicit VirtualReaderDriver(std::vector<ReaderDescription> readers);
    ~VirtualReaderDriver() override;

    const char* kind() const override { return "virtual"; }
    ReaderStatus listReaders(std::vector<std::string>& names) override;
    ReaderStatus connect(const std::string& readerName, ShareMode mode,
                         std::unique_ptr<CardConnection>& connection) override;

  private:
    std::vector<std::shared_ptr<VirtualSlot>> slots_;
};

}  // namespace cardmw
