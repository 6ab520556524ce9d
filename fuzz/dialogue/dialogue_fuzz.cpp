// Dialogue fuzzing: runs calvex or dormund again and again on random
// console input (menu choices, reader numbers, AIDs, PINs, overlong lines,
// invalid UTF-8, control characters, end of input at any point), each run
// under a time limit. A run is a finding when the program is killed by a
// signal, overruns its time, exits with a code the programs never use, or
// a sanitizer reports anything. Each finding's input is kept.
//
//   fuzz_dialogue --program PATH [--library-dir DIR] [--runs N] [--seed S]
//                 [--timeout-ms T] [--findings DIR]
//   fuzz_dialogue --program PATH [--library-dir DIR] --replay FILE --seed S
//                 (one kept input again, with the seed it was found with)
//   fuzz_dialogue --help
//
// With --library-dir the program loads the card library found there (the
// adversarial doubles) through LD_LIBRARY_PATH, each run seeded
// differently; without it, its own card layer on the virtual card.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// A run longer than this says how far it has come, at this interval.
constexpr int progressSeconds = 30;

struct Options {
    std::string program;
    std::string libraryDir;
    long runs = 100;
    unsigned long seed = 1;
    int timeoutMs = 10000;
    std::string findings = "dialogue-findings";
    std::string replay;
};

// Lines a user of either program might type, and lines nobody should.
std::string randomLine(std::mt19937_64& rng) {
    auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    static const char* const menu[] = {"1", "2",  "3",  "q",  "Q",          "0", "4",
                                       "",  " 1", "1x", "-1", "4294967297", "99"};
    static const char* const aids[] = {
        "A0000001160100",         "A0000001160101", "A0000001160102", "A0000001160500",
        "A0000001163000",         "A0000001163001", "A000000116DB00", "A0000001166010",
        "A0000001166030",         "A0000001166050", "A0000001169000", "A0000000790300",
        "A000000308000010000100", "a0000001163001", "A00000011",      "A0000001161015"};
    static const char* const pins[] = {"123456", "000000",           "12345678", "123456789",
                                       "1 2 3",  "\xC3\xA9\xC3\xA9", "ÿÿÿ"};
    std::string line;
    switch (below(12)) {
        case 0:
        case 1:
        case 2:
            return menu[below(std::size(menu))];
        case 3:
        case 4:
            return aids[below(std::size(aids))];
        case 5:
            return pins[below(std::size(pins))];
        case 6: {  // hexadecimal of any length
            const std::size_t n = below(4) == 0 ? 400 + below(700) : below(40);
            for (std::size_t i = 0; i < n; ++i) line.push_back("0123456789ABCDEFabcdef"[below(22)]);
            return line;
        }
        case 7: {  // overlong
            const std::size_t n = 505 + below(20) + (below(3) == 0 ? below(3000) : 0);
            const char fill = "x1A\x7F"[below(4)];
            line.assign(n, fill);
            if (below(2) == 0) {  // multibyte characters around the 510 boundary
                for (std::size_t i = 0; i < 20; ++i) line.insert(500 + i * 2, "\xE2\x82\xAC");
            }
            return line;
        }
        case 8: {  // invalid UTF-8 and control characters
            const std::size_t n = below(60);
            for (std::size_t i = 0; i < n; ++i) {
                static const char* const odd[] = {
                    "\xC3", "\x80",        "\xED\xA0\x80", "\xF4\x90\x80\x80",
                    "\xFF", "\r",          "\x1B[2J",      "\x00",
                    "\t",   "\b",          "\xC0\xAF",     "%s",
                    "%n",   "\xEF\xBF\xBF"};
                const char* piece = odd[below(std::size(odd))];
                line.append(piece, piece[0] == '\0' ? 1 : std::strlen(piece));
            }
            return line;
        }
        case 9:
            return std::to_string(rng() % 20) + (below(2) ? "\r" : "");
        default: {
            const std::size_t n = below(30);
            for (std::size_t i = 0; i < n; ++i) line.push_back(static_cast<char>(below(256)));
            return line;
        }
    }
}

