#include "piv/piv_decoder.h"

#include <iterator>

#include "core/apdu.h"
#include "core/tlv.h"
#include "piv/data_model.h"
#include "piv/decoder_parts.h"
#include "piv/piv_explainer.h"
#include "piv/piv_objects.h"

namespace cardmw::piv_decode {

using namespace parts;

namespace {

constexpr std::uint32_t tagListTag = 0x5C;
constexpr std::uint32_t applicationPropertiesTag = 0x61;
constexpr std::uint32_t publicKeyTag = 0x7F49;

// Templates that open a PIV answer, by their tag.
struct Template {
    std::uint32_t tag;
    std::string_view name;
};
constexpr Template templates[] = {
    {objectTemplateTag, "object"},
    {discoveryTag, "Discovery Object"},
    {applicationPropertiesTag, "application property template"},
    {authentication::templateTag, "dynamic authentication template"},
    {publicKeyTag, "public key template"},
};
constexpr std::uint8_t certInfoCompressed = 0x01;

std::size_t headerSize(const tlv::Item& item) {
    return item.whole.size() - item.value.size();
}

std::string objectName(std::uint32_t tag) {
    const PivObject* object = pivObjectByTag(tag);
    return object != nullptr ? std::string(object->name) : tagName(tag);
}

std::uint32_t number(ByteView bytes) {
    std::uint32_t n = 0;
    for (std::uint8_t b : bytes) n = n << 8 | b;
    return n;
}

// A CHUID's expiration date, eight digits YYYYMMDD, as 2030-01-01.
std::string isoDate(ByteView value) {
    const std::string text = textOrHex(value);
    if (value.size() != 8 || text.find_first_not_of("0123456789") != std::string::npos)
        return text;
    return text.substr(0, 4) + "-" + text.substr(4, 2) + "-" + text.substr(6, 2);
}

// F0 of the Card Capability Container: the GSC-IS registered identifier,
// the manufacturer, the card type and the card's own number.
std::string cardIdentifier(ByteView v) {
    if (v.size() < 7)
        return toHex(v, " ");
    static constexpr const char* types[] = {"unknown", "file system card", "Java Card",
                                            "Multos card", "other"};
    const char* type = v[6] < std::size(types) ? types[v[6]] : "other";
    return "registered ID " + toHex(v.first(5), " ") + ", manufacturer " + toHex(v.subspan(5, 1)) +
           ", card type " + toHex(v.subspan(6, 1)) + " (" + type + "), card ID " +
           toHex(v.subspan(7), " ");
}

// An item whose contents this decoder has no words for: its tree.
Field treeOf(const tlv::Item& item, std::string name, std::size_t at) {
    Field field{std::move(name), {}, at, item.whole.size(), {}, {}};
    if ((item.whole[0] & 0x20) != 0)
        readTree(item.value, at + headerSize(item), field.parts);
    else
        field.value = item.value.empty() ? "empty" : toHex(item.value, " ");
    return field;
}

}  // namespace

Field parts::element(std::uint32_t objectTag, const tlv::Item& item, std::size_t at,
                     bool compressed) {
    const DataElement* model = dataElementOf(objectTag, item.tag);
    if (model == nullptr)
        return treeOf(item, tagName(item.tag), at);
    const std::string name(model->name);
    const ByteView v = item.value;
    Field field = leaf(name, {}, at, item.whole.size());
    switch (item.tag) {
        case 0x30:
            field = fascn(v, at, item.whole.size());
            break;
        case 0x34:
        case 0x36:
            field.value = v.size() == 16 ? uuidText(v) : toHex(v, " ");
            if (v.size() != 16)
                field.fault = "a UUID has 16 bytes, this one " + sizeText(v.size());
            break;
        case 0x35:
            field.value = isoDate(v);
            break;
        case 0x3E:
            field.value = v.empty() ? "absent (empty)" : "present, " + sizeText(v.size());
            break;
        case 0x70:
            if (compressed)
                field.value = "gzip-compressed certificate, " + sizeText(v.size()) +
                              " (shown as it is, not decompressed)";
            else
                field = certificate(v, at, item.whole.size());
            break;
        case 0x71:
            field.value = v.size() != 1                ? toHex(v, " ")
                          : v[0] == 0                  ? "X.509 certificate, not compressed"
                          : v[0] == certInfoCompressed ? "X.509 certificate, gzip-compressed"
                                                       : "CertInfo " + toHex(v);
            break;
        case 0xBC:
            field = cbeff(v, at, item.whole.size());
            break;
        case 0xBA:
            field = dataGroupMapping(v, at, item.whole.size());
            break;
        case 0xBB:
            field.value = v.empty() ? "absent (empty)" : "present, " + sizeText(v.size());
            break;
        case 0x4F: {
            const std::string app = applicationName(v);
            field.value = toHex(v, " ") + (app.empty() ? "" : " (" + app + ")");
            break;
        }
        case 0x5F2F:
            field.value = pinPolicyText(v);
            break;
        case 0xC1:
        case 0xC2:
        case 0xEE:
            field.value = v.size() <= 4 ? std::to_string(number(v)) : toHex(v, " ");
            break;
        case 0xF0:
            field.value = cardIdentifier(v);
            break;
        case 0xF1:
        case 0xF2:
        case 0xF4:
        case 0xF5:
        case 0xF6:
        case 0xFE:
        case 0xFA:
        case 0xFB:
        case 0xFC:
        case 0xFD:
        case 0xF7:
            field.value = v.empty() ? "empty" : toHex(v, " ");
            if (item.tag == 0xF5 && v.size() == 1 && v[0] == 0x10)
                field.value += " (PIV)";
            break;
        default:  // text: the printed information, URLs, DUNS
            field.value = v.empty() ? "empty" : textOrHex(v);
            break;
    }
    field.name = name;
    field.offset = at;
    field.length = item.whole.size();
    if (v.size() > model->maxLength && field.fault.empty())
        field.fault = sizeText(v.size()) + "; the data model allows at most " +
                      std::to_string(model->maxLength);
    return field;
}

namespace {

// The elements an object's template holds, one field each, and the bytes
// that do not make an element at the end.
void elements(std::uint32_t objectTag, ByteView contents, std::size_t base,
              std::vector<Field>& out) {
    bool compressed = false;
    if (const auto info = tlv::find(contents, 0x71); info && dataElementOf(objectTag, 0x71))
        compressed = info->value.size() == 1 && (info->value[0] & certInfoCompressed) != 0;
    const Items items = itemsOf(contents, base);
    for (const auto& [item, at] : items.items)
        out.push_back(element(objectTag, item, at, compressed));
    if (items.rest.empty())
        return;
    readTree(items.rest, items.restAt, out);
    const auto header = tlv::readHeader(items.rest);
    if (const DataElement* e = header ? dataElementOf(objectTag, header->tag) : nullptr)
        out.back().name = std::string(e->name);
}

Field object(std::uint32_t tag, ByteView answer) {
    Field root{objectName(tag), {}, 0, answer.size(), {}, {}};
    const std::uint32_t expected = tag == discoveryTag ? discoveryTag : objectTemplateTag;
    const auto header = tlv::readHeader(answer);
    if (!header || header->tag != expected) {
        root.fault =
            "not an object: a card answers an object as its " + tagName(expected) + " template";
        readTree(answer, 0, root.parts);
        return root;
    }
    root.value = sizeText(header->length);
    const std::size_t held = answer.size() - header->size;
    if (held < header->length) {
        // A size probe reads the first part only: what is there still reads.
        root.fault =
            "only " + std::to_string(held) + " of its " + sizeText(header->length) + " are here";
        elements(tag, answer.subspan(header->size), header->size, root.parts);
        return root;
    }
    const auto outer = tlv::readItem(answer);
    if (outer->value.empty())
        root.fault = "an empty template: the object holds nothing";
    elements(tag, outer->value, headerSize(*outer), root.parts);
    if (outer->whole.size() < answer.size())
        root.parts.push_back(faulty("bytes", "after the object's template", outer->whole.size(),
                                    answer.size() - outer->whole.size()));
    return root;
}

// The algorithms an application property template names (80, one each).
Field algorithms(const tlv::Item& ac, std::size_t at) {
    Field field{"cryptographic algorithms", {}, at, ac.whole.size(), {}, {}};
    const Items items = itemsOf(ac.value, at + headerSize(ac));
    for (const auto& [item, here] : items.items) {
        if (item.tag == 0x80 && item.value.size() == 1) {
            const std::string_view name = algorithmName(item.value[0]);
            std::string value =
                name.empty() ? "identifier " + toHex(item.value) : std::string(name);
            field.value += (field.value.empty() ? "" : ", ") + value;
            field.parts.push_back(leaf("algorithm", std::move(value), here, item.whole.size()));
        } else {
            field.parts.push_back(treeOf(item, tagName(item.tag), here));
        }
    }
    readTree(items.rest, items.restAt, field.parts);
    return field;
}

// The application property template that SELECT answers.
Field applicationProperties(ByteView answer) {
    Field root{std::string(templateName(applicationPropertiesTag)), {}, 0, answer.size(), {}, {}};
    const auto apt = tlv::readItem(answer);
    if (!apt || apt->tag != applicationPropertiesTag) {
        root.fault = "not an application property template (61)";
        readTree(answer, 0, root.parts);
        return root;
    }
    const std::size_t base = headerSize(*apt);
    const Items items = itemsOf(apt->value, base);
    for (const auto& [item, here] : items.items) {
        const ByteView v = item.value;
        switch (item.tag) {
            case 0x4F: {
                Field f = leaf("application identifier", toHex(v, " "), here, item.whole.size());
                // The PIX ends in the application's version, major and minor.
                if (v.size() >= 2)
                    f.parts.push_back(leaf(
                        "version", std::to_string(v[v.size() - 2]) + "." + std::to_string(v.back()),
                        here + item.whole.size() - 2, 2));
                root.parts.push_back(std::move(f));
                break;
            }
            case 0x79: {
                Field f = treeOf(item, "coexistent tag allocation authority", here);
                if (const auto aid = tlv::find(v, 0x4F))
                    f.value = toHex(aid->value, " ");
                root.parts.push_back(std::move(f));
                break;
            }
            case 0x50:
                root.parts.push_back(
                    leaf("application label", textOrHex(v), here, item.whole.size()));
                break;
            case 0x5F50:
                root.parts.push_back(leaf("URL", textOrHex(v), here, item.whole.size()));
                break;
            case 0xAC:
                root.parts.push_back(algorithms(item, here));
                break;
            default:
                root.parts.push_back(treeOf(item, tagName(item.tag), here));
        }
    }
    readTree(items.rest, items.restAt, root.parts);
    return root;
}

// Whether the response of a GENERAL AUTHENTICATE with this key can be a
// secret: a deciphered key (key management, RSA) or a shared secret (ECDH).
bool responseIsSecret(std::uint8_t keyReference, bool exponentiation) {
    const PivKey* key = pivKeyByReference(keyReference);
    const bool keyManagement = (key == nullptr && isPrivateKeyReference(keyReference)) ||
                               (key != nullptr && key->certificateTag == 0x5FC10B);
    return exponentiation || keyManagement || !isPrivateKeyReference(keyReference);
}

// "key 9C (Digital Signature)": a key by its reference and the role its
// certificate object names.
std::string keyName(std::uint8_t reference) {
    std::string name = referenceName(reference);
    const PivKey* key = pivKeyByReference(reference);
    const PivObject* certificate = key != nullptr ? pivObjectByTag(key->certificateTag) : nullptr;
    constexpr std::string_view prefix = "X.509 Certificate for ";
    if (certificate != nullptr && certificate->name.rfind(prefix, 0) == 0)
        return name + " (" + std::string(certificate->name.substr(prefix.size())) + ")";
    if (key == nullptr && isPrivateKeyReference(reference))
        return name + " (retired Key Management)";
    return name;
}

// What a GENERAL AUTHENTICATE asks of the key, by the items its command's
// template holds; empty when they do not say.
std::string operation(ByteView commandData, std::uint8_t reference) {
    const auto outer = tlv::readItem(commandData);
    if (!outer || outer->tag != authentication::templateTag)
        return {};
    const auto witness = tlv::find(outer->value, 0x80);
    const auto challenge = tlv::find(outer->value, authentication::challengeTag);
    const auto response = tlv::find(outer->value, authentication::responseTag);
    if (tlv::find(outer->value, 0x85))
        return "key agreement";
    if (witness && witness->value.empty())
        return "a witness asked for (challenge-response authentication)";
    if (challenge && response && response->value.empty())
        return responseIsSecret(reference, false) ? "deciphering" : "signature";
    return {};
}

// A dynamic authentication template, as a command or an answer carries it.
Field authenticationTemplate(std::string name, ByteView data, const Command& c) {
    Field root{std::move(name), {}, 0, data.size(), {}, {}};
    const auto outer = tlv::readItem(data);
    if (!outer || outer->tag != authentication::templateTag) {
        root.fault = "not a dynamic authentication template (7C)";
        readTree(data, 0, root.parts);
        return root;
    }
    const bool exponentiation = tlv::find(outer->value, 0x85).has_value();
    const bool secret = responseIsSecret(c.p2, exponentiation);
    const std::size_t base = headerSize(*outer);
    const Items items = itemsOf(outer->value, base);
    for (const auto& [item, here] : items.items) {
        const ByteView v = item.value;
        std::string what;
        std::string value;
        switch (item.tag) {
            case 0x80:
                what = "witness";
                value = v.empty() ? "asked for" : sizeText(v.size()) + ", not shown";
                break;
            case 0x81:
                what = "challenge";
                value = v.empty() ? "asked for" : headText(v);
                break;
            case 0x82:
                what = secret ? "response" : "response (signature)";
                value = v.empty() ? "asked for"
                        : secret  ? sizeText(v.size()) + ", not shown"
                                  : headText(v);
                break;
            case 0x85:
                what = "exponentiation (the other party's public point)";
                value = headText(v);
                break;
            default:
                what = tagName(item.tag);
                value = sizeText(v.size()) + ", not shown";
        }
        root.parts.push_back(leaf(what, value, here, item.whole.size()));
    }
    if (!items.rest.empty())
        // Its bytes may be part of a secret: only where the fault is.
        root.parts.push_back(
            faulty("bytes", "not a complete BER-TLV item", items.restAt, items.rest.size()));
    const std::string_view algorithm = algorithmName(c.p1);
    root.value =
        (algorithm.empty() ? "algorithm " + toHex(ByteView(&c.p1, 1)) : std::string(algorithm)) +
        " with " + keyName(c.p2);
    return root;
}

// GENERATE ASYMMETRIC KEY PAIR's answer: the public key template.
Field publicKey(ByteView answer, const Command& c) {
    Field root{std::string(templateName(publicKeyTag)), {}, 0, answer.size(), {}, {}};
    const auto outer = tlv::readItem(answer);
    if (!outer || outer->tag != publicKeyTag) {
        root.fault = "not a public key template (7F49)";
        readTree(answer, 0, root.parts);
        return root;
    }
    std::uint8_t algorithm = 0;
    if (const auto control = tlv::find(c.data, 0xAC))
        if (const auto id = tlv::find(control->value, 0x80); id && id->value.size() == 1)
            algorithm = id->value[0];
    const std::string_view name = algorithmName(algorithm);
    root.value =
        (name.empty() ? std::string("key") : std::string(name)) + " in " + referenceName(c.p2);
    const std::size_t base = headerSize(*outer);
    const Items items = itemsOf(outer->value, base);
    for (const auto& [item, here] : items.items) {
        ByteView v = item.value;
        std::string what = tagName(item.tag), value = headText(v);
        if (item.tag == 0x81) {
            while (!v.empty() && v[0] == 0) v = v.subspan(1);
            what = "modulus";
            value = std::to_string(v.size() * 8) + " bits";
        } else if (item.tag == 0x82) {
            what = "public exponent";
            value = v.size() <= 4 ? std::to_string(number(v)) : headText(v);
        } else if (item.tag == 0x86) {
            what = "public point";
            value = sizeText(v.size()) +
                    (v.size() > 1
                         ? ", coordinates of " + std::to_string((v.size() - 1) / 2 * 8) + " bits"
                         : "");
        }
        root.parts.push_back(leaf(what, value, here, item.whole.size()));
    }
    readTree(items.rest, items.restAt, root.parts);
    return root;
}

void shift(Field& field, std::size_t by) {
    field.offset += by;
    for (auto& part : field.parts) shift(part, by);
}

// PUT DATA's object: the tag list naming it and the template written.
std::optional<Field> written(ByteView data) {
    if (!data.empty() && data[0] == discoveryTag)
        return object(discoveryTag, data);
    const auto list = tlv::readItem(data);
    if (!list || list->tag != tagListTag || list->value.empty() || list->value.size() > 3)
        return decodeTlv(data);
    Field field = object(number(list->value), data.subspan(list->whole.size()));
    // Offsets in the command's data field, where the template follows the tag list.
    shift(field, list->whole.size());
    return field;
}

std::optional<Field> exchange(ByteView apdu, ByteView answerData) {
    if (apdu.size() < 4 || carriesSecret(apdu))
        return std::nullopt;
    const auto c = decodeCommand(apdu);
    if (!c)
        return answerData.empty() ? std::nullopt : std::optional(decodeTlv(answerData));
    const bool interindustry = (c->cla & 0x80) == 0;
    if (interindustry && c->ins == ins::select && c->p1 == 0x04 && !answerData.empty() &&
        answerData[0] == applicationPropertiesTag)
        return applicationProperties(answerData);
    if (interindustry && c->ins == ins::getData && c->p1 == 0x3F && c->p2 == 0xFF) {
        const auto list = tlv::readItem(c->data);
        if (answerData.empty())
            return std::nullopt;
        if (list && list->tag == tagListTag && !list->value.empty() && list->value.size() <= 3)
            return object(number(list->value), answerData);
        return decodeTlv(answerData);
    }
    if (interindustry && c->ins == ins::putData && c->p1 == 0x3F && c->p2 == 0xFF)
        return written(c->data);
    if (interindustry && c->ins == ins::generalAuthenticate) {
        Field root{"GENERAL AUTHENTICATE", {}, 0, 0, {}, {}};
        if (!c->data.empty())
            root.parts.push_back(authenticationTemplate("command's template", c->data, *c));
        if (!answerData.empty())
            root.parts.push_back(authenticationTemplate("answer's template", answerData, *c));
        if (root.parts.empty())
            return std::nullopt;
        if (root.parts.size() == 1)
            return root.parts.front();
        const std::string asked = operation(c->data, c->p2);
        root.value = root.parts.front().value + (asked.empty() ? "" : ": " + asked);
        return root;
    }
    if (interindustry && c->ins == ins::generateAsymmetricKeyPair && !answerData.empty())
        return publicKey(answerData, *c);
    if (answerData.empty())
        return std::nullopt;
    return decodeTlv(answerData);
}

Field unexpected(std::size_t size) {
    Field field;
    field.name = "content";
    field.length = size;
    field.fault = "not decoded";
    return field;
}

}  // namespace

namespace {
void appendText(const Field& field, int depth, std::string& out) {
    out.append(static_cast<std::size_t>(2 * depth), ' ');
    out += field.name;
    if (!field.value.empty())
        out += ": " + field.value;
    if (!field.fault.empty())
        out += " (fault: " + field.fault + ")";
    out += '\n';
    for (const auto& part : field.parts) appendText(part, depth + 1, out);
}
}  // namespace

std::string_view templateName(std::uint32_t tag) {
    for (const auto& t : templates)
        if (t.tag == tag)
            return t.name;
    return {};
}

std::string fieldText(const Field& field) try {
    std::string out;
    appendText(field, 0, out);
    return out;
} catch (...) {
    return {};
}

Field decodeTlv(ByteView content) try {
    Field root{"content", {}, 0, content.size(), {}, {}};
    readTree(content, 0, root.parts);
    return root;
} catch (...) {
    return unexpected(content.size());
}

Field decodeObject(std::uint32_t tag, ByteView answer) try {
    return object(tag, answer);
} catch (...) {
    return unexpected(answer.size());
}

std::optional<Field> decodeExchange(ByteView command, ByteView answerData) try {
    return exchange(command, answerData);
} catch (...) {
    return unexpected(answerData.size());
}

}  // namespace cardmw::piv_decode
