#include "reader.h"

namespace cardmw {

const char* readerStatusText(ReaderStatus status) {
    switch (status) {
        case ReaderStatus::Ok:
            return "success";
        case ReaderStatus::UnknownReader:
            return "no reader of that name";
        case ReaderStatus::NoCard:
            return "no card in the reader";
        case ReaderStatus::SharingViolation:
            return "the card is in use by another connection";
        case ReaderStatus::CardRemoved:
            return "the card was removed from the reader";
        case ReaderStatus::NotTransacted:
            return "no transaction was begun";
        case ReaderStatus::Timeout:
            return "the card is busy";
        case ReaderStatus::NoService:
            return "the reader service is not available";
        case ReaderStatus::ReaderFailure:
            return "the reader failed";
        case ReaderStatus::ResponseTooLong:
            return "the card's answer was longer than any card object (over 64 KiB or 1024 parts)";
    }
    return "unknown reader status";
}

}  // namespace cardmw
