// clang-format off: windows.h must come before the headers that need it
#include <windows.h>
// clang-format on
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "portable.h"

namespace portable {

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
    // An empty value removes the variable, as Windows keeps no empty ones.
    _putenv_s(name.c_str(), value ? value->c_str() : "");
}

int ProcessId() {
    return _getpid();
}

bool MakePipe(int fds[2]) {
    // The buffer holds 65536 bytes. Binary mode keeps the runtime from translating line ends.
    return _pipe(fds, 1 << 16, _O_BINARY) == 0;
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const int n = _write(fd, text.data() + done, static_cast<unsigned>(text.size() - done));
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void CloseFd(int fd) {
    if (fd >= 0)
        _close(fd);
}

int InputFrom(std::span<const std::uint8_t> bytes) {
    // A pipe that holds all of it, its writing end closed: end of input
    // follows the bytes.
    int fds[2];
    // Nothing reads while the bytes are written, so the pipe must have room for all of them or the
    // write would block. 10 bytes ask for a 4096-byte pipe, 5000 bytes for one of 5001.
    const unsigned size = static_cast<unsigned>(std::max<std::size_t>(bytes.size() + 1, 4096));
    if (_pipe(fds, size, _O_BINARY) != 0)
        return -1;
    const bool written = WriteAll(fds[1], std::string(bytes.begin(), bytes.end()));
    _close(fds[1]);
    if (!written) {
        _close(fds[0]);
        return -1;
    }
    return fds[0];
}

int NullOutput() {
    return _open("NUL", _O_WRONLY | _O_BINARY);
}

namespace {

// Only makes up a name; the caller creates the file or directory. The process id tells processes
// apart, the counter tells calls within one process apart, and the tick count helps against
// leftovers of an earlier process with the same id. Process 412 on its fourth call at tick 90000
// gets the stem followed by 412-3-90000.
std::string FreshName(const char* stem) {
    static std::atomic<unsigned> counter{0};
    return (std::filesystem::temp_directory_path() /
            (std::string(stem) + std::to_string(_getpid()) + "-" + std::to_string(counter++) + "-" +
             std::to_string(GetTickCount64())))
        .string();
}

// UTF-8 never takes fewer bytes than UTF-16 takes units, so a buffer of text.size() is large
// enough and is then cut to the real length. Empty or failed conversions give an empty string.
std::wstring Wide(const std::string& text) {
    std::wstring wide(text.size(), L'\0');
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      wide.data(), static_cast<int>(wide.size()));
    wide.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return wide;
}

// The parent's environment with the changes applied, as CreateProcessW takes it.
std::vector<wchar_t> EnvironmentBlock(const Environment& changes) {
    std::vector<std::wstring> entries;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        // The block is a row of null-terminated strings, and an empty one marks its end.
        for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) entries.emplace_back(p);
        FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : changes) {
        const std::wstring key = Wide(name) + L"=";
        // The old entry goes whether the variable is set or removed, so no name appears twice. The
        // key includes the equals sign, so PATH does not match PATHEXT, and the comparison ignores
        // case as Windows does for variable names: a change to PATH also replaces Path.
        std::erase_if(entries, [&](const std::wstring& entry) {
            return entry.size() >= key.size() &&
                   CompareStringOrdinal(entry.c_str(), static_cast<int>(key.size()), key.c_str(),
                                        static_cast<int>(key.size()), TRUE) == CSTR_EQUAL;
        });
        if (value)
            entries.push_back(key + Wide(*value));
    }
    std::vector<wchar_t> block;
    for (const std::wstring& entry : entries) {
        block.insert(block.end(), entry.begin(), entry.end());
        block.push_back(L'\0');
    }
    // A second null closes the block: A=1 and B=2 become A=1, null, B=2, null, null.
    block.push_back(L'\0');
    return block;
}

