#include "pcsc_driver.h"

#include <cstring>
#include <utility>

#include "pcsc_platform.h"
#include "pcsc_status.h"

namespace cardmw::pcsc {

// One PC/SC context. Released when the driver and every connection opened
// in it are gone.
class Context {
  public:
    explicit Context(SCARDCONTEXT handle) : handle_(handle) {}
    ~Context() { SCardReleaseContext(handle_); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    SCARDCONTEXT handle() const { return handle_; }

  private:
    SCARDCONTEXT handle_;
};

namespace {

// Results that mean the context belongs to a pcscd that is gone (stopped or
// restarted since): a fresh context may well succeed.
bool contextIsStale(LONG result) {
    return result == SCARD_E_NO_SERVICE || result == SCARD_E_SERVICE_STOPPED ||
           result == SCARD_F_COMM_ERROR || result == SCARD_E_INVALID_HANDLE;
}

class Connection final : public CardConnection {
  public:
    Connection(std::shared_ptr<Context> context, SCARDHANDLE handle, DWORD protocol, Bytes atr)
        : context_(std::move(context)),
          handle_(handle),
          protocol_(protocol),
          atr_(std::move(atr)) {}

    ~Connection() override {
        if (open_) {
            disconnect(Disposition::Leave);
        }
    }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    ReaderStatus transmit(std::span<const std::uint8_t> command, Bytes& response) override {
        response.clear();
        if (!open_) {
            return ReaderStatus::CardRemoved;
        }
        const SCARD_IO_REQUEST* pci = protocol_ == SCARD_PROTOCOL_T0   ? SCARD_PCI_T0
                                      : protocol_ == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1
                                                                       : SCARD_PCI_RAW;
        response.resize(platform::maxResponseSize);
        DWORD length = static_cast<DWORD>(response.size());
        const LONG result =
            SCardTransmit(handle_, pci, command.data(), static_cast<DWORD>(command.size()), nullptr,
                          response.data(), &length);
        if (result != SCARD_S_SUCCESS) {
            response.clear();
            return fail(result, Step::Connection);
        }
        response.resize(length);
        return ReaderStatus::Ok;
    }

    ReaderStatus beginTransaction(bool wait) override {
        if (!open_) {
            return ReaderStatus::CardRemoved;
        }
        // pcsc-lite waits for another application's transaction to end and
        // has no way not to (PCSCLITE_NO_BLOCKING leaves this call alone),
        // so a begin without waiting waits as well. Should a result say the
        // card is busy all the same, that is the Timeout the caller asked for.
        const LONG result = SCardBeginTransaction(handle_);
        if (result != SCARD_S_SUCCESS) {
            return fail(result, wait ? Step::Connection : Step::TryLock);
        }
        ++transactions_;
        return ReaderStatus::Ok;
    }

    ReaderStatus endTransaction() override {
        if (!open_) {
            return ReaderStatus::CardRemoved;
        }
        const LONG result = SCardEndTransaction(handle_, SCARD_LEAVE_CARD);
        if (result != SCARD_S_SUCCESS) {
            return fail(result, Step::Connection);
        }
        if (transactions_ > 0) {
            --transactions_;
        }
        return ReaderStatus::Ok;
    }

    ReaderStatus disconnect(Disposition disposition) override {
        if (!open_) {
            return ReaderStatus::CardRemoved;
        }
        open_ = false;
        // pcscd ends a transaction with the connection that held it.
        transactions_ = 0;
        const LONG result = SCardDisconnect(
            handle_, disposition == Disposition::Reset ? SCARD_RESET_CARD : SCARD_LEAVE_CARD);
        if (result != SCARD_S_SUCCESS) {
            return fail(result, Step::Connection);
        }
        return ReaderStatus::Ok;
    }

    Bytes atr() const override { return atr_; }

    const std::string& lastError() const { return lastError_; }

  private:
    ReaderStatus fail(LONG result, Step step) {
        lastError_ = errorText(result);
        return toReaderStatus(result, step);
    }

    std::shared_ptr<Context> context_;
    SCARDHANDLE handle_;
    DWORD protocol_;
    Bytes atr_;
    bool open_ = true;
    int transactions_ = 0;
    std::string lastError_;
};

}  // namespace

Driver::Driver() = default;
Driver::~Driver() = default;

ReaderStatus Driver::ensureContext() {
    if (context_) {
        return ReaderStatus::Ok;
    }
    SCARDCONTEXT handle = 0;
    const LONG result = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &handle);
    if (result != SCARD_S_SUCCESS) {
        lastError_ = errorText(result);
        return toReaderStatus(result, Step::List);
    }
    context_ = std::make_shared<Context>(handle);
    return ReaderStatus::Ok;
}

ReaderStatus Driver::listReaders(std::vector<std::string>& names) {
    LONG result = SCARD_S_SUCCESS;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (const ReaderStatus status = ensureContext(); status != ReaderStatus::Ok) {
            return status;
        }
        // The list can grow between a size query and the read; pcsc-lite
        // allocating it closes that window.
        char* list = nullptr;
        DWORD length = SCARD_AUTOALLOCATE;
        result = platform::listReaders(context_->handle(), reinterpret_cast<char*>(&list), &length);
        if (result == SCARD_E_NO_READERS_AVAILABLE) {
            return ReaderStatus::Ok;
        }
        if (result == SCARD_S_SUCCESS) {
            // A multi-string: names one after another, each NUL-terminated,
            // and an empty name at the end.
            const char* end = list + length;
            for (const char* name = list; name < end && *name != '\0';) {
                const std::size_t size = strnlen(name, static_cast<std::size_t>(end - name));
                names.emplace_back(name, size);
                name += size + 1;
            }
            SCardFreeMemory(context_->handle(), list);
            return ReaderStatus::Ok;
        }
        if (!contextIsStale(result)) {
            break;
        }
        context_.reset();
    }
    lastError_ = errorText(result);
    return toReaderStatus(result, Step::List);
}

ReaderStatus Driver::connect(const std::string& readerName, ShareMode mode,
                             std::unique_ptr<CardConnection>& connection) {
    connection.reset();
    LONG result = SCARD_S_SUCCESS;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (const ReaderStatus status = ensureContext(); status != ReaderStatus::Ok) {
            // Without pcscd there is no PC/SC reader of any name.
            return status == ReaderStatus::NoService ? ReaderStatus::UnknownReader : status;
        }
        SCARDHANDLE handle = 0;
        DWORD protocol = 0;
        result = platform::connect(
            context_->handle(), readerName.c_str(),
            mode == ShareMode::Exclusive ? SCARD_SHARE_EXCLUSIVE : SCARD_SHARE_SHARED,
            SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &handle, &protocol);
        if (result == SCARD_S_SUCCESS) {
            Bytes atr(platform::maxAtrSize);
            DWORD atrLength = static_cast<DWORD>(atr.size());
            DWORD state = 0;
            DWORD activeProtocol = 0;
            DWORD nameLength = 0;
            if (platform::status(handle, &nameLength, &state, &activeProtocol, atr.data(),
                                 &atrLength) == SCARD_S_SUCCESS) {
                atr.resize(atrLength);
            } else {
                atr.clear();
            }
            connection = std::make_unique<Connection>(context_, handle, protocol, std::move(atr));
            return ReaderStatus::Ok;
        }
        if (!contextIsStale(result)) {
            break;
        }
        context_.reset();
    }
    lastError_ = errorText(result);
    return toReaderStatus(result, Step::Connect);
}

}  // namespace cardmw::pcsc
