// The C entry of a face, one piece for both faces: one lock over the face's
// connections, no exception across the C boundary, the connection a handle
// names (or the face's own answer to a handle no connection has), and the
// one rule for how long a kept result lives.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/handle_table.h"
#include "session.h"

namespace cardmw {

// A result computed for a caller who asked for its length only or whose
// buffer was too small, kept so that asking again does not make the card
// sign or answer twice. Only the repeat of the call that kept it (the same
// operation with the same input) finds it, and only in the call right after:
// every call on the connection ends by dropping what it did not keep.
template <typename Operation>
class KeptResult {
  public:
    KeptResult() = default;
    KeptResult(const KeptResult&) = delete;
    KeptResult& operator=(const KeptResult&) = delete;

    // The result kept for this very request, handed over.
    std::optional<SecretBytes> take(Operation op, ByteView request) {
        const ByteView kept = request_.view();
        if (operation_ != op ||
            !std::equal(kept.begin(), kept.end(), request.begin(), request.end()))
            return std::nullopt;
        std::optional<SecretBytes> result(std::move(result_));
        drop();
        return result;
    }

    // Keeps a result past the end of the current call. The request is kept
    // as a secret too: a pass-through command may carry a PIN.
    void keep(Operation op, ByteView request, SecretBytes result) {
        operation_ = op;
        request_ = SecretBytes(request);
        result_ = std::move(result);
        keptInThisCall_ = true;
    }

    // The end of a call on the connection.
    void endCall() {
        if (!keptInThisCall_)
            drop();
        keptInThisCall_ = false;
    }

  private:
    void drop() {
        operation_.reset();
        request_.clear();
        result_.clear();
    }

    std::optional<Operation> operation_;
    SecretBytes request_;
    SecretBytes result_;
    bool keptInThisCall_ = false;
};

// SessionT: a Session with a KeptResult<Operation> named kept.
template <typename SessionT, typename Operation>
class Face {
  public:
    // The answer to a call on a handle no connection has; a face may note
    // the failure where its callers find it.
    using UnknownHandle = std::uint32_t (*)(Operation op, std::uint32_t handle);

    // unexpected: what a call answers when it ends in an exception (an
    // allocation failure, say).
    Face(std::uint32_t unexpected, UnknownHandle unknownHandle)
        : unexpected_(unexpected), unknownHandle_(unknownHandle) {}

    // A call that names no connection.
    template <typename Body>
    std::uint32_t call(Body body) {
        try {
            std::lock_guard lock(mutex_);
            return body();
        } catch (...) {
            return unexpected_;
        }
    }

    // A call on the connection a handle names: body(SessionT&).
    template <typename Body>
    std::uint32_t call(std::uint32_t handle, Operation op, Body body) {
        return call([&]() -> std::uint32_t {
            SessionT* s = sessions_.find(handle);
            if (s == nullptr)
                return unknownHandle_(op, handle);
            struct EndOfCall {
                SessionT& s;
                ~EndOfCall() { s.kept.endCall(); }
            } end{*s};
            return body(*s);
        });
    }

    // Ends the connection a handle names, which is unknown from then on
    // whatever the outcome: onClosed(ReaderStatus) gives the call's status.
    template <typename OnClosed>
    std::uint32_t close(std::uint32_t handle, Operation op, OnClosed onClosed) {
        return call([&]() -> std::uint32_t {
            std::unique_ptr<SessionT> s = sessions_.remove(handle);
            if (!s)
                return unknownHandle_(op, handle);
            return onClosed(closeSession(*s));
        });
    }

    // Connects and gives the connection a handle. Only inside call().
    ReaderStatus open(const std::string& readerName, ShareMode mode, std::uint32_t& handle) {
        auto s = std::make_unique<SessionT>();
        const ReaderStatus status = openSession(readerName, mode, *s);
        if (status == ReaderStatus::Ok)
            handle = sessions_.add(std::move(s));
        return status;
    }

    // The connection a handle names, or none, without ending a call on it
    // (reading the last failure's text keeps a kept result). Only inside call().
    SessionT* find(std::uint32_t handle) { return sessions_.find(handle); }

  private:
    std::mutex mutex_;
    HandleTable<SessionT> sessions_;
    const std::uint32_t unexpected_;
    const UnknownHandle unknownHandle_;
};

}  // namespace cardmw
