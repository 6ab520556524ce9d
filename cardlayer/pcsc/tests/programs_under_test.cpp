#include "programs_under_test.h"

#include <cstdlib>

namespace cardmw::testing {

const Programs& linuxPrograms() {
    static const Programs programs{"Linux", {CARDMW_CALVEX}, {CARDMW_DORMUND}};
    return programs;
}

const Programs* windowsPrograms() {
    static const std::optional<Programs> programs = []() -> std::optional<Programs> {
        const char* folder = std::getenv("CARDMW_WINDOWS_BIN");
        if (folder == nullptr || *folder == '\0') {
            return std::nullopt;
        }
        const char* wineSetting = std::getenv("CARDMW_WINE");
        const std::string wine = wineSetting != nullptr ? wineSetting : "/usr/bin/wine";
        const std::string bin = folder;
        return Programs{"Windows", {wine, bin + "/calvex.exe"}, {wine, bin + "/dormund.exe"}};
    }();
    return programs ? &*programs : nullptr;
}

const Programs& programsUnderTest() {
    const Programs* windows = windowsPrograms();
    return windows != nullptr ? *windows : linuxPrograms();
}

Settings pcscOnly() {
    return {{"CARDMW_READERS", "pcsc"},
            {"CARDMW_PROFILE", std::nullopt},
            {"CARDMW_TRACE", std::nullopt}};
}

}  // namespace cardmw::testing
