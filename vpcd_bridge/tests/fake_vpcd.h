// Test support: the vpcd driver's side of the protocol, for a bridge run
// without pcscd. Writes like vpcd does: the length and the payload as two
// separate writes, Nagle's algorithm left on.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/bytes.h"

namespace cardmw::testing {

class FakeVpcd {
  public:
    // Listens on 127.0.0.1 at a port the system picks.
    FakeVpcd();
    // Wraps one end of an already connected socket pair.
    explicit FakeVpcd(int connectedSocket);
    ~FakeVpcd();
    FakeVpcd(const FakeVpcd&) = delete;
    FakeVpcd& operator=(const FakeVpcd&) = delete;

    std::uint16_t port() const { return port_; }
    bool accept(std::chrono::milliseconds timeout);

    void send(ByteView payload);
    void sendRaw(ByteView bytes);
    // The next message's payload; empty after the timeout or at the end.
    std::optional<Bytes> receive(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Sends a command and waits for its answer.
    std::optional<Bytes> exchange(ByteView command);
    void close();

  private:
    bool readExact(std::uint8_t* buffer, std::size_t size,
                   std::chrono::steady_clock::time_point deadline);
    int listener_ = -1;
    int socket_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace cardmw::testing
