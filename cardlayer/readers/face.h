// The C entry of a face, one piece for both faces: one lock over the face's
// connections, the connection a handle names (or the face's own answer to a
// handle no connection has), and the one rule for how long a kept result
// lives.
//
// An entry opens a Call first and hands it to the body of its operation, in
// the same file; the body's steps return their value, or the status that
// ends the call. The entry also keeps exceptions from crossing the C
// boundary, with a function-try-block of its own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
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

// What ends a call early: its status, the failure already recorded.
struct Stop {
    std::uint32_t status;
};

// What a step of a call gives: its value, or the Stop that ends the call.
template <typename T>
class [[nodiscard]] Step {
  public:
    Step(T value) : value_(std::move(value)) {}
    Step(Stop stop) : status_(stop.status) {}

    explicit operator bool() const { return value_.has_value(); }
    T& operator*() { return *value_; }
    T* operator->() { return &*value_; }
    // The status that ends the call; only when there is no value.
    std::uint32_t status() const { return status_; }

  private:
    std::optional<T> value_;
    std::uint32_t status_ = 0;
};

// SessionT: a Session with a KeptResult<Operation> named kept.
template <typename SessionT, typename Operation>
class Face {
  public:
    // The answer to a call on a handle no connection has; a face may note
    // the failure where its callers find it.
    using UnknownHandle = std::uint32_t (*)(Operation op, std::uint32_t handle);

    explicit Face(UnknownHandle unknownHandle) : unknownHandle_(unknownHandle) {}

    // One call into the face, open from the entry's first line to its
    // return: the face is locked meanwhile, and a call on a connection ends
    // by dropping the result it did not keep.
    class Call {
      public:
        // A call that names no connection.
        Call(Face& face, Operation op) : face_(face), lock_(face.mutex_), op_(op) {}

        // A call on the connection the handle names; false when there is none.
        Call(Face& face, Operation op, std::uint32_t handle)
            : face_(face),
              lock_(face.mutex_),
              op_(op),
              handle_(handle),
              session_(face.sessions_.find(handle)) {}

        ~Call() {
            if (session_ != nullptr)
                session_->kept.endCall();
        }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

        Operation operation() const { return op_; }

        explicit operator bool() const { return session_ != nullptr; }
        // The call's connection; null for a call that names none.
        SessionT* session() const { return session_; }
        SessionT* operator->() const { return session_; }

        // What the call answers when no connection has its handle.
        std::uint32_t unknownHandle() const { return face_.unknownHandle_(op_, handle_); }

        // Connects and gives the connection a handle.
        ReaderStatus connect(const std::string& readerName, ShareMode mode, std::uint32_t& handle) {
            auto s = std::make_unique<SessionT>();
            const ReaderStatus status = openSession(readerName, mode, *s);
            if (status == ReaderStatus::Ok)
                handle = face_.sessions_.add(std::move(s));
            return status;
        }

        // Takes the call's connection out of the face: its handle is
        // unknown from then on, whatever closing it gives.
        std::unique_ptr<SessionT> remove() {
            session_ = nullptr;
            return face_.sessions_.remove(handle_);
        }

        // The connection a handle names, or none, without making this a
        // call on it (reading the last failure's text keeps a kept result).
        SessionT* peek(std::uint32_t handle) const { return face_.sessions_.find(handle); }

      private:
        Face& face_;
        std::lock_guard<std::mutex> lock_;
        const Operation op_;
        const std::uint32_t handle_ = 0;
        SessionT* session_ = nullptr;
    };

  private:
    std::mutex mutex_;
    HandleTable<SessionT> sessions_;
    const UnknownHandle unknownHandle_;
};

}  // namespace cardmw