// The inherit flag in the security attributes lets the child use the handle as a standard stream.
// Gives INVALID_HANDLE_VALUE on failure; otherwise the caller closes it.
HANDLE OpenInherited(const std::string& path, bool write) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileW(Wide(path).c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

ScratchFile::ScratchFile() : path_(FreshName("cardmw-")) {
    // _O_EXCL makes the open fail on a name that already exists, so a file from elsewhere is never
    // taken over.
    fd_ = _open(path_.c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY, _S_IREAD | _S_IWRITE);
}

ScratchFile::~ScratchFile() {
    CloseFd(fd_);
    _unlink(path_.c_str());
}

ScratchDir::ScratchDir() : path_(FreshName("cardmw-")) {
    std::error_code failed;
    // create_directory also returns false for a directory that already exists. Clearing the path
    // then keeps the destructor from deleting a directory this object did not make.
    if (!std::filesystem::create_directory(path_, failed))
        path_.clear();
}

ProgramRun RunProgram(const std::string& program, const std::string& input,
                      const RunOptions& options) {
    ProgramRun run;
    const ScratchDir dir;
    const std::string in = dir.file("input"), out = dir.file("output"), err = dir.file("errors");
    std::ofstream(in, std::ios::binary) << input;

    // Windows takes a DLL from the program's own folder first: to run on
    // another library, the program runs from a copy in that library's folder
    // (a name of its own, as runs may go side by side).
    std::string image = program;
    if (!options.libraryDir.empty()) {
        // The scratch directory's name is part of the copy's name, so two runs in one process get
        // different copies.
        image = options.libraryDir + "/" + std::filesystem::path(program).stem().string() + "-" +
                std::to_string(_getpid()) + "-" +
                std::filesystem::path(dir.path()).filename().string() + ".exe";
        std::error_code failed;
        if (!std::filesystem::copy_file(program, image,
                                        std::filesystem::copy_options::overwrite_existing, failed))
            return run;
    }

    HANDLE inHandle = OpenInherited(in, false);
    HANDLE outHandle = OpenInherited(out, true);
    HANDLE errHandle = options.mergeErrors ? outHandle : OpenInherited(err, true);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inHandle;
    startup.hStdOutput = outHandle;
    startup.hStdError = errHandle;
    // The quotes keep a path with spaces together as one argument. CreateProcessW may write to
    // this buffer, so it has to be a modifiable string.
    std::wstring commandLine = L"\"" + Wide(image) + L"\"";
    std::vector<wchar_t> environment = EnvironmentBlock(options.environment);
    PROCESS_INFORMATION process{};
    // The process is created only when all the handles opened. Handle inheritance must be on for
    // the redirected streams to work, and the Unicode flag must match the wide environment block.
    const bool started = inHandle != INVALID_HANDLE_VALUE && outHandle != INVALID_HANDLE_VALUE &&
                         errHandle != INVALID_HANDLE_VALUE &&
                         CreateProcessW(Wide(image).c_str(), commandLine.data(), nullptr, nullptr,
                                        TRUE, CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
                                        environment.data(), nullptr, &startup, &process);
    if (started) {
        CloseHandle(process.hThread);
        const DWORD waited =
            WaitForSingleObject(process.hProcess, static_cast<DWORD>(options.timeout.count()));
        DWORD code = 0;
        if (waited == WAIT_OBJECT_0 && GetExitCodeProcess(process.hProcess, &code)) {
            // Keeps the low byte, as a POSIX status does: -1 arrives as 0xFFFFFFFF and becomes
            // 255, while 256 becomes 0.
            run.exitCode = static_cast<int>(code & 0xFF);
        } else {
            TerminateProcess(process.hProcess, 1);
            // TerminateProcess returns before the process is gone, and the program's files can't
            // be deleted until it is.
            WaitForSingleObject(process.hProcess, INFINITE);
        }
        CloseHandle(process.hProcess);
    }
    // When merged, errHandle is the same handle as outHandle, so a placeholder stands in for it
    // and it is closed only once.
    for (HANDLE h : {inHandle, outHandle, options.mergeErrors ? INVALID_HANDLE_VALUE : errHandle})
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    // The names differ only when a copy was made. It can go only now, as Windows does not delete
    // the image of a running program.
    if (image != program)
        DeleteFileW(Wide(image).c_str());
    run.output = ReadWhole(out);
    if (!options.mergeErrors)
        run.errors = ReadWhole(err);
    return run;
}

// The Windows console has no pseudo-terminal to drive a program through.
Terminal::Terminal(const std::string&, const RunOptions&) {}
Terminal::~Terminal() = default;
bool Terminal::ReadSome(std::string&, std::chrono::steady_clock::time_point) {
    return false;
}
bool Terminal::Type(const std::string&) {
    return false;
}
// No process was ever started here, so the result is the one for a program that did not exit
// normally.
int Terminal::Finish() {
    return -1;
}

}  // namespace portable
