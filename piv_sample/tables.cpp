/*
 * The PIV data objects and keys calvex knows, and the data it signs.
 */
#include "calvex.h"

/* Three objects are both a certificate and a data object: one text each. */
static const char kPivAuthenticationName[] = "X.509 Certificate for PIV Authentication";
static const char kPivAuthenticationOid[] = "2.16.840.1.101.3.7.2.1.1";
static const char kDigitalSignatureName[] = "X.509 Certificate for Digital Signature";
static const char kDigitalSignatureOid[] = "2.16.840.1.101.3.7.2.1.0";
static const char kCardAuthenticationName[] = "X.509 Certificate for Card Authentication";
static const char kCardAuthenticationOid[] = "2.16.840.1.101.3.7.2.5.0";

/* Key references of SP 800-73: PIV Authentication, Digital Signature, Card
 * Authentication. */
const PivCertificate PivCertificateTable[PIV_CERTIFICATE_COUNT] = {
    {kPivAuthenticationName, kPivAuthenticationOid, 0x9A, PIN_POLICY_ONCE},
    {kDigitalSignatureName, kDigitalSignatureOid, 0x9C, PIN_POLICY_ALWAYS},
    {kCardAuthenticationName, kCardAuthenticationOid, 0x9E, PIN_POLICY_NONE},
};

const PivObject PivObjectTable[PIV_OBJECT_COUNT] = {
    {"Card Capability Container", "2.16.840.1.101.3.7.1.219.0", 0},
    {"Card Holder Unique Identifier", "2.16.840.1.101.3.7.2.48.0", 0},
    {kPivAuthenticationName, kPivAuthenticationOid, 0},
    {"Cardholder Fingerprints", "2.16.840.1.101.3.7.2.96.16", 1},
    {"Security Object", "2.16.840.1.101.3.7.2.144.0", 0},
    {"Cardholder Facial Image", "2.16.840.1.101.3.7.2.96.48", 1},
    {"Printed Information", "2.16.840.1.101.3.7.2.48.1", 1},
    {kDigitalSignatureName, kDigitalSignatureOid, 0},
    {"X.509 Certificate for Key Management", "2.16.840.1.101.3.7.2.1.2", 0},
    {kCardAuthenticationName, kCardAuthenticationOid, 0},
    {"Discovery Object", "2.16.840.1.101.3.7.2.96.80", 0},
    {"Key History Object", "2.16.840.1.101.3.7.2.96.96", 0},
    {"Retired X.509 Certificate for Key Management 1", "2.16.840.1.101.3.7.2.16.1", 0},
    {"Retired X.509 Certificate for Key Management 2", "2.16.840.1.101.3.7.2.16.2", 0},
    {"Retired X.509 Certificate for Key Management 3", "2.16.840.1.101.3.7.2.16.3", 0},
    {"Retired X.509 Certificate for Key Management 4", "2.16.840.1.101.3.7.2.16.4", 0},
    {"Retired X.509 Certificate for Key Management 5", "2.16.840.1.101.3.7.2.16.5", 0},
    {"Retired X.509 Certificate for Key Management 6", "2.16.840.1.101.3.7.2.16.6", 0},
    {"Retired X.509 Certificate for Key Management 7", "2.16.840.1.101.3.7.2.16.7", 0},
    {"Retired X.509 Certificate for Key Management 8", "2.16.840.1.101.3.7.2.16.8", 0},
    {"Retired X.509 Certificate for Key Management 9", "2.16.840.1.101.3.7.2.16.9", 0},
    {"Retired X.509 Certificate for Key Management 10", "2.16.840.1.101.3.7.2.16.10", 0},
    {"Retired X.509 Certificate for Key Management 11", "2.16.840.1.101.3.7.2.16.11", 0},
    {"Retired X.509 Certificate for Key Management 12", "2.16.840.1.101.3.7.2.16.12", 0},
    {"Retired X.509 Certificate for Key Management 13", "2.16.840.1.101.3.7.2.16.13", 0},
    {"Retired X.509 Certificate for Key Management 14", "2.16.840.1.101.3.7.2.16.14", 0},
    {"Retired X.509 Certificate for Key Management 15", "2.16.840.1.101.3.7.2.16.15", 0},
    {"Retired X.509 Certificate for Key Management 16", "2.16.840.1.101.3.7.2.16.16", 0},
    {"Retired X.509 Certificate for Key Management 17", "2.16.840.1.101.3.7.2.16.17", 0},
    {"Retired X.509 Certificate for Key Management 18", "2.16.840.1.101.3.7.2.16.18", 0},
    {"Retired X.509 Certificate for Key Management 19", "2.16.840.1.101.3.7.2.16.19", 0},
    {"Retired X.509 Certificate for Key Management 20", "2.16.840.1.101.3.7.2.16.20", 0},
    {"Cardholder Iris Images", "2.16.840.1.101.3.7.2.16.21", 0},
};

/* DigestInfo of an MD5 digest (PKCS #1), over a fixed sample digest. */
const uint8_t PivDataToSign[CALVEX_DATA_TO_SIGN_SIZE] = {
    0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
    0x02, 0x05, 0x05, 0x00, 0x04, 0x10, 0x81, 0x8C, 0x6E, 0x60, 0x1A, 0x24,
    0xF7, 0x27, 0x50, 0xDA, 0x0F, 0x6C, 0x9B, 0x8E, 0xBE, 0x28,
};
