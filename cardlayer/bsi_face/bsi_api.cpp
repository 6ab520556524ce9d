// libovbsi21: the GSC-IS 2.1 Basic Services Interface over the card layer.
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>

#include "containers.h"
#include "core/tlv.h"
#include "ovbsi21.h"
#include "readers/face.h"
#include "readers/registry.h"
#include "status_map.h"

namespace cardmw::bsi {
namespace {

struct BsiSession : Session {
    bool inTransaction = false;
    std::string lastError;  // for gscBsiUtilGetExtendedErrorText
    KeptResult<Operation> kept;
};

// The last failure that no connection owns: a connect, a reader list, an
// unknown handle.
std::string& lastErrorWithoutHandle() {
    static std::string text;
    return text;
}

// Records the failure where gscBsiUtilGetExtendedErrorText finds it.
std::uint32_t fail(BsiSession* s, Operation op, std::uint32_t status, const std::string& what) {
    std::string text = failureText(op, what);
    if (s != nullptr && s->trace)
        s->trace->note(text);
    (s != nullptr ? s->lastError : lastErrorWithoutHandle()) = std::move(text);
    return status;
}

std::uint32_t failCard(BsiSession& s, Operation op, const std::string& command, const Response& r) {
    return fail(&s, op, statusFor(op, r), command + outcomeText(r));
}

std::uint32_t unknownHandle(Operation op, std::uint32_t handle) {
    return fail(nullptr, op, BSI_BAD_HANDLE,
                "no connection has the handle " + std::to_string(handle));
}

Face<BsiSession, Operation>& face() {
    static Face<BsiSession, Operation> instance(BSI_UNKNOWN_ERROR, unknownHandle);
    return instance;
}

// What a failure of the readers themselves says: the settings' fault when
// there is one, else the reader status.
std::string readerFailureText(ReaderStatus status) {
    const std::string& configuration = ReaderRegistry::instance().configurationError();
    return configuration.empty() ? readerStatusText(status) : configuration;
}

// Bytes out into a caller's buffer, or the length when there is none.
std::uint32_t copyOut(ByteView bytes, void* out, std::uint32_t* length) {
    const std::uint32_t capacity = *length;
    *length = static_cast<std::uint32_t>(bytes.size());
    if (out == nullptr)
        return BSI_OK;
    if (capacity < bytes.size())
        return BSI_INSUFFICIENT_BUFFER;
    if (!bytes.empty())
        std::memcpy(out, bytes.data(), bytes.size());
    return BSI_OK;
}

// The same, with a buffer too small recorded as the call's failure.
std::uint32_t answer(BsiSession* s, Operation op, ByteView bytes, void* out,
                     std::uint32_t* length) {
    const std::uint32_t status = copyOut(bytes, out, length);
    if (status != BSI_OK)
        fail(s, op, status, "the buffer is too small");
    return status;
}

// Answers a computed result, and keeps it for the repeated call when the
// caller asked for the length only or its buffer was too small.
std::uint32_t deliver(BsiSession& s, Operation op, ByteView request, SecretBytes result, char* out,
                      std::uint32_t* length) {
    const std::uint32_t status = answer(&s, op, result.view(), out, length);
    if (status != BSI_OK || out == nullptr)
        s.kept.keep(op, request, std::move(result));
    return status;
}

// Hexadecimal text with its NUL, as the BSI returns data.
SecretBytes hexText(ByteView bytes) {
    const std::string text = toHex(bytes);
    SecretBytes out;
    out.bytes().assign(text.begin(), text.end());
    out.bytes().push_back(0);
    return out;
}

// The opening steps of every container call: the connection, the AID, the
// arguments the call cannot do without (missing names the first one absent,
// or is null), and the container of the kind the call works on.
template <typename Body>
std::uint32_t containerCall(std::uint32_t hCard, Operation op, ContainerKind kind, const char* aid,
                            std::uint32_t aidLength, const char* missing, Body body) {
    return face().call(hCard, op, [&](BsiSession& s) -> std::uint32_t {
        const auto id = aidBytes(aid, aidLength);
        if (!id)
            return fail(&s, op, aid == nullptr ? BSI_BAD_PARAM : BSI_BAD_AID,
                        "the AID is not hexadecimal text of whole bytes");
        if (missing != nullptr)
            return fail(&s, op, BSI_BAD_PARAM, missing);
        const auto container = findContainer(kind, *id);
        if (!container)
            return fail(&s, op, BSI_BAD_AID, toHex(*id) + " " + notAContainerText(kind));
        return body(s, *container);
    });
}

// The PIV card application must be selected before container commands;
// a pass-through or a synchronisation notice may have changed it.
std::uint32_t selectPiv(BsiSession& s, Operation op) {
    const Response r = s.client->ensurePivSelected();
    if (r.ok())
        return BSI_OK;
    return fail(&s, op, selectStatusFor(op, r),
                "SELECT of the PIV card application" + outcomeText(r));
}

// A container call that works on the data items of its container: the
// BER-TLV items inside the object's template, as body(session, container,
// items) reads them.
template <typename Body>
std::uint32_t itemsCall(std::uint32_t hCard, Operation op, ContainerKind kind, const char* aid,
                        std::uint32_t aidLength, const char* missing, Body body) {
    return containerCall(
        hCard, op, kind, aid, aidLength, missing,
        [&](BsiSession& s, const Container& c) -> std::uint32_t {
            if (const std::uint32_t status = selectPiv(s, op); status != BSI_OK)
                return status;
            const Response object = s.client->getData(c.object->tag);
            char command[48];
            std::snprintf(command, sizeof command, "GET DATA %X (container %04X)", c.object->tag,
                          c.object->containerId);
            if (!object.ok())
                return failCard(s, op, command, object);
            const auto outer = tlv::readItem(object.data);
            const auto items = outer ? tlv::readItems(outer->value) : std::nullopt;
            if (!items)
                return fail(&s, op, statusFor(Fault::MalformedAnswer),
                            std::string(command) + " answered an object that is not BER-TLV");
            return body(s, c, *items);
        });
}

// Synchronisation notices: the application talks to the card directly, so
// nothing the layer assumed of it holds any more.
std::uint32_t notifySynchronization(std::uint32_t hCard) {
    return face().call(hCard, Operation::Synchronization, [](BsiSession& s) -> std::uint32_t {
        s.client->forgetCardState();
        return BSI_OK;
    });
}

void setRules(AccessRule* rules, std::size_t count, std::uint32_t type) {
    for (std::size_t i = 0; i < count; ++i) {
        std::memset(&rules[i], 0, sizeof rules[i]);
        rules[i].ruleType = type;
    }
}

constexpr std::uint32_t pinAccessMethod = BSI_ACR_PIN;

}  // namespace
}  // namespace cardmw::bsi

