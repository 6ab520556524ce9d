// A reader that fails a command while its card stays in it. A stand-in for
// pcsc-lite's calls is linked into this test and takes their place: every
// command fails as a reader that could not pass it on does, and SCardStatus
// keeps finding the card. Both faces answer a reader failure, with the
// reader's account, not a removal, and soon: the face is not held for the
// whole of the time a pulled card is given to show.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "ovbsi21.h"
#include "ovpivapi.h"
#include "pcsc/pcsc_platform.h"
#include "test_support.h"

namespace {

constexpr char standInReader[] = "Stand-in Reader 00";
char readerList[sizeof standInReader + 1] = {};
const BYTE standInAtr[] = {0x3B, 0x80, 0x80, 0x01, 0x01};

}  // namespace

extern "C" {

LONG SCardEstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
    *context = 1;
    return SCARD_S_SUCCESS;
}
LONG SCardReleaseContext(SCARDCONTEXT) {
    return SCARD_S_SUCCESS;
}
LONG SCardListReaders(SCARDCONTEXT, LPCSTR, LPSTR readers, LPDWORD length) {
    std::memcpy(readerList, standInReader, sizeof standInReader);
    if (*length == SCARD_AUTOALLOCATE)
        *reinterpret_cast<char**>(readers) = readerList;
    *length = sizeof readerList;
    return SCARD_S_SUCCESS;
}
LONG SCardFreeMemory(SCARDCONTEXT, LPCVOID) {
    return SCARD_S_SUCCESS;
}
LONG SCardConnect(SCARDCONTEXT, LPCSTR reader, DWORD, DWORD, LPSCARDHANDLE card, LPDWORD protocol) {
    if (std::strcmp(reader, standInReader) != 0)
        return SCARD_E_UNKNOWN_READER;
    *card = 7;
    *protocol = SCARD_PROTOCOL_T1;
    return SCARD_S_SUCCESS;
}
LONG SCardDisconnect(SCARDHANDLE, DWORD) {
    return SCARD_S_SUCCESS;
}
LONG SCardBeginTransaction(SCARDHANDLE) {
    return SCARD_S_SUCCESS;
}
LONG SCardEndTransaction(SCARDHANDLE, DWORD) {
    return SCARD_S_SUCCESS;
}
LONG SCardTransmit(SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE, DWORD, SCARD_IO_REQUEST*, LPBYTE,
                   LPDWORD length) {
    *length = 0;
    return SCARD_E_NOT_TRANSACTED;
}
LONG SCardStatus(SCARDHANDLE, LPSTR, LPDWORD, LPDWORD state, LPDWORD protocol, LPBYTE atr,
                 LPDWORD atrLength) {
    *state = SCARD_PRESENT | SCARD_POWERED | SCARD_NEGOTIABLE;
    *protocol = SCARD_PROTOCOL_T1;
    std::memcpy(atr, standInAtr, sizeof standInAtr);
    *atrLength = sizeof standInAtr;
    return SCARD_S_SUCCESS;
}

}  // extern "C"

namespace {

using Clock = std::chrono::steady_clock;

class ReaderFailure : public ::testing::Test {
  protected:
    cardmw::test::Settings settings{
        {"CARDMW_READERS", "pcsc"}, {"CARDMW_PROFILE", nullptr}, {"CARDMW_TRACE", nullptr}};
};

TEST_F(ReaderFailure, WithTheCardStillThereIsNoRemovalAndEndsSoon) {
    std::uint32_t h = BSI_NO_HANDLE;
    ASSERT_EQ(gscBsiUtilConnect(standInReader, sizeof standInReader, &h), BSI_OK);
    char response[64] = {};
    std::uint32_t length = sizeof response;
    auto start = Clock::now();
    EXPECT_EQ(gscBsiUtilPassthru(h, "00A4040007A0000000790300", 25, response, &length),
              BSI_IO_ERROR);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    char text[BSI_ERROR_TEXT_SIZE] = {};
    ASSERT_EQ(gscBsiUtilGetExtendedErrorText(h, text), BSI_OK);
    EXPECT_NE(std::string(text).find("SCardTransmit: SCARD_E_NOT_TRANSACTED"), std::string::npos)
        << text;
    EXPECT_EQ(std::string(text).find("removed"), std::string::npos) << text;
    gscBsiUtilDisconnect(h);

    // 7F 21 {81 name} 90 00: a connection to the stand-in reader.
    std::uint8_t description[64] = {0x7F, 0x21, sizeof standInReader + 3, 0x81,
                                    sizeof standInReader - 1};
    std::memcpy(description + 5, standInReader, sizeof standInReader - 1);
    description[4 + sizeof standInReader] = 0x90;
    description[5 + sizeof standInReader] = 0x00;
    std::uint32_t descriptionLength = 6 + sizeof standInReader;
    std::uint32_t card = 0;
    ASSERT_EQ(pivConnect(1, description, &descriptionLength, &card), PIV_SUCCESS);
    std::uint8_t aid[] = {0xA0, 0x00, 0x00, 0x03, 0x08};
    std::uint8_t properties[256];
    std::uint32_t propertiesLength = sizeof properties;
    start = Clock::now();
    EXPECT_EQ(pivSelectCardApplication(card, aid, sizeof aid, properties, &propertiesLength),
              PIV_CARD_READER_ERROR);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    pivDisconnect(card);
}

}  // namespace
