// The two programs that the PC/SC tests drive through their menus: the
// Linux build's, or the Windows build's under Wine over the same PC/SC
// stack (Wine's WinSCard talks to the same pcscd) when CARDMW_WINDOWS_BIN
// names the folder of calvex.exe and dormund.exe. CARDMW_WINE is the Wine
// that runs them (default /usr/bin/wine).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cardmw::testing {

struct Programs {
    const char* platform;              // "Linux" or "Windows"
    std::vector<std::string> calvex;   // the command line that starts it
    std::vector<std::string> dormund;  // the same
};

const Programs& linuxPrograms();

// Null when no Windows programs are named.
const Programs* windowsPrograms();

// The Windows programs when they are named, else the Linux ones.
const Programs& programsUnderTest();

using Settings = std::map<std::string, std::optional<std::string>>;

// The card libraries' settings for a run through PC/SC alone, whatever the
// machine has set: no profile, no trace.
Settings pcscOnly();

}  // namespace cardmw::testing
