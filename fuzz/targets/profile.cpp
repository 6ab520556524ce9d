// The card profile loader: any bytes as the profile file. Next to it lie
// the demo card's key and certificate files, so that a profile can name
// them. A profile loads, or gives one text naming the file and the fault;
// it never crashes or hangs.
#include "virtual_card/profile.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include "harness/fuzz_support.h"
#include "portable.h"

using namespace cardmw;

namespace {
std::filesystem::path workDir;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static const portable::ScratchDir dir;  // removed at exit
    if (dir.path().empty())
        std::abort();
    workDir = dir.path();
    for (const char* name :
         {"key-9A.pem", "cert-9A.der", "key-9C.pem", "cert-9C.der", "ca-cert.pem"})
        std::filesystem::copy_file(std::filesystem::path(CARDMW_FIXTURES_DIR) / name,
                                   workDir / name);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path profile = workDir / "profile.json";
    {
        std::ofstream out(profile, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto loaded = loadProfile(profile.string());
    if (auto* error = std::get_if<std::string>(&loaded)) {
        FUZZ_CHECK(error->rfind("card profile " + profile.string() + ": ", 0) == 0);
    } else {
        // A loaded card answers like any other.
        for (auto& reader : std::get<0>(loaded)) {
            FUZZ_CHECK(!reader.name.empty());
            if (reader.card) {
                const std::uint8_t select[] = {0x00, 0xA4, 0x04, 0x00, 0x09, 0xA0, 0x00, 0x00,
                                               0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x00};
                FUZZ_CHECK(reader.card->process(select).size() >= 2);
            }
        }
    }
    return 0;
}
