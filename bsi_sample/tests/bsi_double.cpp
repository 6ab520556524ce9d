/*
 * Stands in for the BSI library: each library function records its call as text, takes the next
 * programmed answer, and hands back its status and whatever data it carries. All functions share
 * one state, which holds the answers by function name and the list of calls. Answers are
 * programmed in-process through Queue and SetDefault, or read from a script file named by an
 * environment variable when the first answer is needed. Calling Reset clears the state and rules
 * out the script, so it belongs before any programming. The state has no locking and expects calls
 * from one thread at a time.
 */
#include "bsi_double.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>

#include "ovbsi21.h"

namespace bsidouble {

namespace {

// Queued answers are used once, in order; a default serves any number of calls after the
// function's queue has run out.
struct State {
    std::map<std::string, std::deque<Answer>> queues;
    std::map<std::string, Answer> defaults;
    std::vector<std::string> calls;
    bool scriptLoaded = false;
};

// Created on first use, so it is ready even if a call comes during the initialisation of another
// file's globals.
State& Double() {
    static State state;
    return state;
}

void LoadScriptFromEnvironment() {
    State& state = Double();
    if (state.scriptLoaded)
        return;
    // Set before the variable is looked up, so that a process without a script doesn't look again
    // at each call.
    state.scriptLoaded = true;
    const char* path = std::getenv("BSI_DOUBLE_SCRIPT");
    if (path == nullptr)
        return;
    // If the file can't be opened the text stays empty, and no error is raised here.
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    Load(ParseScript(text.str()));
}

// Picks the answer for one call: the front of the function's queue, else its default, else an
// Answer with its default values.
Answer Next(const std::string& function) {
    LoadScriptFromEnvironment();
    State& state = Double();
    auto& queue = state.queues[function];
    if (!queue.empty()) {
        // Copied before the pop, which destroys the queued element.
        Answer answer = queue.front();
        queue.pop_front();
        return answer;
    }
    auto found = state.defaults.find(function);
    return found != state.defaults.end() ? found->second : Answer{};
}

void Record(const std::string& call) {
    Double().calls.push_back(call);
    // The log file is written in addition to the list in memory. It is opened and closed for each
    // call, so finished lines survive if the program ends abruptly, and a caller in another
    // process can read them.
    if (const char* path = std::getenv("BSI_DOUBLE_LOG")) {
        if (std::FILE* log = std::fopen(path, "ab")) {
            std::fprintf(log, "%s\n", call.c_str());
            std::fclose(log);
        }
    }
}

// Eight digits with leading zeros keep the records uniform: 5 becomes 0x00000005. That is ten
// characters and a NUL, within the 16 bytes.
std::string Handle(uint32_t h) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", h);
    return text;
}

std::string Text(const char* text, uint32_t length) {
    if (text == nullptr)
        return "null";
    // Reading stops at the NUL or at the stated length, whichever comes first, so an argument
    // without a terminator is not read past its length.
    return Quote(std::string(text, strnlen(text, length)));
}

// Only tells whether a pointer was passed. An address would change from run to run and could not
// be compared.
std::string Buffer(const void* buffer) {
    return buffer == nullptr ? "null" : "buf";
}

// Shows the value the caller passed in, so it has to be taken before ReportLength overwrites it.
std::string Length(const uint32_t* length) {
    return length == nullptr ? "null" : std::to_string(*length);
}

// Writes a text answer and its NUL into buffer, never past capacity.
void WriteText(const Answer& answer, char* buffer, uint32_t capacity) {
    if (buffer == nullptr)
        return;
    // The NUL counts towards the capacity. "9000" needs 5 bytes; with a capacity of 4 the digits
    // are written and the terminator is dropped.
    const std::string text = answer.bytes + '\0';
    std::memcpy(buffer, text.data(), std::min<size_t>(text.size(), capacity));
}

// Like WriteText but without a NUL, for binary data and for lists that bring their own
// terminators.
void WriteBytes(const Answer& answer, void* buffer, uint32_t capacity) {
    if (buffer == nullptr)
        return;
    std::memcpy(buffer, answer.bytes.data(), std::min<size_t>(answer.bytes.size(), capacity));
}

// The reported length: the programmed one, else what bytes stands for; a
// failure with nothing programmed leaves the caller's length alone.
void ReportLength(const Answer& answer, uint32_t* length, uint32_t derived) {
    if (length == nullptr)
        return;
    // A programmed length wins even when it contradicts the bytes, which lets a test report 512 or
    // 0 for any text.
    if (answer.length) {
        *length = *answer.length;
    } else if (answer.status == BSI_OK || !answer.bytes.empty()) {
        *length = derived;
    }
}

// Counts the NUL as the text functions do: "9000" gives 5, while ByteLength gives 4 for the same
// bytes.
uint32_t TextLength(const Answer& answer) {
    return static_cast<uint32_t>(answer.bytes.size() + 1);
}
uint32_t ByteLength(const Answer& answer) {
    return static_cast<uint32_t>(answer.bytes.size());
}

}  // namespace