using namespace cardmw;
using namespace cardmw::bsi;

extern "C" {

uint32_t gscBsiUtilGetVersion(char* version, uint32_t* versionLength) {
    if (versionLength == nullptr)
        return BSI_BAD_PARAM;
    static constexpr char text[] = CARDMW_VERSION_TEXT;  // with its NUL
    return copyOut(ByteView(reinterpret_cast<const std::uint8_t*>(text), sizeof text), version,
                   versionLength);
}

uint32_t gscBsiUtilGetReaderList(char* readerList, uint32_t* readerListLength) {
    constexpr Operation op = Operation::ReaderList;
    return face().call([&]() -> std::uint32_t {
        if (readerListLength == nullptr)
            return fail(nullptr, op, BSI_BAD_PARAM, "no length");
        std::vector<std::string> names;
        const ReaderStatus status = ReaderRegistry::instance().listReaders(names);
        if (status != ReaderStatus::Ok)
            return fail(nullptr, op, statusFor(op, status), readerFailureText(status));
        return answer(nullptr, op, readerListBytes(names), readerList, readerListLength);
    });
}

uint32_t gscBsiUtilConnect(const char* readerName, uint32_t readerNameLength, uint32_t* hCard) {
    constexpr Operation op = Operation::Connect;
    return face().call([&]() -> std::uint32_t {
        if (readerName == nullptr || hCard == nullptr || readerNameLength == 0)
            return fail(nullptr, op, BSI_BAD_PARAM, "no reader name or no handle");
        const std::string name(readerName, strnlen(readerName, readerNameLength));
        const ReaderStatus status = face().open(name, ShareMode::Shared, *hCard);
        if (status != ReaderStatus::Ok)
            return fail(nullptr, op, statusFor(op, status),
                        "reader \"" + name + "\": " + readerFailureText(status));
        return BSI_OK;
    });
}

uint32_t gscBsiUtilDisconnect(uint32_t hCard) {
    constexpr Operation op = Operation::Disconnect;
    return face().close(hCard, op, [&](ReaderStatus status) -> std::uint32_t {
        if (status != ReaderStatus::Ok)
            return fail(nullptr, op, statusFor(op, status), readerStatusText(status));
        return BSI_OK;
    });
}

uint32_t gscBsiUtilGetExtendedErrorText(uint32_t hCard, char* errorText) {
    return face().call([&]() -> std::uint32_t {
        if (errorText == nullptr)
            return BSI_BAD_PARAM;
        BsiSession* s = face().find(hCard);
        const std::string& text = s != nullptr ? s->lastError : lastErrorWithoutHandle();
        if (text.empty())
            return BSI_NO_TEXT_AVAILABLE;
        const std::size_t size = std::min<std::size_t>(text.size(), BSI_ERROR_TEXT_SIZE - 1);
        std::memcpy(errorText, text.data(), size);
        errorText[size] = '\0';
        return BSI_OK;
    });
}

uint32_t gscBsiUtilAcquireContext(uint32_t hCard, const char* aid, uint32_t aidLength,
                                  const PinAuthenticator* authenticators,
                                  uint32_t authenticatorCount) {
    constexpr Operation op = Operation::AcquireContext;
    return containerCall(
        hCard, op, ContainerKind::Pin, aid, aidLength, nullptr,
        [&](BsiSession& s, const Container&) -> std::uint32_t {
            const PinAuthenticator* pinAuthenticator = nullptr;
            for (std::uint32_t i = 0; authenticators != nullptr && i < authenticatorCount; ++i)
                if (authenticators[i].accessMethod == pinAccessMethod) {
                    pinAuthenticator = &authenticators[i];
                    break;
                }
            if (pinAuthenticator == nullptr)
                return fail(&s, op, BSI_BAD_PARAM, "no PIN authenticator");
            const std::size_t digits =
                strnlen(pinAuthenticator->authValue,
                        std::min<std::size_t>(pinAuthenticator->authValueLength,
                                              sizeof pinAuthenticator->authValue));
            auto decoded = fromHex(std::string_view(pinAuthenticator->authValue, digits));
            if (!decoded)
                return fail(&s, op, BSI_BAD_PARAM,
                            "the PIN is not hexadecimal text of whole bytes");
            const auto pin = PivPin::from(*decoded);
            wipe(decoded->data(), decoded->size());
            // Refused here, before the SELECT, so that it costs no try.
            if (!pin)
                return fail(&s, op, statusFor(Fault::PinLength),
                            "a PIN has 1 to 8 bytes; nothing was sent to the card");
            if (const std::uint32_t status = selectPiv(s, op); status != BSI_OK)
                return status;
            const Response r = s.client->verifyPin(*pin);
            if (!r.ok())
                return failCard(s, op, "VERIFY", r);
            return BSI_OK;
        });
}

uint32_t gscBsiUtilReleaseContext(uint32_t hCard, const char* aid, uint32_t aidLength) {
    constexpr Operation op = Operation::ReleaseContext;
    return containerCall(hCard, op, ContainerKind::Pin, aid, aidLength, nullptr,
                         [&](BsiSession& s, const Container&) -> std::uint32_t {
                             if (const std::uint32_t status = selectPiv(s, op); status != BSI_OK)
                                 return status;
                             const Response r = s.client->resetSecurityStatus();
                             if (!r.ok())
                                 return failCard(s, op, "VERIFY (reset)", r);
                             return BSI_OK;
                         });
}

uint32_t gscBsiGcGetContainerProperties(uint32_t hCard, const char* aid, uint32_t aidLength,
                                        ContainerRules* rules, uint32_t* containerSize,
                                        char* containerVersion) {
    constexpr Operation op = Operation::ContainerProperties;
    return containerCall(
        hCard, op, ContainerKind::Generic, aid, aidLength,
        rules == nullptr ? "no rules record" : nullptr,
        [&](BsiSession& s, const Container& c) -> std::uint32_t {
            if (containerSize != nullptr) {
                if (const std::uint32_t status = selectPiv(s, op); status != BSI_OK)
                    return status;
                // Only the size is wanted: the first part of the answer gives it.
                const ObjectSize size = s.client->probeData(c.object->tag);
                if (statusFor(op, size.answer) != BSI_OK)
                    return failCard(s, op, "GET DATA", size.answer);
                if (size.answer.ok() && !size.header)
                    return fail(&s, op, statusFor(Fault::MalformedAnswer),
                                "GET DATA answered an object that is not BER-TLV");
                *containerSize =
                    size.answer.ok()
                        ? static_cast<std::uint32_t>(size.header->size + size.header->length)
                        : 0;
            }
            if (containerVersion != nullptr) {
                containerVersion[0] = 1;  // major, minor
                containerVersion[1] = 0;
            }
            setRules(rules->rules, 5, BSI_ACR_NEVER);
            const std::uint32_t read = c.object->pinProtected ? BSI_ACR_PIN : BSI_ACR_ALWAYS;
            rules->rules[2].ruleType = read;
            rules->rules[3].ruleType = read;
            return BSI_OK;
        });
}

uint32_t gscBsiGcReadTagList(uint32_t hCard, const char* aid, uint32_t aidLength, uint8_t* tags,
                             uint32_t* tagCount) {
    constexpr Operation op = Operation::ReadTagList;
    return itemsCall(
        hCard, op, ContainerKind::Generic, aid, aidLength,
        tagCount == nullptr ? "no tag count" : nullptr,
        [&](BsiSession& s, const Container&, const std::vector<tlv::Item>& items) -> std::uint32_t {
            Bytes list;
            for (const auto& item : items)
                if (item.tag <= 0xFF)
                    list.push_back(static_cast<std::uint8_t>(item.tag));
            return answer(&s, op, ByteView(list), tags, tagCount);
        });
}

uint32_t gscBsiGcReadValue(uint32_t hCard, const char* aid, uint32_t aidLength, uint8_t tag,
                           uint8_t* value, uint32_t* valueLength) {
    constexpr Operation op = Operation::ReadValue;
    return itemsCall(hCard, op, ContainerKind::Generic, aid, aidLength,
                     valueLength == nullptr ? "no value length" : nullptr,
                     [&](BsiSession& s, const Container& c,
                         const std::vector<tlv::Item>& items) -> std::uint32_t {
                         for (const auto& item : items)
                             if (item.tag == tag)
                                 return answer(&s, op, item.value, value, valueLength);
                         char text[64];
                         std::snprintf(text, sizeof text,
                                       "container %04X has no data item with tag %02X",
                                       c.object->containerId, tag);
                         return fail(&s, op, BSI_BAD_TAG, text);
                     });
}

uint32_t gscBsiGetCryptoProperties(uint32_t hCard, const char* aid, uint32_t aidLength,
                                   CryptoRules* rules, uint32_t* keyLength) {
    constexpr Operation op = Operation::CryptoProperties;
    // The key length comes from the key's certificate on the card.
    return itemsCall(
        hCard, op, ContainerKind::Pki, aid, aidLength,
        rules == nullptr || keyLength == nullptr ? "no rules record or no key length" : nullptr,
        [&](BsiSession& s, const Container& c,
            const std::vector<tlv::Item>& items) -> std::uint32_t {
            int size = 0;
            for (const auto& item : items) {
                if (item.tag != 0x70)
                    continue;
                const unsigned char* p = item.value.data();
                X509* cert = d2i_X509(nullptr, &p, static_cast<long>(item.value.size()));
                if (cert != nullptr) {
                    size = EVP_PKEY_get_size(X509_get0_pubkey(cert));
                    X509_free(cert);
                }
            }
            if (size <= 0)
                return fail(&s, op, statusFor(Fault::MalformedAnswer),
                            "the key's certificate cannot be read");
            setRules(rules->rules, 8, BSI_ACR_NEVER);
            rules->rules[2].ruleType =
                c.key->defaultPolicy == PivKey::PinPolicy::Never ? BSI_ACR_ALWAYS : BSI_ACR_PIN;
            *keyLength = static_cast<std::uint32_t>(size);
            return BSI_OK;
        });
}

uint32_t gscBsiPkiCompute(uint32_t hCard, const char* aid, uint32_t aidLength, uint8_t algorithmId,
                          const char* data, uint32_t dataLength, char* result,
                          uint32_t* resultLength) {
    constexpr Operation op = Operation::PkiCompute;
    return containerCall(
        hCard, op, ContainerKind::Pki, aid, aidLength, nullptr,
        [&](BsiSession& s, const Container& c) -> std::uint32_t {
            if (algorithmId != BSI_RSA_NO_PAD)
                return fail(&s, op, BSI_BAD_ALGO_ID, "only algorithm A3 (raw RSA) is supported");
            auto block = data == nullptr
                             ? std::nullopt
                             : fromHex(std::string_view(data, strnlen(data, dataLength)));
            if (!block || resultLength == nullptr)
                return fail(&s, op, BSI_BAD_PARAM,
                            "the data is not hexadecimal text of whole bytes");
            // The block is one key length long: that names the RSA size.
            std::uint8_t algorithm = 0;
            if (block->size() == 128)
                algorithm = algorithm::rsa1024;
            else if (block->size() == 256)
                algorithm = algorithm::rsa2048;
            else
                return fail(&s, op, BSI_BAD_PARAM,
                            "the data must be one RSA key length long (128 or 256 bytes)");
            Bytes request = c.aid;
            request.insert(request.end(), block->begin(), block->end());
            if (auto kept = s.kept.take(op, request))
                return deliver(s, op, request, std::move(*kept), result, resultLength);
            if (const std::uint32_t status = selectPiv(s, op); status != BSI_OK)
                return status;
            Bytes inner{0x82, 0x00};
            tlv::append(inner, 0x81, *block);
            const Response r = s.client->generalAuthenticate(algorithm, c.key->keyReference,
                                                             tlv::encode(0x7C, inner));
            char command[48];
            std::snprintf(command, sizeof command, "GENERAL AUTHENTICATE key %02X",
                          c.key->keyReference);
            if (!r.ok())
                return failCard(s, op, command, r);
            auto outer = tlv::readItem(r.data);
            auto signature =
                outer && outer->tag == 0x7C ? tlv::find(outer->value, 0x82) : std::nullopt;
            if (!signature)
                return fail(&s, op, statusFor(Fault::MalformedAnswer),
                            std::string(command) + " answered no response template");
            return deliver(s, op, request, hexText(signature->value), result, resultLength);
        });
}

uint32_t gscBsiUtilBeginTransaction(uint32_t hCard, uint32_t blockingFlag) {
    constexpr Operation op = Operation::BeginTransaction;
    return face().call(hCard, op, [&](BsiSession& s) -> std::uint32_t {
        const ReaderStatus status = s.client->channel().beginTransaction(blockingFlag != 0);
        if (status != ReaderStatus::Ok)
            return fail(&s, op, statusFor(op, status), s.client->channel().failureText(status));
        s.inTransaction = true;
        return BSI_OK;
    });
}

uint32_t gscBsiUtilEndTransaction(uint32_t hCard) {
    constexpr Operation op = Operation::EndTransaction;
    return face().call(hCard, op, [&](BsiSession& s) -> std::uint32_t {
        if (!s.inTransaction)
            return fail(&s, op, BSI_NOT_TRANSACTED, "no transaction was begun on this connection");
        const ReaderStatus status = s.client->channel().endTransaction();
        s.inTransaction = false;
        if (status != ReaderStatus::Ok)
            return fail(&s, op, statusFor(op, status), s.client->channel().failureText(status));
        return BSI_OK;
    });
}

uint32_t gscBsiUtilPassthru(uint32_t hCard, const char* commandApdu, uint32_t commandApduLength,
                            char* responseApdu, uint32_t* responseApduLength) {
    constexpr Operation op = Operation::Passthru;
    return face().call(hCard, op, [&](BsiSession& s) -> std::uint32_t {
        auto apdu =
            commandApdu == nullptr
                ? std::nullopt
                : fromHex(std::string_view(commandApdu, strnlen(commandApdu, commandApduLength)));
        if (!apdu || apdu->size() < 4 || responseApduLength == nullptr)
            return fail(&s, op, BSI_BAD_PARAM,
                        "the command is not hexadecimal text of a whole APDU (4 bytes or more)");
        SecretBytes command(*apdu);
        wipe(apdu->data(), apdu->size());
        if (auto kept = s.kept.take(op, command.view()))
            return deliver(s, op, command.view(), std::move(*kept), responseApdu,
                           responseApduLength);
        Bytes response;
        const ReaderStatus reader = s.client->passthrough(command.view(), response);
        if (reader != ReaderStatus::Ok)
            return fail(&s, op, statusFor(op, reader), s.client->channel().failureText(reader));
        return deliver(s, op, command.view(), hexText(response), responseApdu, responseApduLength);
    });
}

uint32_t gscXsiNotifySynchronizationStart(uint32_t hCard) {
    return notifySynchronization(hCard);
}

uint32_t gscXsiNotifySynchronizationEnd(uint32_t hCard) {
    return notifySynchronization(hCard);
}

}  // extern "C"
