#include "fake_vpcd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cardmw::testing {

FakeVpcd::FakeVpcd() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        listen(listener_, 1) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port_ = ntohs(address.sin_port);
    }
}

FakeVpcd::FakeVpcd(int connectedSocket) : socket_(connectedSocket) {}

FakeVpcd::~FakeVpcd() {
    close();
    if (listener_ >= 0) {
        ::close(listener_);
    }
}

bool FakeVpcd::accept(std::chrono::milliseconds timeout) {
    pollfd waitFor{listener_, POLLIN, 0};
    if (poll(&waitFor, 1, static_cast<int>(timeout.count())) != 1) {
        return false;
    }
    socket_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return socket_ >= 0;
}

void FakeVpcd::sendRaw(ByteView bytes) {
    std::size_t sent = 0;
    while (socket_ >= 0 && sent < bytes.size()) {
        const ssize_t count =
            ::send(socket_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(count);
    }
}

void FakeVpcd::send(ByteView payload) {
    const std::uint8_t length[2] = {static_cast<std::uint8_t>(payload.size() >> 8),
                                    static_cast<std::uint8_t>(payload.size())};
    sendRaw(length);
    sendRaw(payload);
}

bool FakeVpcd::readExact(std::uint8_t* buffer, std::size_t size,
                         std::chrono::steady_clock::time_point deadline) {
    std::size_t got = 0;
    while (got < size) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd waitFor{socket_, POLLIN, 0};
        if (left.count() <= 0 || poll(&waitFor, 1, static_cast<int>(left.count())) != 1) {
            return false;
        }
        const ssize_t count = recv(socket_, buffer + got, size - got, 0);
        if (count <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(count);
    }
    return true;
}

std::optional<Bytes> FakeVpcd::receive(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::uint8_t length[2];
    if (socket_ < 0 || !readExact(length, 2, deadline)) {
        return std::nullopt;
    }
    Bytes payload(static_cast<std::size_t>(length[0]) << 8 | length[1]);
    if (!readExact(payload.data(), payload.size(), deadline)) {
        return std::nullopt;
    }
    return payload;
}

std::optional<Bytes> FakeVpcd::exchange(ByteView command) {
    send(command);
    return receive();
}

void FakeVpcd::close() {
    if (socket_ >= 0) {
        ::close(socket_);
        socket_ = -1;
    }
}

}  // namespace cardmw::testing