void Reset() {
    State& state = Double();
    state.queues.clear();
    state.defaults.clear();
    state.calls.clear();
    state.scriptLoaded = true;  // programmed in-process from now on
}

// Answers pile up behind earlier ones for the same function; the name must match the one the
// library function passes to Next.
void Queue(const std::string& function, const Answer& answer) {
    Double().queues[function].push_back(answer);
}

void SetDefault(const std::string& function, const Answer& answer) {
    Double().defaults[function] = answer;
}

// Adds to what is already programmed. Queued lines keep their order, and a later default replaces
// an earlier one for the same function.
void Load(const std::vector<ScriptLine>& lines) {
    for (const ScriptLine& line : lines) {
        if (line.isDefault) {
            SetDefault(line.function, line.answer);
        } else {
            Queue(line.function, line.answer);
        }
    }
}

// Refers to the live list: it grows with later calls and is emptied by Reset, so copy it to keep a
// snapshot.
const std::vector<std::string>& Calls() {
    return Double().calls;
}

}  // namespace bsidouble

using namespace bsidouble;

extern "C" {

uint32_t gscBsiUtilGetVersion(char* version, uint32_t* versionLength) {
    Record("gscBsiUtilGetVersion(" + Buffer(version) + "," + Length(versionLength) + ")");
    const Answer answer = Next("gscBsiUtilGetVersion");
    // The caller's length is still the capacity at this point. Writing has to come before
    // ReportLength, which replaces it with the reported length.
    if (versionLength != nullptr)
        WriteText(answer, version, *versionLength);
    ReportLength(answer, versionLength, TextLength(answer));
    return answer.status;
}

uint32_t gscBsiUtilGetReaderList(char* readerList, uint32_t* readerListLength) {
    Record("gscBsiUtilGetReaderList(" + Buffer(readerList) + "," + Length(readerListLength) + ")");
    const Answer answer = Next("gscBsiUtilGetReaderList");
    // The list is copied byte for byte, so the programmed answer must contain its own separators
    // and terminators, and they count in the length.
    if (readerListLength != nullptr)
        WriteBytes(answer, readerList, *readerListLength);
    ReportLength(answer, readerListLength, ByteLength(answer));
    return answer.status;
}

uint32_t gscBsiUtilConnect(const char* readerName, uint32_t readerNameLength, uint32_t* hCard) {
    Record("gscBsiUtilConnect(" + Text(readerName, readerNameLength) + "," +
           std::to_string(readerNameLength) + ")");
    const Answer answer = Next("gscBsiUtilConnect");
    // The handle is written only on success; after a failure the caller's variable keeps its
    // value.
    if (answer.status == BSI_OK && hCard != nullptr)
        *hCard = answer.handle;
    return answer.status;
}

uint32_t gscBsiUtilDisconnect(uint32_t hCard) {
    Record("gscBsiUtilDisconnect(" + Handle(hCard) + ")");
    return Next("gscBsiUtilDisconnect").status;
}

uint32_t gscBsiUtilGetExtendedErrorText(uint32_t hCard, char* errorText) {
    Record("gscBsiUtilGetExtendedErrorText(" + Handle(hCard) + ")");
    const Answer answer = Next("gscBsiUtilGetExtendedErrorText");
    // This function has no length parameter, so the caller's buffer must hold BSI_ERROR_TEXT_SIZE
    // bytes.
    WriteText(answer, errorText, BSI_ERROR_TEXT_SIZE);
    return answer.status;
}

// Records the first authenticator in full and the count beside it; further authenticators are not
// looked at.
uint32_t gscBsiUtilAcquireContext(uint32_t hCard, const char* aid, uint32_t aidLength,
                                  const PinAuthenticator* authenticators,
                                  uint32_t authenticatorCount) {
    std::string record = "gscBsiUtilAcquireContext(" + Handle(hCard) + "," + Text(aid, aidLength) +
                         "," + std::to_string(aidLength) + ",";
    if (authenticators == nullptr) {
        record += "null";
    } else {
        const PinAuthenticator& a = authenticators[0];
        // The value is read up to its NUL or the end of its array, and the stated length is
        // recorded separately, so a mismatch between the two shows up in a test.
        record += "{" + std::to_string(a.accessMethod) + "," + std::to_string(a.keyReference) +
                  "," + Text(a.authValue, sizeof a.authValue) + "," +
                  std::to_string(a.authValueLength) + "}";
    }
    Record(record + "," + std::to_string(authenticatorCount) + ")");
    return Next("gscBsiUtilAcquireContext").status;
}

uint32_t gscBsiUtilReleaseContext(uint32_t hCard, const char* aid, uint32_t aidLength) {
    Record("gscBsiUtilReleaseContext(" + Handle(hCard) + "," + Text(aid, aidLength) + "," +
           std::to_string(aidLength) + ")");
    return Next("gscBsiUtilReleaseContext").status;
}

uint32_t gscBsiGcGetContainerProperties(uint32_t hCard, const char* aid, uint32_t aidLength,
                                        ContainerRules* rules, uint32_t* containerSize,
                                        char* containerVersion) {
    Record("gscBsiGcGetContainerProperties(" + Handle(hCard) + "," + Text(aid, aidLength) + "," +
           std::to_string(aidLength) + "," + Buffer(rules) + "," + Buffer(containerSize) + "," +
           Buffer(containerVersion) + ")");
    const Answer answer = Next("gscBsiGcGetContainerProperties");
    // Rules are written whatever the status, so a failing answer can also carry some. Five entries
    // at most are filled, and a shorter list leaves the rest as the caller had them. Size and
    // version are recorded but not written.
    if (rules != nullptr) {
        for (size_t i = 0; i < answer.rules.size() && i < 5; ++i) {
            rules->rules[i].ruleType = answer.rules[i];
        }
    }
    return answer.status;
}

uint32_t gscBsiGcReadTagList(uint32_t hCard, const char* aid, uint32_t aidLength, uint8_t* tags,
                             uint32_t* tagCount) {
    Record("gscBsiGcReadTagList(" + Handle(hCard) + "," + Text(aid, aidLength) + "," +
           std::to_string(aidLength) + "," + Buffer(tags) + "," + Length(tagCount) + ")");
    const Answer answer = Next("gscBsiGcReadTagList");
    // The count is the capacity on entry, with one byte for each tag, and the number of tags on
    // return.
    if (tagCount != nullptr)
        WriteBytes(answer, tags, *tagCount);
    ReportLength(answer, tagCount, ByteLength(answer));
    return answer.status;
}

uint32_t gscBsiGcReadValue(uint32_t hCard, const char* aid, uint32_t aidLength, uint8_t tag,
                           uint8_t* value, uint32_t* valueLength) {
    char tagText[8];
    // Fixed to two digits, so that tag 5 is recorded as 0x05.
    std::snprintf(tagText, sizeof tagText, "0x%02X", tag);
    Record("gscBsiGcReadValue(" + Handle(hCard) + "," + Text(aid, aidLength) + "," +
           std::to_string(aidLength) + "," + tagText + "," + Buffer(value) + "," +
           Length(valueLength) + ")");
    const Answer answer = Next("gscBsiGcReadValue");
    if (valueLength != nullptr)
        WriteBytes(answer, value, *valueLength);
    ReportLength(answer, valueLength, ByteLength(answer));
    return answer.status;
}

uint32_t gscBsiGetCryptoProperties(uint32_t hCard, const char* aid, uint32_t aidLength,
                                   CryptoRules* rules, uint32_t* keyLength) {
    Record("gscBsiGetCryptoProperties(" + Handle(hCard) + "," + Text(aid, aidLength) + "," +
           std::to_string(aidLength) + "," + Buffer(rules) + "," + Buffer(keyLength) + ")");
    const Answer answer = Next("gscBsiGetCryptoProperties");
    if (rules != nullptr) {
        // There are up to eight rules here, against five for a container, and they too are written
        // regardless of the status.
        for (size_t i = 0; i < answer.rules.size() && i < 8; ++i) {
            rules->rules[i].ruleType = answer.rules[i];
        }
    }
    // The key length comes only from a programmed length. There are no bytes to derive it from, so
    // without one the caller's value stays.
    if (keyLength != nullptr && answer.length)
        *keyLength = *answer.length;
    return answer.status;
}

uint32_t gscBsiPkiCompute(uint32_t hCard, const char* aid, uint32_t aidLength, uint8_t algorithmId,
                          const char* data, uint32_t dataLength, char* result,
                          uint32_t* resultLength) {
    char algorithm[8];
    std::snprintf(algorithm, sizeof algorithm, "0x%02X", algorithmId);
    // The input text is recorded along with its stated length, so a test can check both the block
    // and whether the NUL was counted.
    Record("gscBsiPkiCompute(" + Handle(hCard) + "," + Text(aid, aidLength) + "," +
           std::to_string(aidLength) + "," + algorithm + "," + Text(data, dataLength) + "," +
           std::to_string(dataLength) + "," + Buffer(result) + "," + Length(resultLength) + ")");
    const Answer answer = Next("gscBsiPkiCompute");
    // The result is programmed as hexadecimal text and cut at the caller's capacity; the reported
    // length counts the NUL.
    if (resultLength != nullptr)
        WriteText(answer, result, *resultLength);
    ReportLength(answer, resultLength, TextLength(answer));
    return answer.status;
}

// Only the status comes from the answer. Nothing here tracks whether a transaction is open, so the
// pairing with the end call can only be checked from the records.
uint32_t gscBsiUtilBeginTransaction(uint32_t hCard, uint32_t blockingFlag) {
    Record("gscBsiUtilBeginTransaction(" + Handle(hCard) + "," + std::to_string(blockingFlag) +
           ")");
    return Next("gscBsiUtilBeginTransaction").status;
}

uint32_t gscBsiUtilEndTransaction(uint32_t hCard) {
    Record("gscBsiUtilEndTransaction(" + Handle(hCard) + ")");
    return Next("gscBsiUtilEndTransaction").status;
}

// Command and response are both hexadecimal text, not raw bytes. An answer longer than the
// capacity fills the buffer without a NUL, and unless a length is programmed the full length is
// reported: 600 digits give 601.
uint32_t gscBsiUtilPassthru(uint32_t hCard, const char* commandApdu, uint32_t commandApduLength,
                            char* responseApdu, uint32_t* responseApduLength) {
    Record("gscBsiUtilPassthru(" + Handle(hCard) + "," + Text(commandApdu, commandApduLength) +
           "," + std::to_string(commandApduLength) + "," + Buffer(responseApdu) + "," +
           Length(responseApduLength) + ")");
    const Answer answer = Next("gscBsiUtilPassthru");
    if (responseApduLength != nullptr)
        WriteText(answer, responseApdu, *responseApduLength);
    ReportLength(answer, responseApduLength, TextLength(answer));
    return answer.status;
}

uint32_t gscXsiNotifySynchronizationStart(uint32_t hCard) {
    Record("gscXsiNotifySynchronizationStart(" + Handle(hCard) + ")");
    return Next("gscXsiNotifySynchronizationStart").status;
}

// Queued under its own name, so the start and the end of synchronisation can be made to fail
// separately.
uint32_t gscXsiNotifySynchronizationEnd(uint32_t hCard) {
    Record("gscXsiNotifySynchronizationEnd(" + Handle(hCard) + ")");
    return Next("gscXsiNotifySynchronizationEnd").status;
}

}  // extern "C"
