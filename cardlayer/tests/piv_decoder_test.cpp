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

// The part at a path of names ("FASC-N / agency code"), each a part of the
// one before; null when there is none.
const Field* at(const Field& root, std::string_view path) {
    const Field* here = &root;
    while (!path.empty()) {
        const std::size_t slash = path.find(" / ");
        const std::string_view name = path.substr(0, slash);
        const Field* next = nullptr;
        for (const auto& part : here->parts)
            if (part.name == name) {
                next = &part;
                break;
            }
        if (next == nullptr)
            return nullptr;
        here = next;
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 3);
    }
    return here;
}

std::string valueAt(const Field& root, std::string_view path) {
    const Field* f = at(root, path);
    return f != nullptr ? f->value : "(no " + std::string(path) + " in:\n" + piv_decode::fieldText(root) + ")";
}

// Every fault in a tree, with the field that names it.
void faultsOf(const Field& f, std::vector<std::string>& out) {
    if (!f.fault.empty())
        out.push_back(f.name + ": " + f.fault);
    for (const auto& p : f.parts) faultsOf(p, out);
}
std::vector<std::string> faultsOf(const Field& f) {
    std::vector<std::string> out;
    faultsOf(f, out);
    return out;
}

std::uint32_t objectTagOf(const Bytes& command) {
    std::uint32_t tag = 0;
    if (command.size() > 7 && command[1] == 0xCB && command[5] == 0x5C)
        for (std::size_t i = 0; i < command[6] && 7 + i < command.size(); ++i) tag = tag << 8 | command[7 + i];
    return tag;
}

struct Expected {
    std::uint32_t tag;
    std::string_view path;
    std::string_view value;
};

void expectFields(const Field& object, const std::vector<Expected>& table, std::uint32_t tag) {
    for (const auto& e : table) {
        if (e.tag == tag) {
            EXPECT_EQ(valueAt(object, e.path), e.value) << e.path;
        }
    }
}

}  // namespace

TEST(PivDecoder, DemoCardObjectsInWords) {
    const std::vector<Expected> table = {
        {0x5FC107, "registered data model number", "10 (PIV)"},
        {0x5FC102, "FASC-N / agency code", "9999"},
        {0x5FC102, "FASC-N / organizational category", "3 (commercial enterprise)"},
        {0x5FC102, "FASC-N / person/organization association", "1 (employee)"},
        {0x5FC102, "GUID", "3c2a610d-5e7b-4491-8f20-11d3a60e4c77"},
        {0x5FC102, "expiration date", "2032-11-30"},
        {0x5FC105, "certificate / subject", "CN=Demo Cardholder PIV Authentication,O=Cardmw Demo"},
        {0x5FC105, "certificate / issuer", "CN=Cardmw Demo CA,O=Cardmw Demo"},
        {0x5FC105, "certificate / serial number", "9A"},
        {0x5FC105, "certificate / valid until", "2032-11-30 00:00:00Z"},
        {0x5FC105, "certificate / key", "RSA, 2048 bits"},
        {0x5FC105, "CertInfo", "X.509 certificate, not compressed"},
        {0x5FC10A, "certificate / key usage", "digital signature, non-repudiation"},
        {0x5FC10B, "certificate / key usage", "key encipherment"},
        {0x5FC103, "CBEFF record / CBEFF header / biometric type", "fingerprint"},
        {0x5FC103, "CBEFF record / CBEFF header / security options", "0D (signed, integrity)"},
        {0x5FC108, "CBEFF record / CBEFF header / creation date", "2026-12-01 00:00:00 UTC"},
        {0x5FC108, "CBEFF record / CBEFF header / format type", "0501"},
        {0x5FC109, "name", "DEMO, CARDHOLDER"},
        {0x5FC109, "expiration date", "2032NOV30"},
        {0x5FC106, "mapping of data groups to containers / data group 2",
         "container 3000 (Card Holder Unique Identifier)"},
        {0x7E, "PIN usage policy", "40 00: the PIV PIN satisfies the PIV access rules"},
        {0x5FC10C, "keys with on-card certificates", "0"},
    };
    VirtualCard card{demoCard()};
    ASSERT_EQ(card.process(test::hex("00A4040009 A00000030800001000 00")).back(), 0x00);
    ASSERT_EQ(test::hex("9000"), card.process(test::hex("0020008008 313233343536FFFF")));
    for (const auto& o : pivObjects()) {
        const Bytes object = test::getData(card, o.tag);
        if (object.empty())
            continue;
        const Field decoded = piv_decode::decodeObject(o.tag, object);
        EXPECT_EQ(decoded.name, o.name);
        EXPECT_EQ(faultsOf(decoded), std::vector<std::string>{}) << piv_decode::fieldText(decoded);
        expectFields(decoded, table, o.tag);
        const Field* signature = at(decoded, "issuer asymmetric signature");
        if (o.tag == 0x5FC102) {
            EXPECT_TRUE(signature != nullptr && signature->value.rfind("present, ", 0) == 0);
        }
    }
}

// Another card's answers, as its recorded sessions hold them: the command
// tells what the answer is.
TEST(PivDecoder, IndependentCardAnswersInWords) {
    const std::vector<Expected> table = {
        {0x5FC102, "FASC-N / agency code", "9999"},
        {0x5FC102, "FASC-N / person identifier", "0000000000"},
        {0x5FC102, "GUID", "cdb26df2-7fa0-b45a-dc8c-b9b5a0377bae"},
        {0x5FC102, "issuer asymmetric signature", "absent (empty)"},
        {0x5FC105, "certificate / subject", "CN=canokey test 9a"},
        {0x5FC105, "certificate / issuer", "CN=canokey test CA"},
        {0x7E, "PIN usage policy", "40 10: the PIV PIN satisfies the PIV access rules"},
    };
    std::size_t objects = 0, selects = 0, signatures = 0;
    for (const char* name : {"calvex-object-5FC102.trace", "calvex-object-5FC105.trace",
                             "calvex-sign-9C.trace"}) {
        for (const auto& e : exchangesOf(std::string(CARDMW_INDEPENDENT_CARD_DIR) + "/" + name)) {
            const auto decoded = piv_decode::decodeExchange(e.command, e.answer);
            if (!decoded)
                continue;
            const std::uint32_t tag = objectTagOf(e.command);
            if (e.command[1] == 0xA4) {
                ++selects;
                EXPECT_EQ(valueAt(*decoded, "application identifier / version"), "1.0");
            } else if (e.command[1] == 0x87) {
                ++signatures;
                EXPECT_EQ(decoded->value, "RSA-2048 with key 9C");
                EXPECT_EQ(valueAt(*decoded, "command's template / challenge").substr(0, 16),
                          "256 bytes: 00 01");
                EXPECT_EQ(valueAt(*decoded, "answer's template / response (signature)").substr(0, 13),
                          "256 bytes: 16");
            } else if (tag != 0) {
                // A size probe reads only the first part of a long object.
                if (decoded->fault.rfind("only ", 0) == 0)
                    continue;
                ++objects;
                EXPECT_EQ(faultsOf(*decoded), std::vector<std::string>{})
                    << piv_decode::fieldText(*decoded);
                expectFields(*decoded, table, tag);
            }
        }
    }
    EXPECT_GT(objects, 0u);
    EXPECT_GT(selects, 0u);
    EXPECT_GT(signatures, 0u);
}
