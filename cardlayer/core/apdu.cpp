#include "apdu.h"

#include <cstdio>

namespace cardmw {

Bytes encodeCommand(const Command& c) {
    Bytes out{c.cla, c.ins, c.p1, c.p2};
    const bool extended = c.extended || c.data.size() > 255 || (c.le && *c.le > 256);
    if (!c.data.empty()) {
        if (extended) {
            out.push_back(0);
            out.push_back(static_cast<std::uint8_t>(c.data.size() >> 8));
            out.push_back(static_cast<std::uint8_t>(c.data.size()));
        } else {
            out.push_back(static_cast<std::uint8_t>(c.data.size()));
        }
        out.insert(out.end(), c.data.begin(), c.data.end());
    }
    if (c.le) {
        const std::size_t le = *c.le;
        if (extended) {
            if (c.data.empty())
                out.push_back(0);
            out.push_back(static_cast<std::uint8_t>(le >> 8));
            out.push_back(static_cast<std::uint8_t>(le));
        } else {
            out.push_back(static_cast<std::uint8_t>(le));
        }
    }
    return out;
}

std::optional<Command> decodeCommand(ByteView a) {
    if (a.size() < 4)
        return std::nullopt;
    Command c;
    c.cla = a[0];
    c.ins = a[1];
    c.p1 = a[2];
    c.p2 = a[3];
    const ByteView body = a.subspan(4);
    if (body.empty())
        return c;            // case 1
    if (body.size() == 1) {  // case 2 short
        c.le = body[0];
        return c;
    }
    if (body[0] != 0) {  // short Lc
        const std::size_t lc = body[0];
        if (body.size() == 1 + lc) {
            c.data.assign(body.begin() + 1, body.end());
            return c;
        }
        if (body.size() == 2 + lc) {
            c.data.assign(body.begin() + 1, body.end() - 1);
            c.le = body.back();
            return c;
        }
        return std::nullopt;
    }
    // body[0] == 0 and more bytes follow: an extended form.
    c.extended = true;
    if (body.size() == 3) {  // case 2 extended
        c.le = static_cast<std::size_t>(body[1]) << 8 | body[2];
        return c;
    }
    if (body.size() < 4)
        return std::nullopt;
    const std::size_t lc = static_cast<std::size_t>(body[1]) << 8 | body[2];
    if (lc == 0)
        return std::nullopt;
    if (body.size() == 3 + lc) {
        c.data.assign(body.begin() + 3, body.end());
        return c;
    }
    if (body.size() == 5 + lc) {
        c.data.assign(body.begin() + 3, body.end() - 2);
        c.le = static_cast<std::size_t>(body[body.size() - 2]) << 8 | body.back();
        return c;
    }
    return std::nullopt;
}

bool carriesSecret(std::uint8_t ins) {
    // VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER, and the key import
    // and management key commands that PIV tools send.
    return ins == 0x20 || ins == 0x24 || ins == 0x2C || ins == 0xFE || ins == 0xFF;
}

std::string statusWordText(std::uint16_t s) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02X %02X", s >> 8, s & 0xFF);
    const char* words = nullptr;
    const std::uint8_t sw1 = s >> 8;
    if (s == sw::ok)
        words = "success";
    else if (sw1 == 0x61)
        words = "more response data available";
    else if (sw1 == 0x63 && (s & 0xF0) == 0xC0)
        words = "wrong PIN, tries left in the low digit";
    else if (sw1 == 0x6C)
        words = "wrong expected length";
    else {
        switch (s) {
            case sw::wrongLength:
                words = "wrong length";
                break;
            case sw::securityNotSatisfied:
                words = "security status not satisfied (PIN needed)";
                break;
            case sw::pinBlocked:
                words = "PIN blocked";
                break;
            case sw::noResponseAvailable:
                words = "conditions of use not satisfied";
                break;
            case sw::wrongData:
                words = "incorrect data";
                break;
            case sw::functionNotSupported:
                words = "function not supported";
                break;
            case sw::notFound:
                words = "not found";
                break;
            case sw::wrongP1P2:
                words = "incorrect P1-P2 (key or algorithm)";
                break;
            case sw::referenceNotFound:
                words = "key reference not found";
                break;
            case sw::lastCommandOfChainExpected:
                words = "last command of the chain expected";
                break;
            case sw::channelNotSupported:
                words = "logical channel not supported";
                break;
            case sw::secureMessagingNotSupported:
                words = "secure messaging not supported";
                break;
            case sw::insNotSupported:
                words = "instruction not supported";
                break;
            case sw::claNotSupported:
                words = "class not supported";
                break;
            default:
                words = "card error";
                break;
        }
    }
    return std::string(hex) + " (" + words + ")";
}

}  // namespace cardmw
