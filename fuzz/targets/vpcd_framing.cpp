// The vpcd bridge's message framing: any bytes as what vpcd sends (two-byte
// length, payload, repeated; one-byte payloads are controls). The bridge
// answers over a socket pair until the bytes run out, then ends with a lost
// connection; every answer it sends is one whole frame.
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "harness/fuzz_support.h"
#include "virtual_card/card_description.h"
#include "virtual_card/virtual_card.h"
#include "vpcd_bridge/vpcd_link.h"

using namespace cardmw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const CardDescription demo = demoCard();
    VirtualCard card(demo);
    int pair[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);

    // vpcd's side: sends everything, then reads every answer until the
    // bridge closes its end.
    Bytes answers;
    std::thread peer([&] {
        std::size_t sent = 0;
        while (sent < size) {
            const ssize_t n = send(pair[0], data + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        shutdown(pair[0], SHUT_WR);
        std::uint8_t chunk[4096];
        for (;;) {
            const ssize_t n = recv(pair[0], chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            answers.insert(answers.end(), chunk, chunk + n);
        }
    });

    vpcd::Session session;
    session.socket = pair[1];
    session.card = &card;
    std::string detail;
    const vpcd::End end = vpcd::serve(session, detail);
    close(pair[1]);
    peer.join();
    close(pair[0]);

    FUZZ_CHECK(end == vpcd::End::ConnectionLost);
    FUZZ_CHECK(!detail.empty());
    std::size_t at = 0;
    while (at < answers.size()) {
        FUZZ_CHECK(answers.size() - at >= 2);
        const std::size_t length = static_cast<std::size_t>(answers[at]) << 8 | answers[at + 1];
        FUZZ_CHECK(length >= 2);  // an ATR or a response APDU with its status word
        FUZZ_CHECK(answers.size() - at - 2 >= length);
        at += 2 + length;
    }
    return 0;
}
