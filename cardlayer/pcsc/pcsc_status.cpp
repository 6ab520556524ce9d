#include "pcsc_status.h"

#include <array>
#include <cstdio>

#include "pcsc_platform.h"

namespace cardmw::pcsc {
namespace {

using enum ReaderStatus;

struct Entry {
    LONG result;
    const char* name;
    const char* text;
    ReaderStatus onList;
    ReaderStatus onConnect;
    ReaderStatus onConnection;
};

// Results not in the table are reader failures at every step. An empty
// reader list is not a failure: the driver answers Ok with no names before
// it gets here.
constexpr std::array kTable{
    Entry{SCARD_S_SUCCESS, "SCARD_S_SUCCESS", "success", Ok, Ok, Ok},
    Entry{SCARD_E_NO_SERVICE, "SCARD_E_NO_SERVICE", "the PC/SC service (pcscd) is not running",
          NoService, NoService, ReaderFailure},
    Entry{SCARD_E_SERVICE_STOPPED, "SCARD_E_SERVICE_STOPPED", "the PC/SC service (pcscd) stopped",
          NoService, NoService, ReaderFailure},
    Entry{SCARD_F_COMM_ERROR, "SCARD_F_COMM_ERROR", "the connection to the PC/SC service broke",
          NoService, ReaderFailure, ReaderFailure},
    Entry{SCARD_E_NO_READERS_AVAILABLE, "SCARD_E_NO_READERS_AVAILABLE", "no reader is attached", Ok,
          UnknownReader, ReaderFailure},
    Entry{SCARD_E_UNKNOWN_READER, "SCARD_E_UNKNOWN_READER", "there is no reader of that name",
          ReaderFailure, UnknownReader, ReaderFailure},
    Entry{SCARD_E_READER_UNAVAILABLE, "SCARD_E_READER_UNAVAILABLE",
          "the reader is no longer available", ReaderFailure, ReaderFailure, ReaderFailure},
    Entry{SCARD_E_NO_SMARTCARD, "SCARD_E_NO_SMARTCARD", "there is no card in the reader",
          ReaderFailure, NoCard, CardRemoved},
    Entry{SCARD_W_REMOVED_CARD, "SCARD_W_REMOVED_CARD", "the card was removed from the reader",
          ReaderFailure, NoCard, CardRemoved},
    Entry{SCARD_W_RESET_CARD, "SCARD_W_RESET_CARD",
          "the card was reset by another application; its session state is lost", ReaderFailure,
          ReaderFailure, CardRemoved},
    Entry{SCARD_W_UNPOWERED_CARD, "SCARD_W_UNPOWERED_CARD", "the card is not powered",
          ReaderFailure, NoCard, CardRemoved},
    Entry{SCARD_W_UNRESPONSIVE_CARD, "SCARD_W_UNRESPONSIVE_CARD",
          "the card does not answer to reset (is it inserted the right way round?)", ReaderFailure,
          NoCard, CardRemoved},
    Entry{SCARD_W_UNSUPPORTED_CARD, "SCARD_W_UNSUPPORTED_CARD",
          "the reader cannot talk to the card (its answer to reset is not supported)",
          ReaderFailure, NoCard, ReaderFailure},
    Entry{SCARD_E_SHARING_VIOLATION, "SCARD_E_SHARING_VIOLATION",
          "the card is in use by another application", ReaderFailure, SharingViolation,
          SharingViolation},
    // pcsc-lite answers it also for a command the reader could not pass on.
    Entry{SCARD_E_NOT_TRANSACTED, "SCARD_E_NOT_TRANSACTED",
          "the transaction or the command failed in the reader", ReaderFailure, ReaderFailure,
          NotTransacted},
    Entry{SCARD_E_TIMEOUT, "SCARD_E_TIMEOUT", "the reader did not answer in time", ReaderFailure,
          ReaderFailure, Timeout},
    Entry{SCARD_E_PROTO_MISMATCH, "SCARD_E_PROTO_MISMATCH",
          "the card and the reader have no transmission protocol in common", ReaderFailure,
          ReaderFailure, ReaderFailure},
    Entry{SCARD_E_NOT_READY, "SCARD_E_NOT_READY", "the reader or the card is not ready",
          ReaderFailure, ReaderFailure, ReaderFailure},
    Entry{SCARD_E_INVALID_HANDLE, "SCARD_E_INVALID_HANDLE",
          "the PC/SC service no longer knows this connection", ReaderFailure, ReaderFailure,
          ReaderFailure},
    Entry{SCARD_E_INVALID_PARAMETER, "SCARD_E_INVALID_PARAMETER",
          "the PC/SC service refused a parameter", ReaderFailure, ReaderFailure, ReaderFailure},
    Entry{SCARD_E_INVALID_VALUE, "SCARD_E_INVALID_VALUE", "the PC/SC service refused a value",
          ReaderFailure, ReaderFailure, ReaderFailure},
    Entry{SCARD_E_INSUFFICIENT_BUFFER, "SCARD_E_INSUFFICIENT_BUFFER",
          "the card's answer is too long", ReaderFailure, ReaderFailure, ReaderFailure},
    Entry{SCARD_E_NO_MEMORY, "SCARD_E_NO_MEMORY", "the PC/SC service ran out of memory",
          ReaderFailure, ReaderFailure, ReaderFailure},
    Entry{SCARD_E_CANCELLED, "SCARD_E_CANCELLED", "the operation was cancelled", ReaderFailure,
          ReaderFailure, ReaderFailure},
    Entry{SCARD_E_SERVER_TOO_BUSY, "SCARD_E_SERVER_TOO_BUSY", "the PC/SC service is too busy",
          ReaderFailure, ReaderFailure, ReaderFailure},
    Entry{SCARD_E_COMM_DATA_LOST, "SCARD_E_COMM_DATA_LOST",
          "the reader lost data in talking to the card", ReaderFailure, ReaderFailure,
          ReaderFailure},
    Entry{SCARD_E_UNEXPECTED, "SCARD_E_UNEXPECTED", "unexpected error of the card or the reader",
          ReaderFailure, ReaderFailure, ReaderFailure},
    Entry{SCARD_F_INTERNAL_ERROR, "SCARD_F_INTERNAL_ERROR", "internal error of the PC/SC service",
          ReaderFailure, ReaderFailure, ReaderFailure},
    Entry{SCARD_F_UNKNOWN_ERROR, "SCARD_F_UNKNOWN_ERROR", "unknown error of the PC/SC service",
          ReaderFailure, ReaderFailure, ReaderFailure},
};

const Entry* find(LONG result) {
    for (const Entry& entry : kTable) {
        if (entry.result == result) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace

ReaderStatus toReaderStatus(long result, Step step) {
    const Entry* entry = find(static_cast<LONG>(result));
    if (step == Step::TryLock && result == SCARD_E_SHARING_VIOLATION) {
        return Timeout;
    }
    // A command is no transaction: when the reader could not pass it on,
    // the reader failed.
    if (step == Step::Transmit && result == SCARD_E_NOT_TRANSACTED) {
        return ReaderFailure;
    }
    if (entry == nullptr) {
        return ReaderFailure;
    }
    switch (step) {
        case Step::List:
            return entry->onList;
        case Step::Connect:
            return entry->onConnect;
        case Step::Connection:
        case Step::Transmit:
        case Step::TryLock:
            return entry->onConnection;
    }
    return ReaderFailure;
}

std::string resultName(long result) {
    if (const Entry* entry = find(static_cast<LONG>(result))) {
        return entry->name;
    }
    char text[64];
    std::snprintf(text, sizeof text, "PC/SC error 0x%08lX",
                  static_cast<unsigned long>(result) & 0xFFFFFFFFul);
    return text;
}

const char* resultWords(long result) {
    const Entry* entry = find(static_cast<LONG>(result));
    return entry != nullptr ? entry->text : "an unknown PC/SC error";
}

bool mayMeanRemoval(long result) {
    switch (result) {
        case SCARD_E_NOT_TRANSACTED:  // pcsc-lite: the reader could not pass the command on
        case SCARD_E_COMM_DATA_LOST:
        case SCARD_E_NOT_READY:
        case SCARD_E_READER_UNAVAILABLE:
        case SCARD_E_UNEXPECTED:
        case SCARD_F_UNKNOWN_ERROR:
            return true;
        default:
            // A result no table knows may be any reader's way of saying it.
            return find(static_cast<LONG>(result)) == nullptr;
    }
}

}  // namespace cardmw::pcsc
