// An APDU-level card: ISO/IEC 7816-4 framing (command chaining, GET
// RESPONSE after 61 xx), application selection, and two applications: the
// PIV card application and a CAC-style access-control applet sharing one
// global PIN. It answers every byte string with a status word, never fails.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "card_description.h"
#include "core/apdu.h"

namespace cardmw {

// The card's PIN and PUK state, shared by its applications.
class PinState {
  public:
    explicit PinState(const CardDescription& description);
    ~PinState();

    enum class Outcome { Ok, Wrong, Blocked };
    Outcome verifyPin(ByteView padded);  // 8 bytes, FF padding
    Outcome verifyPuk(ByteView padded);
    void changePin(ByteView padded);
    void changePuk(ByteView padded);
    void unblockPin(ByteView newPadded);

    int pinTriesLeft() const { return pinLeft_; }
    int pukTriesLeft() const { return pukLeft_; }
    bool pinVerified() const { return verified_; }
    void resetSecurityStatus() { verified_ = false; }

  private:
    Bytes pin_, puk_;  // padded to 8 bytes
    int pinLimit_, pukLimit_;
    int pinLeft_, pukLeft_;
    bool verified_ = false;
};

struct CardReply {
    Bytes data;
    std::uint16_t sw = sw::ok;
};

class VirtualCard {
  public:
    explicit VirtualCard(CardDescription description);
    ~VirtualCard();

    // One command APDU in, one response APDU out (data and status word).
    Bytes process(ByteView apdu);

    // Power cycle: security status, selection and buffers are lost; retry
    // counters are kept.
    void reset();

    Bytes atr() const;

    // How fast the card answers; what holds the card spends the time.
    const CardTiming& timing() const { return spec_.timing; }

  private:
    CardReply dispatch(const Command& command);
    CardReply select(const Command& command);
    CardReply piv(const Command& command);
    CardReply accessControl(const Command& command);
    CardReply getData(const Command& command);
    CardReply verify(const Command& command);
    CardReply changeReference(const Command& command);
    CardReply resetRetryCounter(const Command& command);
    CardReply generalAuthenticate(const Command& command);
    Bytes respond(CardReply reply, std::optional<std::size_t> le);

    enum class Applet { None, Piv, AccessControl };

    std::mutex mutex_;
    CardDescription spec_;
    PinState pins_;
    Applet selected_ = Applet::None;
    bool pinJustVerified_ = false;  // for "PIN always": the next command only
    std::optional<Command> chain_;  // parts received so far
    Bytes pending_;                 // response bytes not yet fetched
};

}  // namespace cardmw
