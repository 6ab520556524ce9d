// One connection of a face to a card: the reader it came from, the PIV
// client over its card channel, the text of its last failure, and a result
// kept for a caller whose buffer was too small (so that asking again does not
// make the card compute or answer twice).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "piv/piv_client.h"

namespace cardmw {

struct KeptResult {
    std::uint32_t operation = 0;  // which call kept it; 0: nothing kept
    Bytes request;                // the call's input, compared byte for byte
    Bytes result;

    bool matches(std::uint32_t op, ByteView input) const {
        return operation == op && request.size() == input.size() &&
               std::equal(request.begin(), request.end(), input.begin());
    }
    void keep(std::uint32_t op, ByteView input, Bytes output) {
        operation = op;
        request.assign(input.begin(), input.end());
        result = std::move(output);
    }
    void clear() {
        operation = 0;
        request.clear();
        wipe(result.data(), result.size());
        result.clear();
    }
};

struct Session {
    std::string readerName;
    std::unique_ptr<PivClient> client;
    std::shared_ptr<Trace> trace;
    std::string lastError;
    KeptResult kept;
};

// Connects through the process's readers. On success session is set.
ReaderStatus openSession(const std::string& readerName, ShareMode mode,
                         std::unique_ptr<Session>& session);

// Closes the connection. A PIN this connection verified and did not reset
// is reset first, so that the next user of the card does not inherit it.
ReaderStatus closeSession(Session& session);

}  // namespace cardmw
