// Fixture for the in-process tests: console input from a pipe, output
// captured, the BSI double reset, and a way to make one allocation fail.
#ifndef BSI_SAMPLE_TESTS_TEST_SUPPORT_H
#define BSI_SAMPLE_TESTS_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bsi_double.h"
#include "dormund.h"
#include "portable.h"

// Makes the n-th allocation from now (n = 1: the next one) return nullptr;
// the others succeed.
void FailNthAllocation(int n);

constexpr uint32_t kHandle = 0x00010001;
inline const std::string kHandleText = "0x00010001";
inline const std::string kErrorText = "card said no";

class DormundTest : public ::testing::Test {
  public:
    static void Queue(const std::string& function, const bsidouble::Answer& answer) {
        bsidouble::Queue(function, answer);
    }
    static void Fail(const std::string& function, uint32_t status) {
        bsidouble::Queue(function, bsidouble::Answer{status});
    }

    // The library offers the one reader "Reader A" and connects to it with
    // kHandle; the reader choice is the caller's input line.
    static void OneReader();

    // Forgets every answer and call; the library's error text stays kErrorText.
    static void ResetDouble();

  protected:
    void SetUp() override;
    void TearDown() override;

    // Everything the console will read, from the start of the test.
    void Input(const std::string& text);
    // Everything printed since the test began, as UTF-8.
    std::string Output();
    const std::vector<std::string>& Calls() { return bsidouble::Calls(); }

  private:
    int inputFd_ = -1;
    int outputFd_ = -1;
    std::unique_ptr<portable::ScratchFile> output_;
};

// The console text of a PrintLastError whose library text is kErrorText.
inline std::string Diagnosis() {
    return "\nLast BSI return code diagnosis: |" + kErrorText + "|";
}

// The calls of a PrintLastError on the connected card.
inline std::string ErrorTextCall(const std::string& handle = kHandleText) {
    return "gscBsiUtilGetExtendedErrorText(" + handle + ")";
}

// The console text and the calls of a connection to "Reader A" with kHandle.
std::string ConnectedText();
std::vector<std::string> ConnectCalls();

// The closing step's disconnection, succeeding.
inline std::string DisconnectCall() {
    return "gscBsiUtilDisconnect(" + kHandleText + ")";
}

// calls followed by more calls.
std::vector<std::string> Join(std::vector<std::string> calls, const std::vector<std::string>& more);

#endif  // BSI_SAMPLE_TESTS_TEST_SUPPORT_H
