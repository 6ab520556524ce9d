// The PIV decoder on real objects (the demo card's, and an independent
// card's answers as its recorded traces hold them) and on malformed ones.
#include "piv/piv_decoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/trace_lines.h"
#include "piv/piv_objects.h"
#include "test_support.h"
#include "virtual_card/card_description.h"

using namespace cardmw;
using piv_decode::Field;

namespace {

// A command as the card received it (a chain joined) and its whole answer
// (GET RESPONSE parts joined), without the status bytes.
struct Exchange {
    Bytes command;
    Bytes answer;
};

std::vector<Exchange> exchangesOf(const std::string& path) {
    std::ifstream in(path);
    std::vector<Exchange> out;
    Bytes chain;         // data of the chained parts so far
    bool more = false;   // the last answer was 61 xx
    std::string line;
    Bytes command;
    while (std::getline(in, line)) {
        const auto read = trace_line::read(line);
        if (const auto* c = std::get_if<trace_line::CommandLine>(&read)) {
            command = c->bytes;
            continue;
        }
        const auto* r = std::get_if<trace_line::ResponseLine>(&read);
        if (r == nullptr || r->bytes.size() < 2 || command.size() < 4)
            continue;
        const Bytes& a = r->bytes;
        const auto data = ByteView(a).first(a.size() - 2);
        const bool getResponse = command[1] == ins::getResponse;
        if ((command[0] & chainBit) != 0) {
            if (command.size() > 5)
                chain.insert(chain.end(), command.begin() + 5, command.begin() + 5 + command[4]);
            continue;
        }
        if (getResponse && more && !out.empty()) {
            out.back().answer.insert(out.back().answer.end(), data.begin(), data.end());
        } else {
            Bytes whole(command.begin(), command.begin() + 4);
            Bytes body = chain;
            if (command.size() > 5)
                body.insert(body.end(), command.begin() + 5,
                            command.begin() + 5 + std::min<std::size_t>(command[4], command.size() - 5));
            chain.clear();
            whole.push_back(static_cast<std::uint8_t>(body.size() > 255 ? 0 : body.size()));
            if (body.size() > 255) {
                whole.push_back(static_cast<std::uint8_t>(body.size() >> 8));
                whole.push_back(static_cast<std::uint8_t>(body.size()));
            }
            whole.insert(whole.end(), body.begin(), body.end());
            out.push_back({whole, Bytes(data.begin(), data.end())});
        }
        more = a[a.size() - 2] == 0x61;
    }
    return out;
}

}  // namespace

TEST(PivDecoder, Dump) {
    for (const auto& e : exchangesOf(std::string(CARDMW_INDEPENDENT_CARD_DIR) + "/calvex-object-5FC102.trace")) {
        auto f = piv_decode::decodeExchange(e.command, e.answer);
        if (f) std::printf("%s\n", piv_decode::fieldText(*f).c_str());
    }
    for (const auto& e : exchangesOf(std::string(CARDMW_INDEPENDENT_CARD_DIR) + "/calvex-sign-9C.trace")) {
        auto f = piv_decode::decodeExchange(e.command, e.answer);
        if (f) std::printf("%s\n", piv_decode::fieldText(*f).c_str());
    }
    for (const auto& e : exchangesOf(std::string(CARDMW_INDEPENDENT_CARD_DIR) + "/calvex-object-5FC105.trace")) {
        auto f = piv_decode::decodeExchange(e.command, e.answer);
        if (f) std::printf("%s\n", piv_decode::fieldText(*f).c_str());
    }
    VirtualCard card{demoCard()};
    card.process(test::hex("00A4040009 A00000030800001000 00"));
    card.process(test::hex("0020008008 313233343536FFFF"));
    for (const auto& o : pivObjects()) {
        const Bytes object = test::getData(card, o.tag);
        if (!object.empty()) std::printf("%s\n", piv_decode::fieldText(piv_decode::decodeObject(o.tag, object)).c_str());
    }
}
