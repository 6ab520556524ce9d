// The built-in demo card: every object the PIV programs look for, small but
// well-formed, and the four RSA-2048 keys of the fixtures.
#include <cstdio>
#include <string>

#include "card_description.h"
#include "core/tlv.h"
#include "fixtures.h"

namespace cardmw {

namespace {
Bytes object(std::initializer_list<std::pair<std::uint32_t, Bytes>> items) {
    Bytes inner;
    for (const auto& [tag, value] : items) tlv::append(inner, tag, value);
    return tlv::encode(objectTemplateTag, inner);
}

Bytes bytesOf(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

Bytes cardCapabilityContainer() {
    Bytes cardId{0xA0, 0x00, 0x00, 0x01, 0x16, 0xFF, 0x02};
    for (int i = 0; i < 14; ++i) cardId.push_back(static_cast<std::uint8_t>(0x10 + i));
    return object({{0xF0, cardId},
                   {0xF1, {0x21}},
                   {0xF2, {0x21}},
                   {0xF3, {}},
                   {0xF4, {0x00}},
                   {0xF5, {0x10}},
                   {0xF6, {}},
                   {0xF7, {}},
                   {0xFA, {}},
                   {0xFB, {}},
                   {0xFC, {}},
                   {0xFD, {}},
                   {0xFE, {}}});
}

Bytes chuid() {
    // FASC-N of a test card (agency 9999, system 9999, credential 999999).
    const Bytes fascn{0xD4, 0xE7, 0x39, 0xDA, 0x73, 0x9C, 0xED, 0x39, 0xCE, 0x73, 0x9D, 0x83, 0x68,
                      0x58, 0x21, 0x08, 0x42, 0x10, 0x84, 0x21, 0xC8, 0x42, 0x10, 0xC3, 0xEB};
    const Bytes guid{0x3C, 0x2A, 0x61, 0x0D, 0x5E, 0x7B, 0x44, 0x91,
                     0x8F, 0x20, 0x11, 0xD3, 0xA6, 0x0E, 0x4C, 0x77};
    return object(
        {{0x30, fascn}, {0x34, guid}, {0x35, bytesOf("20451231")}, {0x3E, {}}, {0xFE, {}}});
}

Bytes biometric(std::string_view kind) {
    // A CBEFF header and a tiny record: enough for a reader to walk the object.
    Bytes record{0x03, 0x0D, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00};
    record.insert(record.end(), kind.begin(), kind.end());
    return object({{0xBC, record}, {0xFE, {}}});
}

Bytes printedInformation() {
    return object({{0x01, bytesOf("DEMO, CARDHOLDER")},
                   {0x02, bytesOf("Demonstration")},
                   {0x04, bytesOf("2045DEC31")},
                   {0x05, bytesOf("0000000001")},
                   {0x06, bytesOf("Cardmw Demo Issuer")},
                   {0xFE, {}}});
}

Bytes securityObject() {
    const Bytes mapping{0x30, 0x06, 0x02, 0x01, 0x01, 0x04, 0x01, 0x02};
    const ByteView cms = fixtures::get("security-object-cms.der");
    return object({{0xBA, mapping}, {0xBB, Bytes(cms.begin(), cms.end())}, {0xFE, {}}});
}

Bytes discoveryObject() {
    Bytes inner;
    tlv::append(inner, 0x4F, pivAid);
    const std::uint8_t policy[] = {0x40, 0x00};  // PIV application PIN only
    tlv::append(inner, 0x5F2F, policy);
    return tlv::encode(discoveryTag, inner);
}

Bytes keyHistory() {
    return object({{0xC1, {0x00}}, {0xC2, {0x00}}, {0xFE, {}}});
}
}  // namespace

CardDescription demoCard() {
    CardDescription card;
    card.pin = bytesOf("123456");
    card.puk = bytesOf("12345678");
    card.objects[0x5FC107] = cardCapabilityContainer();
    card.objects[0x5FC102] = chuid();
    card.objects[0x5FC103] = biometric("fingerprints");
    card.objects[0x5FC106] = securityObject();
    card.objects[0x5FC108] = biometric("facial image");
    card.objects[0x5FC109] = printedInformation();
    card.objects[discoveryTag] = discoveryObject();
    card.objects[0x5FC10C] = keyHistory();
    for (const auto& o : pivObjects())
        if (o.pinProtected)
            card.protectedTags.insert(o.tag);
    for (const auto& k : pivKeys()) {
        char name[32];
        std::snprintf(name, sizeof name, "key-%02X.pem", k.keyReference);
        const ByteView pem = fixtures::get(name);
        std::snprintf(name, sizeof name, "cert-%02X.der", k.keyReference);
        const ByteView der = fixtures::get(name);
        card.keys[k.keyReference] = KeyDescription{
            nullptr, std::string_view(reinterpret_cast<const char*>(pem.data()), pem.size()),
            k.defaultPolicy};
        card.objects[k.certificateTag] = certificateObject(der);
    }
    return card;
}

}  // namespace cardmw
