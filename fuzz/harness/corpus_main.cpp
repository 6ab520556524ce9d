// Without libFuzzer, a fuzz target runs as an ordinary test: this main hands
// every file of the directories (or the files) named on the command line to
// the target once, so the kept corpus guards every finding in every build.
// It does not fuzz, and says so when given libFuzzer's options.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

int main(int argc, char** argv) {
    // A libFuzzer option here would be taken for a file name, or worse,
    // the corpus would run once and the user believe the target was fuzzed.
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-')
            continue;
        std::fprintf(stderr,
                     "%s: %s is a libFuzzer option, but this build only runs the kept corpus "
                     "once and does not fuzz. Fuzzing needs the libFuzzer build: "
                     "fuzz/run-bounded.sh SECONDS builds it in build-fuzz (clang, "
                     "-DCARDMW_LIBFUZZER=ON -DCARDMW_SANITIZE=ON) and fuzzes every target; "
                     "see docs/fuzzing.md.\n",
                     std::filesystem::path(argv[0]).filename().string().c_str(), argv[i]);
        return 2;
    }
    if (LLVMFuzzerInitialize != nullptr)
        LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path path(argv[i]);
        if (std::filesystem::is_directory(path)) {
            for (const auto& entry : std::filesystem::directory_iterator(path))
                if (entry.is_regular_file())
                    inputs.push_back(entry.path());
        } else {
            inputs.push_back(path);
        }
    }
    std::sort(inputs.begin(), inputs.end());
    if (inputs.empty()) {
        std::fprintf(stderr, "no input: name corpus directories or files\n");
        return 2;
    }
    for (const auto& path : inputs) {
        std::ifstream in(path, std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                      std::istreambuf_iterator<char>()};
        // A copy of exactly the input's size, so that a read past its end
        // is caught by the sanitizers as it would be under libFuzzer.
        std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
        auto owned = std::make_unique<std::uint8_t[]>(data.size());
        std::copy(data.begin(), data.end(), owned.get());
        LLVMFuzzerTestOneInput(owned.get(), data.size());
    }
    std::printf("%zu inputs run\n", inputs.size());
    return 0;
}