std::string randomInput(std::mt19937_64& rng) {
    std::string input;
    const std::size_t lines = 1 + rng() % 40;
    for (std::size_t i = 0; i < lines; ++i) {
        input += randomLine(rng);
        input += rng() % 50 == 0 ? "\r\n" : "\n";
    }
    // End of input at a random point, now and then in the middle of a line.
    if (rng() % 3 == 0 && !input.empty())
        input.resize(rng() % input.size());
    return input;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

struct Outcome {
    bool finding = false;
    std::string why;
};

Outcome runOnce(const Options& o, const std::string& dir, const std::string& input,
                unsigned long seed) {
    const std::string in = dir + "/input", out = dir + "/output", err = dir + "/errors";
    writeFile(in, input);
    const pid_t child = fork();
    if (child == 0) {
        const int i = open(in.c_str(), O_RDONLY);
        const int so = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int se = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (i < 0 || so < 0 || se < 0)
            _exit(125);
        dup2(i, 0);
        dup2(so, 1);
        dup2(se, 2);
        setpgid(0, 0);
        unsetenv("CARDMW_PROFILE");
        unsetenv("CARDMW_TRACE");
        setenv("CARDMW_READERS", "virtual", 1);
        setenv("CARDMW_ADVERSARY_SEED", std::to_string(seed).c_str(), 1);
        if (!o.libraryDir.empty())
            setenv("LD_LIBRARY_PATH", o.libraryDir.c_str(), 1);
        execl(o.program.c_str(), o.program.c_str(), static_cast<char*>(nullptr));
        _exit(126);
    }
    if (child < 0)
        return {true, "fork failed"};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.timeoutMs);
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(-child, SIGKILL);
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return {true, "no end within " + std::to_string(o.timeoutMs) + " ms"};
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    const std::string errors = readFile(err);
    if (WIFSIGNALED(status))
        return {true, std::string("killed by signal ") + strsignal(WTERMSIG(status))};
    for (const char* report :
         {"AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer", "runtime error:"})
        if (errors.find(report) != std::string::npos)
            return {true, std::string("sanitizer: ") + report};
    const int code = WEXITSTATUS(status);
    // 0: quit or end of input; 255: dormund could not read the library version.
    if (code != 0 && code != 255)
        return {true, "exit code " + std::to_string(code)};
    return {};
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--program")
            o.program = value;
        else if (key == "--library-dir")
            o.libraryDir = value;
        else if (key == "--runs")
            o.runs = std::stol(value);
        else if (key == "--seed")
            o.seed = std::stoul(value);
        else if (key == "--timeout-ms")
            o.timeoutMs = std::stoi(value);
        else if (key == "--findings")
            o.findings = value;
        else if (key == "--replay")
            o.replay = value;
        else
            return false;
    }
    return !o.program.empty() && argc % 2 == 1;
}

}  // namespace

void usage(std::FILE* out, const char* self) {
    std::fprintf(out,
                 "usage: %s --program PATH [--library-dir DIR] [--runs N] [--seed S]\n"
                 "           [--timeout-ms T] [--findings DIR]\n"
                 "       %s --program PATH [--library-dir DIR] --replay FILE --seed S\n"
                 "Runs calvex or dormund on random console input, N dialogues (default 100)\n"
                 "from seed S (default 1), and keeps the input of every run that crashes,\n"
                 "hangs past T ms (default 10000), exits with an unknown code or trips a\n"
                 "sanitizer in DIR (default dialogue-findings).\n"
                 "  --library-dir DIR  load the card library found in DIR (an adversarial\n"
                 "                     double) instead of the virtual card\n"
                 "  --replay FILE      run one kept input again, with the seed it was found with\n"
                 "Long runs report their progress on standard error every %d s.\n",
                 self, self, progressSeconds);
}

int main(int argc, char** argv) {
    Options o;
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        usage(stdout, argv[0]);
        return 0;
    }
    if (!parse(argc, argv, o)) {
        usage(stderr, argv[0]);
        return 2;
    }
    char pattern[] = "/tmp/cardmw-dialogue-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (dir == nullptr)
        return 2;
    if (!o.replay.empty()) {
        const Outcome outcome = runOnce(o, dir, readFile(o.replay), o.seed);
        std::printf("%s\n", outcome.finding ? outcome.why.c_str() : "no finding");
        if (outcome.finding)
            std::fputs(readFile(std::string(dir) + "/errors").c_str(), stderr);
        std::filesystem::remove_all(dir);
        return outcome.finding ? 1 : 0;
    }
    const std::string name = std::filesystem::path(o.program).filename().string() +
                             (o.libraryDir.empty() ? "-virtual" : "-adversary");
    long findings = 0;
    const auto start = std::chrono::steady_clock::now();
    auto nextReport = start + std::chrono::seconds(progressSeconds);
    for (long run = 0; run < o.runs; ++run) {
        if (const auto now = std::chrono::steady_clock::now(); run > 0 && now >= nextReport) {
            nextReport = now + std::chrono::seconds(progressSeconds);
            const double seconds = std::chrono::duration<double>(now - start).count();
            std::fprintf(
                stderr, "%s: %ld of %ld dialogues in %.0f s (about %.0f s to go), %ld findings\n",
                name.c_str(), run, o.runs, seconds, seconds / run * (o.runs - run), findings);
        }
        const unsigned long seed = o.seed + static_cast<unsigned long>(run);
        std::mt19937_64 rng(seed);
        const std::string input = randomInput(rng);
        const Outcome outcome = runOnce(o, dir, input, seed);
        if (!outcome.finding)
            continue;
        ++findings;
        std::filesystem::create_directories(o.findings);
        const std::string base = o.findings + "/" + name + "-seed-" + std::to_string(seed);
        writeFile(base + ".input", input);
        writeFile(base + ".errors", readFile(std::string(dir) + "/errors"));
        std::fprintf(stderr, "finding: %s seed %lu: %s (input kept in %s.input)\n", name.c_str(),
                     seed, outcome.why.c_str(), base.c_str());
    }
    std::filesystem::remove_all(dir);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: %ld dialogues from seed %lu in %.1f s, %ld findings\n", name.c_str(), o.runs,
                o.seed, seconds, findings);
    return findings == 0 ? 0 : 1;
}
