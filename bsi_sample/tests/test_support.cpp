#include "test_support.h"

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
    output_ = std::make_unique<portable::ScratchFile>();
    outputFd_ = output_->fd();
    ASSERT_GE(outputFd_, 0);
    Input("");
}

void DormundTest::TearDown() {
    ConsoleSetStreams(0, 1);
    portable::CloseFd(inputFd_);
    inputFd_ = -1;
    output_.reset();
    outputFd_ = -1;
    g_hCard = BSI_NO_HANDLE;
}

void DormundTest::Input(const std::string& text) {
    int fds[2];
    ASSERT_TRUE(portable::MakePipe(fds));
    ASSERT_TRUE(portable::WriteAll(fds[1], text));
    portable::CloseFd(fds[1]);
    portable::CloseFd(inputFd_);
    inputFd_ = fds[0];
    ConsoleSetStreams(inputFd_, outputFd_);
}

std::string DormundTest::Output() {
    return output_->contents();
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
