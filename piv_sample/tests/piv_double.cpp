/*
 * The PIV client API answered from a script (see piv_double.h).
 *
 * Built twice: linked into the unit tests, where each test queues its
 * answers in-process, and as a libovpivapi.so of its own (PIV_DOUBLE_FROM_FILE)
 * that a whole calvex run loads in place of the card layer. That one reads
 * its script from the file named by PIV_DOUBLE_SCRIPT at the first call and
 * appends every call to the file named by PIV_DOUBLE_LOG.
 */
#include "piv_double.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>

#include "ovpivapi.h"

namespace pivdouble {
namespace {

// The front of the script is the next answer to hand out, and calls grows in the order the calls
// arrive. Reset() empties both but leaves loaded alone, so the file build reads its script file
// once per process, even after a reset.
struct State {
    std::deque<Answer> script;
    std::vector<Call> calls;
    bool loaded = false;
};

// The static inside the function is built at first use, so a piv call made while other globals are
// still being initialised finds it ready. The containers have no lock of their own.
State& state() {
    static State s;
    return s;
}

#ifdef PIV_DOUBLE_FROM_FILE
void LoadScript() {
    State& s = state();
    if (s.loaded)
        return;
    // Set before the path is even looked up, so a missing variable or file is not tried again. The
    // script then stays empty and the calls are answered as unexpected.
    s.loaded = true;
    const char* path = std::getenv("PIV_DOUBLE_SCRIPT");
    if (path == nullptr)
        return;
    std::ifstream in(path);
    std::string line;
    // A line that AnswerFromLine refuses is dropped without a message and the answers behind it
    // move up. A file that cannot be opened ends the loop at once.
    while (std::getline(in, line)) {
        Answer answer{};
        if (AnswerFromLine(line, &answer))
            s.script.push_back(answer);
    }
}

void LogCall(const Call& call) {
    const char* path = std::getenv("PIV_DOUBLE_LOG");
    if (path == nullptr)
        return;
    // Opened for append and closed again within the call, so the line has been handed to the file
    // before the caller gets its answer, and a program that dies later still leaves its log
    // behind.
    std::ofstream out(path, std::ios::app);
    out << CallToLine(call) << '\n';
}
#else
void LoadScript() {}
void LogCall(const Call&) {}
#endif

/* Takes the answer for this call; records the call either way. */
Answer Take(Call call) {
    LoadScript();
    State& s = state();
    // What a call gets when the script has nothing for it: an error status and no length, handle
    // or bytes, so the caller's out arguments keep the values they came in with.
    Answer answer{call.fn, PIV_CARD_READER_ERROR, std::nullopt, std::nullopt, {}};
    // A mismatch leaves the front answer in place. With login, crypt queued, a crypt that comes
    // first is unexpected, while the login answer still waits for the next login and Pending()
    // stays at 2.
    if (!s.script.empty() && s.script.front().fn == call.fn) {
        answer = s.script.front();
        s.script.pop_front();
    } else {
        call.expected = false;
    }
    // Stored after the match is decided, so that both the record and the log line carry the final
    // value of expected.
    s.calls.push_back(call);
    LogCall(call);
    return answer;
}

void WriteBytes(const Answer& answer, uint8_t* buffer, uint32_t capacity) {
    if (buffer == nullptr)
        return;
    const size_t n = std::min<size_t>(answer.bytes.size(), capacity);
    // The data pointer of an empty vector may be null, which memcpy must not be given even for
    // zero bytes. A 400-byte answer for a buffer of 266 copies 266.
    if (n != 0)
        std::memcpy(buffer, answer.bytes.data(), n);
}

}  // namespace

void Reset() {
    State& s = state();
    s.script.clear();
    s.calls.clear();
}

void Expect(const Answer& answer) {
    state().script.push_back(answer);
}

void Expect(const std::vector<Answer>& answers) {
    // The answers are queued one by one in list order, behind whatever is already waiting.
    for (const Answer& a : answers) Expect(a);
}

// Hands out the live vector, not a copy: another piv call may move its elements, and Reset()
// empties it, so references to single calls must not be kept across either.
const std::vector<Call>& Calls() {
    return state().calls;
}

size_t Pending() {
    return state().script.size();
}

}  // namespace pivdouble

using pivdouble::Answer;
using pivdouble::Call;
using pivdouble::Fn;

