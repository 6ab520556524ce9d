// Signatures on several cards at once, the way a program of one's own
// drives several readers: one thread for each reader named, each with its
// own connection, each signing N times with the key 9E (RSA-2048, no PIN)
// through the PIV library's C interface alone.
//
//   cardmw-bench-sign N READER...
//
// Prints "signatures S seconds T": S signatures in all, T seconds from the
// moment every thread had connected until the last was done. Exit status 1
// when any call failed (the failure on standard error).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "ovpivapi.h"

namespace {

std::atomic<bool> failed{false};

void fail(const std::string& reader, const char* call, std::uint32_t status) {
    std::fprintf(stderr, "%s: %s answered %u\n", reader.c_str(), call, status);
    failed = true;
}

// 7F 21 { 81 name, 90 00 }, names up to 123 bytes (the short form).
std::vector<std::uint8_t> description(const std::string& reader) {
    std::vector<std::uint8_t> d(reader.size() + 7);
    d[0] = 0x7F;
    d[1] = 0x21;
    d[2] = static_cast<std::uint8_t>(reader.size() + 4);
    d[3] = 0x81;
    d[4] = static_cast<std::uint8_t>(reader.size());
    std::memcpy(d.data() + 5, reader.data(), reader.size());
    d[reader.size() + 5] = 0x90;
    d[reader.size() + 6] = 0x00;
    return d;
}

// 7C { 82 00, 81 block }: a PKCS #1 v1.5 block of 256 bytes to sign.
std::vector<std::uint8_t> signingRequest() {
    std::vector<std::uint8_t> request{0x7C, 0x82, 0x01, 0x06, 0x82, 0x00, 0x81, 0x82, 0x01, 0x00};
    std::vector<std::uint8_t> block(256, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block[256 - 36] = 0x00;
    for (std::size_t i = 256 - 35; i < 256; ++i) block[i] = static_cast<std::uint8_t>(i);
    request.insert(request.end(), block.begin(), block.end());
    return request;
}

void signOn(const std::string& reader, int signatures, std::latch& ready) {
    std::vector<std::uint8_t> d = description(reader);
    std::uint32_t length = static_cast<std::uint32_t>(d.size());
    std::uint32_t handle = 0;
    std::uint32_t status = pivConnect(1, d.data(), &length, &handle);
    if (status != PIV_SUCCESS) {
        fail(reader, "pivConnect", status);
        ready.count_down();
        return;
    }
    const std::uint8_t pivAid[] = {0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00};
    std::uint8_t properties[256];
    length = sizeof properties;
    status = pivSelectCardApplication(handle, pivAid, sizeof pivAid, properties, &length);
    if (status != PIV_SUCCESS)
        fail(reader, "pivSelectCardApplication", status);
    const std::vector<std::uint8_t> request = signingRequest();
    ready.arrive_and_wait();
    for (int n = 0; n < signatures && !failed; ++n) {
        std::uint8_t out[512];
        length = sizeof out;
        status = pivCrypt(handle, 0x07, 0x9E, request.data(),
                          static_cast<std::uint32_t>(request.size()), out, &length);
        if (status != PIV_SUCCESS)
            fail(reader, "pivCrypt", status);
    }
    pivDisconnect(handle);
}

}  // namespace

int main(int argc, char** argv) {
    const int signatures = argc >= 3 ? std::atoi(argv[1]) : 0;
    if (signatures <= 0) {
        std::fprintf(stderr, "Usage: %s N READER...\n", argv[0]);
        return 2;
    }
    const std::vector<std::string> readers(argv + 2, argv + argc);
    std::latch ready(static_cast<std::ptrdiff_t>(readers.size()) + 1);
    std::vector<std::thread> threads;
    for (const std::string& reader : readers)
        threads.emplace_back(signOn, std::cref(reader), signatures, std::ref(ready));
    ready.arrive_and_wait();
    const auto start = std::chrono::steady_clock::now();
    for (auto& thread : threads) thread.join();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (failed)
        return 1;
    std::printf("signatures %zu seconds %.3f\n",
                readers.size() * static_cast<std::size_t>(signatures), took.count());
    return 0;
}
