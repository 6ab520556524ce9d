// The PC/SC result table: what each result means at each step.
#include "pcsc/pcsc_status.h"

#include <gtest/gtest.h>

#include "pcsc/pcsc_platform.h"

namespace cardmw::pcsc {
namespace {

using enum ReaderStatus;

struct Case {
    LONG result;
    ReaderStatus onList;
    ReaderStatus onConnect;
    ReaderStatus onConnection;
};

// What the faces must tell apart: no pcscd is no PC/SC readers, an empty
// reader or a card that does not answer is a failed connection, a card held
// elsewhere is a locked connection, and anything that breaks an open
// connection is a card or reader failure.
const Case kCases[] = {
    {SCARD_S_SUCCESS, Ok, Ok, Ok},
    {SCARD_E_NO_SERVICE, NoService, NoService, ReaderFailure},
    {SCARD_E_SERVICE_STOPPED, NoService, NoService, ReaderFailure},
    {SCARD_F_COMM_ERROR, NoService, ReaderFailure, ReaderFailure},
    {SCARD_E_NO_READERS_AVAILABLE, Ok, UnknownReader, ReaderFailure},
    {SCARD_E_UNKNOWN_READER, ReaderFailure, UnknownReader, ReaderFailure},
    {SCARD_E_READER_UNAVAILABLE, ReaderFailure, ReaderFailure, ReaderFailure},
    {SCARD_E_NO_SMARTCARD, ReaderFailure, NoCard, CardRemoved},
    {SCARD_W_REMOVED_CARD, ReaderFailure, NoCard, CardRemoved},
    {SCARD_W_UNRESPONSIVE_CARD, ReaderFailure, NoCard, CardRemoved},
    {SCARD_W_UNPOWERED_CARD, ReaderFailure, NoCard, CardRemoved},
    {SCARD_W_UNSUPPORTED_CARD, ReaderFailure, NoCard, ReaderFailure},
    {SCARD_W_RESET_CARD, ReaderFailure, ReaderFailure, CardRemoved},
    {SCARD_E_SHARING_VIOLATION, ReaderFailure, SharingViolation, SharingViolation},
    {SCARD_E_NOT_TRANSACTED, ReaderFailure, ReaderFailure, NotTransacted},
    {SCARD_E_TIMEOUT, ReaderFailure, ReaderFailure, Timeout},
    {SCARD_E_INVALID_HANDLE, ReaderFailure, ReaderFailure, ReaderFailure},
    {SCARD_E_INSUFFICIENT_BUFFER, ReaderFailure, ReaderFailure, ReaderFailure},
    {static_cast<LONG>(0x80100099), ReaderFailure, ReaderFailure,
     ReaderFailure},  // not a known result
};

TEST(PcscStatus, EachResultMeansWhatItsStepMakesOfIt) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(resultName(c.result));
        EXPECT_EQ(toReaderStatus(c.result, Step::List), c.onList);
        EXPECT_EQ(toReaderStatus(c.result, Step::Connect), c.onConnect);
        EXPECT_EQ(toReaderStatus(c.result, Step::Connection), c.onConnection);
    }
}

TEST(PcscStatus, BusyCardIsATimeoutOnlyForANonWaitingTransaction) {
    EXPECT_EQ(toReaderStatus(SCARD_E_SHARING_VIOLATION, Step::TryLock), Timeout);
    EXPECT_EQ(toReaderStatus(SCARD_W_REMOVED_CARD, Step::TryLock), CardRemoved);
    EXPECT_EQ(toReaderStatus(SCARD_E_SHARING_VIOLATION, Step::Connection), SharingViolation);
}

// pcsc-lite fails a command that the reader could not pass on with the
// result that also ends a transaction that was never begun.
TEST(PcscStatus, NotTransactedIsNoTransactionOnlyForATransaction) {
    EXPECT_EQ(toReaderStatus(SCARD_E_NOT_TRANSACTED, Step::Connection), NotTransacted);
    EXPECT_EQ(toReaderStatus(SCARD_E_NOT_TRANSACTED, Step::Transmit), ReaderFailure);
    EXPECT_EQ(toReaderStatus(SCARD_W_REMOVED_CARD, Step::Transmit), CardRemoved);
    EXPECT_TRUE(mayMeanRemoval(SCARD_E_NOT_TRANSACTED));
    // Nothing that says why the card is out of reach makes it pulled out.
    for (const LONG result : {SCARD_E_SHARING_VIOLATION, SCARD_E_TIMEOUT, SCARD_E_NO_SERVICE,
                              SCARD_E_INVALID_PARAMETER}) {
        EXPECT_FALSE(mayMeanRemoval(result)) << resultName(result);
    }
}

TEST(PcscStatus, ResultsHaveANameAndPlainWords) {
    EXPECT_EQ(resultName(SCARD_E_NO_SMARTCARD), "SCARD_E_NO_SMARTCARD");
    EXPECT_STREQ(resultWords(SCARD_E_NO_SMARTCARD), "there is no card in the reader");
    EXPECT_STREQ(resultWords(SCARD_W_REMOVED_CARD), "the card was removed from the reader");
    EXPECT_EQ(resultName(static_cast<LONG>(0x80100099)), "PC/SC error 0x80100099");
    EXPECT_STREQ(resultWords(static_cast<LONG>(0x80100099)), "an unknown PC/SC error");
}

}  // namespace
}  // namespace cardmw::pcsc
