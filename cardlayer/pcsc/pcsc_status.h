// PC/SC results in the card layer's terms: one table gives every pcsc-lite
// result its ReaderStatus and a plain-words text, so that a face's extended
// error text can say what went wrong without the reader knowing its caller.
#pragma once

#include <string>

#include "core/reader.h"

namespace cardmw::pcsc {

// The same PC/SC result means different things depending on when it comes:
// SCARD_W_REMOVED_CARD while connecting is an empty reader, during a
// connection it is a card pulled out in the middle of the work.
enum class Step {
    List,        // establishing a context, listing readers
    Connect,     // opening a connection
    Connection,  // anything on an open connection (transmit, status, disconnect)
    TryLock,     // beginning a transaction without waiting
};

// pcsc-lite results are LONG, which is long on every platform pcsc-lite
// supports; long keeps PC/SC's headers out of this one.
ReaderStatus toReaderStatus(long result, Step step);

// "SCARD_E_NO_SMARTCARD (no card in the reader)"; an unknown result is
// given as its hexadecimal value.
std::string errorText(long result);

}  // namespace cardmw::pcsc