extern "C" {

uint32_t pivMiddlewareVersion(char* version) {
    Call call{Fn::Version};
    call.bufferGiven = version != nullptr;
    // This function has no length argument, so the fixed size from the API header serves as the
    // capacity. The caller's buffer must really be that large.
    call.capacity = PIV_VERSION_BUFFER_SIZE;
    const Answer answer = pivdouble::Take(call);
    pivdouble::WriteBytes(answer, reinterpret_cast<uint8_t*>(version), PIV_VERSION_BUFFER_SIZE);
    return answer.status;
}

uint32_t pivConnect(uint8_t sharedConnection, uint8_t* connectionDescription,
                    uint32_t* connectionDescriptionLength, uint32_t* cardHandle) {
    Call call{Fn::Connect};
    call.flag = sharedConnection;
    call.bufferGiven = connectionDescription != nullptr;
    // Without a length argument the capacity is zero, and the buffer is then neither read nor
    // written even if one was passed.
    call.capacity = connectionDescriptionLength != nullptr ? *connectionDescriptionLength : 0;
    // Read on entry, before any answer is stored, so the caller's variable must hold a value by
    // now.
    call.handle = cardHandle != nullptr ? *cardHandle : 0;
    if (connectionDescription != nullptr) {
        // Copies the whole stated capacity before Take and WriteBytes, which may overwrite the
        // same buffer. A capacity larger than the real buffer would read past its end.
        call.input.assign(connectionDescription, connectionDescription + call.capacity);
    }
    const Answer answer = pivdouble::Take(call);
    pivdouble::WriteBytes(answer, connectionDescription, call.capacity);
    // Stored as scripted, without a cut to the capacity. An answer without a length leaves the
    // caller's variable as it was.
    if (answer.length && connectionDescriptionLength != nullptr)
        *connectionDescriptionLength = *answer.length;
    if (answer.handle && cardHandle != nullptr)
        *cardHandle = *answer.handle;
    return answer.status;
}

uint32_t pivSelectCardApplication(uint32_t cardHandle, const uint8_t* aid, uint32_t aidLength,
                                  uint8_t* applicationProperties,
                                  uint32_t* applicationPropertiesLength) {
    Call call{Fn::Select};
    call.handle = cardHandle;
    call.inputLength = aidLength;
    if (aid != nullptr)
        call.input.assign(aid, aid + aidLength);
    call.bufferGiven = applicationProperties != nullptr;
    call.capacity = applicationPropertiesLength != nullptr ? *applicationPropertiesLength : 0;
    if (applicationProperties != nullptr)
        call.output.assign(applicationProperties, applicationProperties + call.capacity);
    const Answer answer = pivdouble::Take(call);
    pivdouble::WriteBytes(answer, applicationProperties, call.capacity);
    if (answer.length && applicationPropertiesLength != nullptr)
        *applicationPropertiesLength = *answer.length;
    return answer.status;
}

uint32_t pivLogIntoCardApplication(uint32_t cardHandle, const uint8_t* authenticator,
                                   uint32_t authenticatorLength) {
    Call call{Fn::Login};
    call.handle = cardHandle;
    call.inputLength = authenticatorLength;
    if (authenticator != nullptr)
        call.input.assign(authenticator, authenticator + authenticatorLength);
    // There is nothing to hand back but the status, so a length, handle or bytes in the scripted
    // answer have no effect here.
    return pivdouble::Take(call).status;
}

uint32_t pivGetData(uint32_t cardHandle, const char* oid, uint32_t oidLength, uint8_t* data,
                    uint32_t* dataLength) {
    Call call{Fn::GetData};
    call.handle = cardHandle;
    if (oid != nullptr)
        call.oid.assign(oid, oidLength);
    call.inputLength = oidLength;
    call.bufferGiven = data != nullptr;
    call.capacity = dataLength != nullptr ? *dataLength : 0;
    if (data != nullptr)
        call.output.assign(data, data + call.capacity);
    const Answer answer = pivdouble::Take(call);
    pivdouble::WriteBytes(answer, data, call.capacity);
    if (answer.length && dataLength != nullptr)
        *dataLength = *answer.length;
    return answer.status;
}

uint32_t pivCrypt(uint32_t cardHandle, uint8_t algorithmIdentifier, uint8_t keyReference,
                  const uint8_t* algorithmInput, uint32_t algorithmInputLength,
                  uint8_t* algorithmOutput, uint32_t* algorithmOutputLength) {
    Call call{Fn::Crypt};
    call.handle = cardHandle;
    call.flag = algorithmIdentifier;
    call.keyReference = keyReference;
    call.inputLength = algorithmInputLength;
    if (algorithmInput != nullptr)
        call.input.assign(algorithmInput, algorithmInput + algorithmInputLength);
    call.bufferGiven = algorithmOutput != nullptr;
    call.capacity = algorithmOutputLength != nullptr ? *algorithmOutputLength : 0;
    if (algorithmOutput != nullptr)
        call.output.assign(algorithmOutput, algorithmOutput + call.capacity);
    const Answer answer = pivdouble::Take(call);
    // Uses the capacity saved on entry. Reading *algorithmOutputLength again after the store below
    // could give a scripted length larger than the buffer.
    pivdouble::WriteBytes(answer, algorithmOutput, call.capacity);
    if (answer.length && algorithmOutputLength != nullptr)
        *algorithmOutputLength = *answer.length;
    return answer.status;
}

uint32_t pivLogoutOfCardApplication(uint32_t cardHandle) {
    Call call{Fn::Logout};
    call.handle = cardHandle;
    return pivdouble::Take(call).status;
}

uint32_t pivDisconnect(uint32_t cardHandle) {
    Call call{Fn::Disconnect};
    call.handle = cardHandle;
    return pivdouble::Take(call).status;
}

}  // extern "C"
