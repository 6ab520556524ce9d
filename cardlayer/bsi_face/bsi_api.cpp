// libovbsi21: the GSC-IS 2.1 Basic Services Interface over the card layer.
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "containers.h"
#include "core/handle_table.h"
#include "core/tlv.h"
#include "ovbsi21.h"
#include "readers/registry.h"
#include "readers/session.h"
#include "status_map.h"

namespace cardmw::bsi {
namespace {

struct BsiSession : Session {
    bool inTransaction = false;
};

struct Face {
    std::mutex mutex;
    HandleTable<BsiSession> sessions;
    std::string lastErrorWithoutHandle;
};

Face& face() {
    static Face instance;
    return instance;
}

// No exception may cross the C boundary.
template <typename Body>
std::uint32_t guarded(Body body) {
    try {
        std::lock_guard lock(face().mutex);
        return body();
    } catch (...) {
        return BSI_UNKNOWN_ERROR;
    }
}

// Records the failure where gscBsiUtilGetExtendedErrorText finds it.
std::uint32_t fail(BsiSession* s, std::uint32_t status, std::string text) {
    if (s != nullptr && s->trace)
        s->trace->note(text);
    (s != nullptr ? s->lastError : face().lastErrorWithoutHandle) = std::move(text);
    return status;
}

std::uint32_t failCard(BsiSession& s, Operation op, const std::string& command, const Response& r) {
    return fail(&s, statusFor(op, r), failureText(op, command, r));
}

BsiSession* sessionFor(std::uint32_t handle, Operation op) {
    BsiSession* s = face().sessions.find(handle);
    if (s == nullptr) {
        char text[96];
        std::snprintf(text, sizeof text, "%s: no connection has the handle %u", functionName(op),
                      handle);
        fail(nullptr, BSI_BAD_HANDLE, text);
    }
    return s;
}

// Bytes out into a caller's buffer, or the length when there is none.
template <typename T>
std::uint32_t answer(ByteView bytes, T* out, std::uint32_t* length) {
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

// Hexadecimal text with its NUL, as the BSI returns data.
Bytes hexText(ByteView bytes) {
    const std::string text = toHex(bytes);
    Bytes out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

// Parses the AID argument; records the fault.
std::optional<Bytes> parseAid(BsiSession& s, Operation op, const char* aid,
                              std::uint32_t aidLength) {
    auto bytes = aidBytes(aid, aidLength);
    if (!bytes) {
        fail(&s, aid == nullptr ? BSI_BAD_PARAM : BSI_BAD_AID,
             std::string(functionName(op)) + ": the AID is not hexadecimal text of whole bytes");
    }
    return bytes;
}

// The PIV card application must be selected before container commands;
// a pass-through or a synchronisation notice may have changed it.
bool selectPiv(BsiSession& s, Operation op, std::uint32_t& status) {
    Response r = s.client->ensurePivSelected();
    if (r.ok())
        return true;
    status = failCard(s, op, "SELECT of the PIV card application", r);
    if (r.reader == ReaderStatus::Ok)
        status = BSI_BAD_AID;
    return false;
}

// The BER-TLV items of the object behind a generic container.
std::optional<std::vector<tlv::Item>> containerItems(BsiSession& s, Operation op,
                                                     const PivObject& object, Response& holder,
                                                     std::uint32_t& status) {
    if (!selectPiv(s, op, status))
        return std::nullopt;
    holder = s.client->getData(object.tag);
    char command[48];
    std::snprintf(command, sizeof command, "GET DATA %X (container %04X)", object.tag,
                  object.containerId);
    if (!holder.ok()) {
        status = failCard(s, op, command, holder);
        return std::nullopt;
    }
    auto outer = tlv::readItem(holder.data);
    auto items = outer ? tlv::readItems(outer->value) : std::nullopt;
    if (!items) {
        status = fail(&s, BSI_UNKNOWN_ERROR,
                      std::string(functionName(op)) + ": " + command +
                          " answered an object that is not BER-TLV");
        return std::nullopt;
    }
    return items;
}

void setRules(AccessRule* rules, std::size_t count, std::uint32_t type) {
    for (std::size_t i = 0; i < count; ++i) {
        std::memset(&rules[i], 0, sizeof rules[i]);
        rules[i].ruleType = type;
    }
}

constexpr std::uint32_t keptCompute = 1;
constexpr std::uint32_t keptPassthru = 2;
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
    return answer(ByteView(reinterpret_cast<const std::uint8_t*>(text), sizeof text), version,
                  versionLength);
}

uint32_t gscBsiUtilGetReaderList(char* readerList, uint32_t* readerListLength) {
    return guarded([&]() -> std::uint32_t {
        if (readerListLength == nullptr)
            return fail(nullptr, BSI_BAD_PARAM, "gscBsiUtilGetReaderList: no length");
        ReaderRegistry& registry = ReaderRegistry::instance();
        std::vector<std::string> names;
        const ReaderStatus status = registry.listReaders(names);
        if (status != ReaderStatus::Ok) {
            const std::string cause = registry.configurationError().empty()
                                          ? readerStatusText(status)
                                          : registry.configurationError();
            return fail(nullptr, statusFor(Operation::ReaderList, status),
                        "gscBsiUtilGetReaderList: " + cause);
        }
        Bytes list;
        for (const auto& name : names) {
            list.insert(list.end(), name.begin(), name.end());
            list.push_back(0);
        }
        list.push_back(0);
        const std::uint32_t result = answer(ByteView(list), readerList, readerListLength);
        if (result != BSI_OK)
            fail(nullptr, result, "gscBsiUtilGetReaderList: the buffer is too small");
        return result;
    });
}

uint32_t gscBsiUtilConnect(const char* readerName, uint32_t readerNameLength, uint32_t* hCard) {
    return guarded([&]() -> std::uint32_t {
        if (readerName == nullptr || hCard == nullptr || readerNameLength == 0)
            return fail(nullptr, BSI_BAD_PARAM, "gscBsiUtilConnect: no reader name or no handle");
        const std::string name(readerName, strnlen(readerName, readerNameLength));
        std::unique_ptr<Session> session;
        ReaderRegistry& registry = ReaderRegistry::instance();
        const ReaderStatus status = openSession(name, ShareMode::Shared, session);
        if (status != ReaderStatus::Ok) {
            const std::string cause = registry.configurationError().empty()
                                          ? readerStatusText(status)
                                          : registry.configurationError();
            return fail(nullptr, statusFor(Operation::Connect, status),
                        "gscBsiUtilConnect: reader \"" + name + "\": " + cause);
        }
        auto bsiSession = std::make_unique<BsiSession>();
        static_cast<Session&>(*bsiSession) = std::move(*session);
        *hCard = face().sessions.add(std::move(bsiSession));
        return BSI_OK;
    });
}

uint32_t gscBsiUtilDisconnect(uint32_t hCard) {
    return guarded([&]() -> std::uint32_t {
        std::unique_ptr<BsiSession> s = face().sessions.remove(hCard);
        if (!s)
            return sessionFor(hCard, Operation::Disconnect), BSI_BAD_HANDLE;
        const ReaderStatus status = closeSession(*s);
        if (status != ReaderStatus::Ok)
            return fail(nullptr, BSI_CARD_REMOVED,
                        std::string("gscBsiUtilDisconnect: ") + readerStatusText(status));
        return BSI_OK;
    });
}

uint32_t gscBsiUtilGetExtendedErrorText(uint32_t hCard, char* errorText) {
    return guarded([&]() -> std::uint32_t {
        if (errorText == nullptr)
            return BSI_BAD_PARAM;
        BsiSession* s = face().sessions.find(hCard);
        const std::string& text = s != nullptr ? s->lastError : face().lastErrorWithoutHandle;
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
    return guarded([&]() -> std::uint32_t {
        BsiSession* s = sessionFor(hCard, Operation::AcquireContext);
        if (s == nullptr)
            return BSI_BAD_HANDLE;
        s->kept.clear();
        auto id = parseAid(*s, Operation::AcquireContext, aid, aidLength);
        if (!id)
            return aid == nullptr ? BSI_BAD_PARAM : BSI_BAD_AID;
        if (!pinContainer(*id))
            return fail(s, BSI_BAD_AID,
                        "gscBsiUtilAcquireContext: " + toHex(*id) + " holds no PIN of this card");
        const PinAuthenticator* pinAuthenticator = nullptr;
        for (std::uint32_t i = 0; authenticators != nullptr && i < authenticatorCount; ++i)
            if (authenticators[i].accessMethod == pinAccessMethod) {
                pinAuthenticator = &authenticators[i];
                break;
            }
        if (pinAuthenticator == nullptr)
            return fail(s, BSI_BAD_PARAM, "gscBsiUtilAcquireContext: no PIN authenticator");
        const std::size_t digits = strnlen(
            pinAuthenticator->authValue, std::min<std::size_t>(pinAuthenticator->authValueLength,
                                                               sizeof pinAuthenticator->authValue));
        auto decoded = fromHex(std::string_view(pinAuthenticator->authValue, digits));
        if (!decoded)
            return fail(s, BSI_BAD_PARAM,
                        "gscBsiUtilAcquireContext: the PIN is not hexadecimal text of whole bytes");
        SecretBytes pin(*decoded);
        wipe(decoded->data(), decoded->size());
        // A PIN the card cannot hold is refused here, so that it costs no try.
        if (pin.bytes().empty() || pin.bytes().size() > 8)
            return fail(
                s, BSI_BAD_AUTH,
                "gscBsiUtilAcquireContext: a PIN has 1 to 8 bytes; nothing was sent to the card");
        std::uint32_t status = BSI_OK;
        if (!selectPiv(*s, Operation::AcquireContext, status))
            return status;
        Response r = s->client->verifyPin(pin.view());
        if (!r.ok())
            return failCard(*s, Operation::AcquireContext, "VERIFY", r);
        return BSI_OK;
    });
}

uint32_t gscBsiUtilReleaseContext(uint32_t hCard, const char* aid, uint32_t aidLength) {
    return guarded([&]() -> std::uint32_t {
        BsiSession* s = sessionFor(hCard, Operation::ReleaseContext);
        if (s == nullptr)
            return BSI_BAD_HANDLE;
        s->kept.clear();
        auto id = parseAid(*s, Operation::ReleaseContext, aid, aidLength);
        if (!id)
            return aid == nullptr ? BSI_BAD_PARAM : BSI_BAD_AID;
        if (!pinContainer(*id))
            return fail(s, BSI_BAD_AID,
                        "gscBsiUtilReleaseContext: " + toHex(*id) + " holds no PIN of this card");
        std::uint32_t status = BSI_OK;
        if (!selectPiv(*s, Operation::ReleaseContext, status))
            return status;
        Response r = s->client->resetSecurityStatus();
        if (!r.ok())
            return failCard(*s, Operation::ReleaseContext, "VERIFY (reset)", r);
        return BSI_OK;
    });
}

uint32_t gscBsiGcGetContainerProperties(uint32_t hCard, const char* aid, uint32_t aidLength,
                                        ContainerRules* rules, uint32_t* containerSize,
                                        char* containerVersion) {
    return guarded([&]() -> std::uint32_t {
        BsiSession* s = sessionFor(hCard, Operation::ContainerProperties);
        if (s == nullptr)
            return BSI_BAD_HANDLE;
        s->kept.clear();
        auto id = parseAid(*s, Operation::ContainerProperties, aid, aidLength);
        if (!id)
            return aid == nullptr ? BSI_BAD_PARAM : BSI_BAD_AID;
        if (rules == nullptr)
            return fail(s, BSI_BAD_PARAM, "gscBsiGcGetContainerProperties: no rules record");
        const PivObject* object = genericContainer(*id);
        if (object == nullptr)
            return fail(
                s, BSI_BAD_AID,
                "gscBsiGcGetContainerProperties: " + toHex(*id) + " is no generic container");
        if (containerSize != nullptr) {
            std::uint32_t status = BSI_OK;
            if (!selectPiv(*s, Operation::ContainerProperties, status))
                return status;
            // Only the size is wanted: the first part of the answer gives it.
            const ObjectSize size = s->client->probeData(object->tag);
            if (size.answer.ok() && size.header)
                *containerSize =
                    static_cast<std::uint32_t>(size.header->size + size.header->length);
            else if (size.answer.ok())
                return fail(s, BSI_UNKNOWN_ERROR,
                            "gscBsiGcGetContainerProperties: GET DATA answered an object that is "
                            "not BER-TLV");
            else if (size.answer.reader == ReaderStatus::Ok &&
                     size.answer.sw == sw::securityNotSatisfied)
                *containerSize = 0;
            else
                return failCard(*s, Operation::ContainerProperties, "GET DATA", size.answer);
        }
        if (containerVersion != nullptr) {
            containerVersion[0] = 1;  // major, minor
            containerVersion[1] = 0;
        }
        setRules(rules->rules, 5, BSI_ACR_NEVER);
        const std::uint32_t read = object->pinProtected ? BSI_ACR_PIN : BSI_ACR_ALWAYS;
        rules->rules[2].ruleType = read;
        rules->rules[3].ruleType = read;
        return BSI_OK;
    });
}

uint32_t gscBsiGcReadTagList(uint32_t hCard, const char* aid, uint32_t aidLength, uint8_t* tags,
                             uint32_t* tagCount) {
    return guarded([&]() -> std::uint32_t {
        BsiSession* s = sessionFor(hCard, Operation::ReadTagList);
        if (s == nullptr)
            return BSI_BAD_HANDLE;
        s->kept.clear();
        auto id = parseAid(*s, Operation::ReadTagList, aid, aidLength);
        if (!id)
            return aid == nullptr ? BSI_BAD_PARAM : BSI_BAD_AID;
        if (tagCount == nullptr)
            return fail(s, BSI_BAD_PARAM, "gscBsiGcReadTagList: no tag count");
        const PivObject* object = genericContainer(*id);
        if (object == nullptr)
            return fail(s, BSI_BAD_AID,
                        "gscBsiGcReadTagList: " + toHex(*id) + " is no generic container");
        Response holder;
        std::uint32_t status = BSI_OK;
        auto items = containerItems(*s, Operation::ReadTagList, *object, holder, status);
        if (!items)
            return status;
        Bytes list;
        for (const auto& item : *items)
            if (item.tag <= 0xFF)
                list.push_back(static_cast<std::uint8_t>(item.tag));
        status = answer(ByteView(list), tags, tagCount);
        if (status != BSI_OK)
            fail(s, status, "gscBsiGcReadTagList: the buffer is too small");
        return status;
    });
}

uint32_t gscBsiGcReadValue(uint32_t hCard, const char* aid, uint32_t aidLength, uint8_t tag,
                           uint8_t* value, uint32_t* valueLength) {
    return guarded([&]() -> std::uint32_t {
        BsiSession* s = sessionFor(hCard, Operation::ReadValue);
        if (s == nullptr)
            return BSI_BAD_HANDLE;
        s->kept.clear();
        auto id = parseAid(*s, Operation::ReadValue, aid, aidLength);
        if (!id)
            return aid == nullptr ? BSI_BAD_PARAM : BSI_BAD_AID;
        if (valueLength == nullptr)
            return fail(s, BSI_BAD_PARAM, "gscBsiGcReadValue: no value length");
        const PivObject* object = genericContainer(*id);
        if (object == nullptr)
            return fail(s, BSI_BAD_AID,
                        "gscBsiGcReadValue: " + toHex(*id) + " is no generic container");
        Response holder;
        std::uint32_t status = BSI_OK;
        auto items = containerItems(*s, Operation::ReadValue, *object, holder, status);
        if (!items)
            return status;
        for (const auto& item : *items) {
            if (item.tag != tag)
                continue;
            status = answer(item.value, value, valueLength);
            if (status != BSI_OK)
                fail(s, status, "gscBsiGcReadValue: the buffer is too small");
            return status;
        }
        char text[96];
        std::snprintf(text, sizeof text,
                      "gscBsiGcReadValue: container %04X has no data item with tag %02X",
                      object->containerId, tag);
        return fail(s, BSI_BAD_TAG, text);
    });
}

uint32_t gscBsiGetCryptoProperties(uint32_t hCard, const char* aid, uint32_t aidLength,
                                   CryptoRules* rules, uint32_t* keyLength) {
    return guarded([&]() -> std::uint32_t {
        BsiSession* s = sessionFor(hCard, Operation::CryptoProperties);
        if (s == nullptr)
            return BSI_BAD_HANDLE;
        s->kept.clear();
        auto id = parseAid(*s, Operation::CryptoProperties, aid, aidLength);
        if (!id)
            return aid == nullptr ? BSI_BAD_PARAM : BSI_BAD_AID;
        if (rules == nullptr || keyLength == nullptr)
            return fail(s, BSI_BAD_PARAM,
                        "gscBsiGetCryptoProperties: no rules record or no key length");
        const PivKey* key = pkiContainer(*id);
        if (key == nullptr)
            return fail(s, BSI_BAD_AID,
                        "gscBsiGetCryptoProperties: " + toHex(*id) + " is no PKI container");
        // The key length comes from the key's certificate on the card.
        Response holder;
        std::uint32_t status = BSI_OK;
        auto items = containerItems(*s, Operation::CryptoProperties,
                                    *pivObjectByTag(key->certificateTag), holder, status);
        if (!items)
            return status;
        int size = 0;
        for (const auto& item : *items) {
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
            return fail(s, BSI_UNKNOWN_ERROR,
                        "gscBsiGetCryptoProperties: the key's certificate cannot be read");
        setRules(rules->rules, 8, BSI_ACR_NEVER);
        rules->rules[2].ruleType =
            key->defaultPolicy == PivKey::PinPolicy::Never ? BSI_ACR_ALWAYS : BSI_ACR_PIN;
        *keyLength = static_cast<std::uint32_t>(size);
        return BSI_OK;
    });
}

uint32_t gscBsiPkiCompute(uint32_t hCard, const char* aid, uint32_t aidLength, uint8_t algorithmId,
                          const char* data, uint32_t dataLength, char* result,
                          uint32_t* resultLength) {
    return guarded([&]() -> std::uint32_t {
        BsiSession* s = sessionFor(hCard, Operation::PkiCompute);
        if (s == nullptr)
            return BSI_BAD_HANDLE;
        auto id = parseAid(*s, Operation::PkiCompute, aid, aidLength);
        if (!id) {
            s->kept.clear();
            return aid == nullptr ? BSI_BAD_PARAM : BSI_BAD_AID;
        }
        const PivKey* key = pkiContainer(*id);
        if (key == nullptr) {
            s->kept.clear();
            return fail(s, BSI_BAD_AID, "gscBsiPkiCompute: " + toHex(*id) + " is no PKI container");
        }
        if (algorithmId != BSI_RSA_NO_PAD) {
            s->kept.clear();
            return fail(s, BSI_BAD_ALGO_ID,
                        "gscBsiPkiCompute: only algorithm A3 (raw RSA) is supported");
        }
        auto block = data == nullptr ? std::nullopt
                                     : fromHex(std::string_view(data, strnlen(data, dataLength)));
        if (!block || resultLength == nullptr) {
            s->kept.clear();
            return fail(s, BSI_BAD_PARAM,
                        "gscBsiPkiCompute: the data is not hexadecimal text of whole bytes");
        }
        // The block is one key length long: that names the RSA size.
        std::uint8_t algorithm = 0;
        if (block->size() == 128)
            algorithm = algorithm::rsa1024;
        else if (block->size() == 256)
            algorithm = algorithm::rsa2048;
        else {
            s->kept.clear();
            return fail(
                s, BSI_BAD_PARAM,
                "gscBsiPkiCompute: the data must be one RSA key length long (128 or 256 bytes)");
        }
        Bytes request = *id;
        request.insert(request.end(), block->begin(), block->end());
        if (s->kept.matches(keptCompute, request)) {
            const std::uint32_t status = answer(ByteView(s->kept.result), result, resultLength);
            if (status == BSI_OK && result != nullptr)
                s->kept.clear();
            return status;
        }
        s->kept.clear();
        std::uint32_t status = BSI_OK;
        if (!selectPiv(*s, Operation::PkiCompute, status))
            return status;
        Bytes inner{0x82, 0x00};
        tlv::append(inner, 0x81, *block);
        Response r =
            s->client->generalAuthenticate(algorithm, key->keyReference, tlv::encode(0x7C, inner));
        char command[48];
        std::snprintf(command, sizeof command, "GENERAL AUTHENTICATE key %02X", key->keyReference);
        if (!r.ok())
            return failCard(*s, Operation::PkiCompute, command, r);
        auto outer = tlv::readItem(r.data);
        auto signature = outer && outer->tag == 0x7C ? tlv::find(outer->value, 0x82) : std::nullopt;
        if (!signature)
            return fail(
                s, BSI_UNKNOWN_ERROR,
                std::string("gscBsiPkiCompute: ") + command + " answered no response template");
        Bytes text = hexText(signature->value);
        status = answer(ByteView(text), result, resultLength);
        if (status == BSI_INSUFFICIENT_BUFFER)
            fail(s, status, "gscBsiPkiCompute: the buffer is too small");
        if (status != BSI_OK || result == nullptr)
            s->kept.keep(keptCompute, request, std::move(text));
        return status;
    });
}

uint32_t gscBsiUtilBeginTransaction(uint32_t hCard, uint32_t blockingFlag) {
    return guarded([&]() -> std::uint32_t {
        BsiSession* s = sessionFor(hCard, Operation::BeginTransaction);
        if (s == nullptr)
            return BSI_BAD_HANDLE;
        const ReaderStatus status = s->client->channel().beginTransaction(blockingFlag != 0);
        if (status != ReaderStatus::Ok)
            return fail(s, statusFor(Operation::BeginTransaction, status),
                        std::string("gscBsiUtilBeginTransaction: ") + readerStatusText(status));
        s->inTransaction = true;
        return BSI_OK;
    });
}

uint32_t gscBsiUtilEndTransaction(uint32_t hCard) {
    return guarded([&]() -> std::uint32_t {
        BsiSession* s = sessionFor(hCard, Operation::EndTransaction);
        if (s == nullptr)
            return BSI_BAD_HANDLE;
        if (!s->inTransaction)
            return fail(s, BSI_NOT_TRANSACTED,
                        "gscBsiUtilEndTransaction: no transaction was begun on this connection");
        const ReaderStatus status = s->client->channel().endTransaction();
        s->inTransaction = false;
        if (status != ReaderStatus::Ok)
            return fail(s, statusFor(Operation::EndTransaction, status),
                        std::string("gscBsiUtilEndTransaction: ") + readerStatusText(status));
        return BSI_OK;
    });
}

uint32_t gscBsiUtilPassthru(uint32_t hCard, const char* commandApdu, uint32_t commandApduLength,
                            char* responseApdu, uint32_t* responseApduLength) {
    return guarded([&]() -> std::uint32_t {
        BsiSession* s = sessionFor(hCard, Operation::Passthru);
        if (s == nullptr)
            return BSI_BAD_HANDLE;
        auto apdu =
            commandApdu == nullptr
                ? std::nullopt
                : fromHex(std::string_view(commandApdu, strnlen(commandApdu, commandApduLength)));
        if (!apdu || apdu->size() < 4 || responseApduLength == nullptr) {
            s->kept.clear();
            return fail(s, BSI_BAD_PARAM,
                        "gscBsiUtilPassthru: the command is not hexadecimal text of a whole APDU "
                        "(4 bytes or more)");
        }
        SecretBytes command(*apdu);
        wipe(apdu->data(), apdu->size());
        if (s->kept.matches(keptPassthru, command.view())) {
            const std::uint32_t status =
                answer(ByteView(s->kept.result), responseApdu, responseApduLength);
            if (status == BSI_OK && responseApdu != nullptr)
                s->kept.clear();
            return status;
        }
        s->kept.clear();
        Bytes response;
        const ReaderStatus reader = s->client->passthrough(command.view(), response);
        if (reader != ReaderStatus::Ok)
            return fail(s, statusFor(Operation::Passthru, reader),
                        std::string("gscBsiUtilPassthru: ") + readerStatusText(reader));
        Bytes text = hexText(response);
        const std::uint32_t status = answer(ByteView(text), responseApdu, responseApduLength);
        if (status == BSI_INSUFFICIENT_BUFFER)
            fail(s, status, "gscBsiUtilPassthru: the buffer is too small");
        if (status != BSI_OK || responseApdu == nullptr)
            s->kept.keep(keptPassthru, command.view(), std::move(text));
        return status;
    });
}

uint32_t gscXsiNotifySynchronizationStart(uint32_t hCard) {
    return guarded([&]() -> std::uint32_t {
        BsiSession* s = sessionFor(hCard, Operation::Synchronization);
        if (s == nullptr)
            return BSI_BAD_HANDLE;
        s->kept.clear();
        s->client->forgetCardState();
        return BSI_OK;
    });
}

uint32_t gscXsiNotifySynchronizationEnd(uint32_t hCard) {
    return guarded([&]() -> std::uint32_t {
        BsiSession* s = sessionFor(hCard, Operation::Synchronization);
        if (s == nullptr)
            return BSI_BAD_HANDLE;
        s->kept.clear();
        s->client->forgetCardState();
        return BSI_OK;
    });
}

}  // extern "C"
