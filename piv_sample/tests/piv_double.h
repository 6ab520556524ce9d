/*
 * A scripted stand-in for the PIV client library (ovpivapi.h).
 *
 * A test queues the answers, one per expected call, in order; each call
 * takes the next answer, checks that it is meant for this function, and
 * records itself with all its arguments. A call that finds no answer, or an
 * answer for another function, is recorded as unexpected and answers
 * PIV_CARD_READER_ERROR.
 *
 * The double never writes past the capacity it is given, whatever the
 * answer says: the bytes of an answer are cut to the buffer, while the
 * length it reports is stored as scripted (so that a test can report a
 * length larger than the buffer).
 */
#ifndef PIV_DOUBLE_H
#define PIV_DOUBLE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pivdouble {

enum class Fn { Version, Connect, Select, Login, GetData, Crypt, Logout, Disconnect };

const char* FnName(Fn fn);
std::optional<Fn> FnFromName(const std::string& name);

struct Answer {
    Fn fn{};
    uint32_t status = 0;
    std::optional<uint32_t> length{};  // stored into the call's length argument
    std::optional<uint32_t> handle{};  // pivConnect: stored into *cardHandle
    std::vector<uint8_t> bytes{};      // written into the call's output buffer, cut to its capacity
};

struct Call {
    Fn fn{};
    bool expected = true;
    uint32_t handle = 0;            // card handle argument; pivConnect: *cardHandle on entry
    uint8_t flag = 0;               // pivConnect: shared flag; pivCrypt: algorithm
    uint8_t keyReference = 0;       // pivCrypt
    std::vector<uint8_t> input{};   // description (its capacity), AID, authenticator, crypt input
    std::vector<uint8_t> output{};  // the output buffer as the call found it (its capacity)
    std::string oid{};              // pivGetData: the oidLength characters given
    bool bufferGiven = false;       // an output buffer was passed
    uint32_t capacity = 0;          // in/out length on entry
    uint32_t inputLength = 0;       // AID, authenticator or crypt input length
};

/* Forgets the script and the calls. */
void Reset();
/* Queues one answer. */
void Expect(const Answer& answer);
void Expect(const std::vector<Answer>& answers);
const std::vector<Call>& Calls();
/* Answers queued but never taken. */
size_t Pending();

/* Text form of answers and calls, one per line (for the library built from
 * this double, which reads its script from a file). */
std::string AnswerToLine(const Answer& answer);
bool AnswerFromLine(const std::string& line, Answer* answer);
std::string CallToLine(const Call& call);

std::string Hex(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> Bytes(const std::string& hex);

}  // namespace pivdouble

#endif /* PIV_DOUBLE_H */
