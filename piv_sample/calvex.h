/*
 * calvex: a console walk through the PIV client API.
 *
 * Every wrapper of a PIV call checks its arguments, builds the byte format
 * the library expects and answers one of the wrapper results below; when the
 * PIV call itself fails, its status goes to the caller's status variable and
 * the caller prints it by name (PivStatusName).
 */
#ifndef CALVEX_H
#define CALVEX_H

#include <cstddef>
#include <cstdint>

#include "ovpivapi.h"

/* Wrapper results. */
#define ERROR_OUTOFMEMORY         14u
#define ERROR_INVALID_PARAMETER   87u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_PIV_FAILURE         16000u

/* When a key wants the PIV application PIN. */
#define PIN_POLICY_NONE   0u /* never */
#define PIN_POLICY_ONCE   1u /* once, before the first use */
#define PIN_POLICY_ALWAYS 2u /* before every use */

/* Console buffers: a line, and a whole menu, in wide characters with the NUL. */
#define CALVEX_LINE_SIZE 512u
#define CALVEX_MENU_SIZE 5000u
/* Longest line a read may store: the line feed included, the NUL not. */
#define CALVEX_LINE_CAPACITY 511u

/* Buffer that receives the reader list; bytes of a reader name with its NUL. */
#define CALVEX_READER_LIST_SIZE 5000u
#define CALVEX_READER_NAME_SIZE 512u

/* A PIN has at most 15 characters: 16 bytes with the NUL. */
#define CALVEX_PIN_SIZE 16u

/* The largest data object calvex will hold. PIV data objects stay far below
 * it (the facial image, the largest, is under 13 kB); a library that
 * announces more is not given the memory or the screen for it. */
#define CALVEX_MAX_OBJECT_SIZE 65536u

/* The signing request handed to pivCrypt, and what comes back at most. */
#define CALVEX_SIGNATURE_BLOCK_SIZE 256u
#define CALVEX_SIGNING_REQUEST_SIZE 266u
#define CALVEX_DATA_TO_SIGN_SIZE    34u

#define PIV_CERTIFICATE_COUNT 3u
#define PIV_OBJECT_COUNT      33u

typedef struct {
    const char* name;
    const char* oid;
    uint8_t keyReference;
    uint32_t pinPolicy;
} PivCertificate;

typedef struct {
    const char* name;
    const char* oid;
    int32_t pinRequired;
} PivObject;

extern const PivCertificate PivCertificateTable[PIV_CERTIFICATE_COUNT];
extern const PivObject PivObjectTable[PIV_OBJECT_COUNT];
extern const uint8_t PivDataToSign[CALVEX_DATA_TO_SIGN_SIZE];

/* The middleware's version text, asked for once per run. */
extern char g_szMiddlewareVersion[PIV_VERSION_BUFFER_SIZE];

/* Console dialogue. */
void DisplayHeader(void);
void GetUserInput(const wchar_t* prompt, wchar_t* line);
/* As GetUserInput, without echo on a terminal: for the PIN. */
void GetUserSecretInput(const wchar_t* prompt, wchar_t* line);
/* White space as the "%d", "%u" and "%S" parses skip it. */
bool IsBlank(wchar_t c);
/* format is "%d" (int32_t), "%u" (uint32_t) or "%c" (wchar_t); out is written
 * only when the line parses. */
void GetUserChoice(const wchar_t* menuText, const wchar_t* format, void* out);
uint32_t DisplayData(const uint8_t* data, uint32_t length);
const wchar_t* PivStatusName(uint32_t status);
/* Appends "\n\t- <number>. <name>" to a menu of menuCapacity characters,
 * keeping room for the menu's closing line feed. The menu is untouched when
 * the entry's line does not fit a line buffer, or the line the menu. */
typedef enum { MENU_ENTRY_ADDED, MENU_ENTRY_TOO_LONG, MENU_FULL } MenuEntryResult;
MenuEntryResult AppendMenuEntry(wchar_t* menu, size_t menuCapacity, uint32_t number,
                                const char* name);
/* A menu of the table rows that a presence probe found: its texts, and the
 * name shown for a row. */
typedef struct {
    const wchar_t* title;
    const wchar_t* emptyMessage;    /* when no row was found */
    const wchar_t* badIndexMessage; /* for a choice outside 1 to the count */
    const char* (*rowName)(int32_t row);
} ListedMenu;
/* Shows the count rows of indexList numbered from 1 and reads the choice.
 * Returns the chosen row, or -1 after the menu's empty or bad-index message. */
int32_t ChooseListedRow(const ListedMenu* menu, const int32_t* indexList, uint32_t count);

/* Card connection and PIN login. */
int32_t Preamble(uint32_t* cardHandle);
int32_t Postamble(uint32_t* cardHandle, int32_t* loggedIn);
int32_t GetSelectedReader(char* readerName);
uint32_t ListReaders(uint8_t* readerList, uint32_t* readerListLength);
uint32_t Connect(uint32_t* status, uint32_t* cardHandle, const char* readerName,
                 uint32_t readerNameSize);
uint32_t SelectCardApplication(uint32_t* status, uint32_t cardHandle);
uint32_t LogIntoCardApplication(uint32_t* status, uint32_t cardHandle, const uint8_t* pin,
                                uint32_t pinLength);
uint32_t LogoutOfCardApplication(uint32_t* status, uint32_t cardHandle);
uint32_t Disconnect(uint32_t* status, uint32_t cardHandle);
void DisplayPINInput(uint8_t* ucPIN, uint32_t* pinLength);
/* The scenarios' PIN step: prompt, login, report a refused login. Sets
 * *loggedIn to 1 and answers true only when the card took the PIN. */
bool LoginWithPIN(uint32_t* status, uint32_t cardHandle, int32_t* loggedIn);

/* Signature scenario. */
int32_t SignatureScenario(void);
int32_t GetSelectedCertificate(uint32_t cardHandle);
uint32_t ListCertificates(uint32_t cardHandle, int32_t* indexList, uint32_t* count);
uint32_t SignData(uint32_t* status, uint32_t cardHandle, const uint8_t* data, uint32_t dataLength,
                  uint8_t keyReference, uint8_t* signature, uint32_t* signatureLength);

/* Presence probes shared by the certificate and object lists: whether the
 * card has the object (a size query), and the hand-back of what was found. */
bool ProbeDataObject(uint32_t cardHandle, const char* oid, bool pinProtectedCounts);
uint32_t ReportFound(const int32_t* found, uint32_t foundCount, int32_t* indexList,
                     uint32_t* count);

/* Objects read scenario. */
int32_t ObjectsReadScenario(void);
int32_t GetSelectedObject(uint32_t cardHandle);
uint32_t ListObjects(uint32_t cardHandle, int32_t* indexList, uint32_t* count);
uint32_t ReadObject(uint32_t* status, uint32_t cardHandle, int32_t index, uint8_t* data,
                    uint32_t* dataLength);

#endif /* CALVEX_H */
