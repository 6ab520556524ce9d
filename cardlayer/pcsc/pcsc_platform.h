// Where WinSCard (Windows) and pcsc-lite (Linux) differ, in one place: the
// header to include, the 8-bit entry points that Windows names with an A
// (reader names are 8-bit text to both faces), and the buffer sizes that
// only pcsc-lite defines. Everything else of PC/SC is the same on both.
#pragma once

#ifdef _WIN32
// clang-format off: windows.h must come before winscard.h
#include <windows.h>
#include <winscard.h>
// clang-format on
#else
#include <winscard.h>
#endif

namespace cardmw::pcsc::platform {

#ifdef _WIN32
// The largest extended-length response: 65536 data bytes and SW1 SW2.
inline constexpr DWORD maxResponseSize = 65538;
inline constexpr DWORD maxAtrSize = SCARD_ATR_LENGTH;

// Wine's SCardListReadersA (10.0) first asks pcsc-lite for the list's
// length through a variable it never sets, and pcsc-lite refuses the call
// (SCARD_E_INVALID_PARAMETER) when that variable happens to hold what
// means "allocate the list for me". Zeroing the stack that the call's frame
// is about to take leaves the variable 0.
[[gnu::noinline]] inline void clearStackBelow() {
    volatile unsigned char scratch[2048];
    for (auto& byte : scratch) {
        byte = 0;
    }
}

inline LONG listReaders(SCARDCONTEXT context, LPSTR readers, LPDWORD length) {
    clearStackBelow();
    return SCardListReadersA(context, nullptr, readers, length);
}
inline LONG connect(SCARDCONTEXT context, LPCSTR reader, DWORD shareMode, DWORD protocols,
                    LPSCARDHANDLE card, LPDWORD activeProtocol) {
    return SCardConnectA(context, reader, shareMode, protocols, card, activeProtocol);
}
inline LONG status(SCARDHANDLE card, LPDWORD nameLength, LPDWORD state, LPDWORD protocol,
                   LPBYTE atr, LPDWORD atrLength) {
    return SCardStatusA(card, nullptr, nameLength, state, protocol, atr, atrLength);
}
#else
inline constexpr DWORD maxResponseSize = MAX_BUFFER_SIZE_EXTENDED;
inline constexpr DWORD maxAtrSize = MAX_ATR_SIZE;

inline LONG listReaders(SCARDCONTEXT context, LPSTR readers, LPDWORD length) {
    return SCardListReaders(context, nullptr, readers, length);
}
inline LONG connect(SCARDCONTEXT context, LPCSTR reader, DWORD shareMode, DWORD protocols,
                    LPSCARDHANDLE card, LPDWORD activeProtocol) {
    return SCardConnect(context, reader, shareMode, protocols, card, activeProtocol);
}
inline LONG status(SCARDHANDLE card, LPDWORD nameLength, LPDWORD state, LPDWORD protocol,
                   LPBYTE atr, LPDWORD atrLength) {
    return SCardStatus(card, nullptr, nameLength, state, protocol, atr, atrLength);
}
#endif

}  // namespace cardmw::pcsc::platform
