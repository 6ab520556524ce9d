/*
 * dormund: a console walk through the BSI card services, one scenario at a
 * time (data signature, data items read, APDU sending). Every scenario opens
 * its own connection through ConnectToReader and closes it with
 * CloseConnection before it returns.
 *
 * Results of the program's own operations are BSI statuses: the status of
 * the library call that failed, or BSI_UNKNOWN_ERROR (23) for a failure of
 * the program itself (a refused choice, unsupported access rules, a failed
 * allocation, a value that does not fit).
 */
#ifndef BSI_SAMPLE_DORMUND_H
#define BSI_SAMPLE_DORMUND_H

#include <cstddef>
#include <cstdint>

#include "ovbsi21.h"

/* Console lines and the 8-bit texts typed for the library. */
constexpr size_t kLineSize = 512;      /* wide characters, NUL included */
constexpr size_t kLineCapacity = 511;  /* what one read may store */
constexpr uint32_t kHexTextSize = 512; /* AID buffers handed to PromptHexString */
constexpr uint32_t kVersionSize = 512;
constexpr uint32_t kResponseSize = 512; /* gscBsiUtilPassthru response buffer */

/* The largest tag list or data item value dormund takes from the library.
 * A GSC-IS container encodes its lengths in at most two bytes, so no real
 * item comes near it; a larger announcement is handled as an allocation that
 * failed, so that a hostile library cannot make the program hold gigabytes,
 * walk billions of tags or print a value wider than its signed field. */
constexpr uint32_t kMaxItemSize = 65536;

/* The program's own failures. */
constexpr uint32_t kOwnFailure = BSI_UNKNOWN_ERROR;

/* The one card connection; BSI_NO_HANDLE when there is none. */
extern uint32_t g_hCard;

/* One reader of the reader menu. */
constexpr size_t kReaderNameSize = 512;
constexpr size_t kMaxReaders = 10;
struct ReaderEntry {
    char name[kReaderNameSize]; /* NUL-terminated */
    uint32_t nameLength;        /* bytes, without the NUL */
};

/* Diagnostics and console dialogue. */
void PrintBsiStatus(uint32_t status);
void GetAcrName(uint32_t ruleType, wchar_t* text); /* text: kLineSize characters */
void PrintLastError(void);
void PromptLine(const wchar_t* prompt, wchar_t* line);       /* line: kLineSize characters */
void PromptSecretLine(const wchar_t* prompt, wchar_t* line); /* no echo on a terminal */
void PromptHexString(const wchar_t* prompt, char* hexText, uint32_t* length);

/* Reader selection and the connection. */
uint32_t ConnectToReader(void);
void ParseReaderList(const char* list, uint32_t listLength, ReaderEntry* table, uint32_t* count);
void CloseConnection(void);         /* the closing step of every scenario */
void CloseLeftOpenConnection(void); /* on quitting: a handle still set */

/* Container access rules and the PIN context. */
uint32_t GetContainerAcr(const char* aid, uint32_t aidLength, uint32_t* rule);
uint32_t GetPkiAcr(const char* aid, uint32_t aidLength, uint32_t* rule, uint32_t* keyLength);
uint32_t AcquirePinContext(const char* aid, uint32_t aidLength);
uint32_t ReleasePinContext(const char* aid, uint32_t aidLength);

/* The scenarios. */
extern const uint8_t SampleDigest[16];
void SignDataScenario(void);
uint32_t ComputeSignature(const char* aid, uint32_t aidLength, uint32_t keyLength);
void ReadDataScenario(void);
uint32_t ReadTagList(const char* aid, uint32_t aidLength, uint8_t** list, uint32_t* count);
uint32_t ReadTagValue(const char* aid, uint32_t aidLength, uint8_t tag);
void SendApduScenario(void);

/*
 * Zero-filled heap block, or nullptr. Every heap block of the program comes
 * from here and goes back with free(); kept in a file of its own so that
 * tests can make an allocation fail.
 */
void* AllocateZeroed(size_t size);

/* Upper-case hexadecimal text of bytes, two digits a byte, high nibble
 * first; text must hold 2 * size + 1 characters. */
void BytesToHex(const uint8_t* bytes, size_t size, char* text);

#endif /* BSI_SAMPLE_DORMUND_H */
