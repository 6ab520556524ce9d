// PC/SC results in the card layer's terms: one table gives every pcsc-lite
// result its ReaderStatus and its plain words, so that a face's extended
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
    Connection,  // anything else on an open connection (status, transactions, disconnect)
    Transmit,    // a command sent to the card
    TryLock,     // beginning a transaction without waiting
};

// pcsc-lite results are LONG, which is long on every platform pcsc-lite
// supports; long keeps PC/SC's headers out of this one.
ReaderStatus toReaderStatus(long result, Step step);

// "SCARD_E_NO_SMARTCARD"; an unknown result as its hexadecimal value,
// "PC/SC error 0x80100099".
std::string resultName(long result);

// "there is no card in the reader"; "an unknown PC/SC error" for a result
// not in the table.
const char* resultWords(long result);

// Whether a command or transaction that failed with this result may have
// failed because the card left the reader: readers report a card pulled
// out in the middle of the work in several ways, and pcscd learns that the
// card is gone only when it next polls the reader.
bool mayMeanRemoval(long result);

}  // namespace cardmw::pcsc
