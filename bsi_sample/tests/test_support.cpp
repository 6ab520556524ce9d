#include "test_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "console.h"

namespace {
int g_allocationCount = 0;
int g_failingAllocation = 0;
}  // namespace

void FailNthAllocation(int n) {
    g_failingAllocation = g_allocationCount + n;
}

void* AllocateZeroed(size_t size) {
    if (++g_allocationCount == g_failingAllocation)
        return nullptr;
    return std::calloc(1, size);
}

void DormundTest::ResetDouble() {
    bsidouble::Reset();
    bsidouble::SetDefault("gscBsiUtilGetExtendedErrorText", bsidouble::Answer{0, kErrorText});
}

void DormundTest::SetUp() {
    ResetDouble();
    g_hCard = BSI_NO_HANDLE;
    g_failingAllocation = 0;
    g_allocationCount = 0;
    outputFd_ = memfd_create("dormund-output", 0);
    ASSERT_GE(outputFd_, 0);
    Input("");
}

void DormundTest::TearDown() {
    ConsoleSetStreams(0, 1);
    if (inputFd_ >= 0)
        close(inputFd_);
    if (outputFd_ >= 0)
        close(outputFd_);
    g_hCard = BSI_NO_HANDLE;
}

void DormundTest::Input(const std::string& text) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fds[1]);
    if (inputFd_ >= 0)
        close(inputFd_);
    inputFd_ = fds[0];
    ConsoleSetStreams(inputFd_, outputFd_);
}

std::string DormundTest::Output() {
    std::string text;
    char chunk[4096];
    ssize_t n;
    for (off_t offset = 0; (n = pread(outputFd_, chunk, sizeof chunk, offset)) > 0; offset += n) {
        text.append(chunk, static_cast<size_t>(n));
    }
    return text;
}

void DormundTest::OneReader() {
    const std::string list("Reader A\0\0", 10);
    Queue("gscBsiUtilGetReaderList", {0, list});
    Queue("gscBsiUtilGetReaderList", {0, list});
    Queue("gscBsiUtilConnect", {0, {}, {}, kHandle, {}});
}

std::string ConnectedText() {
    return "\nSelect a reader:\n\t 1: Reader A|\n\nEnter Reader choice :  Card Connection handle : "
           "65537\n";
}

std::vector<std::string> ConnectCalls() {
    return {"gscBsiUtilGetReaderList(null,0)", "gscBsiUtilGetReaderList(buf,10)",
            "gscBsiUtilConnect(\"Reader A\",9)"};
}

std::vector<std::string> Join(std::vector<std::string> calls,
                              const std::vector<std::string>& more) {
    calls.insert(calls.end(), more.begin(), more.end());
    return calls;
}
