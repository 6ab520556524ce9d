/*
 * Shared ground of the calvex unit tests: a fixture that feeds the console
 * from a pipe, collects what it prints, and starts each test with an empty
 * script of the PIV double; and the console texts the tests expect, put
 * together from the program's quoted texts.
 */
#ifndef CALVEX_FIXTURE_H
#define CALVEX_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "calvex_texts.h"
#include "piv_double.h"
#include "portable.h"

using pivdouble::Answer;
using pivdouble::Call;
using pivdouble::Fn;

class CalvexTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    /* What the user types, all of it; end of input follows. */
    void Input(const std::string& text);
    /* Everything printed so far, as UTF-8. */
    std::string Output();
    /* The recorded calls, each as its function only. */
    std::vector<Fn> CallFns();

  private:
    // A file of its own, not tmpfile(): the Windows runtime names those in
    // one shared folder, and tests running side by side can take one name.
    std::unique_ptr<portable::ScratchFile> out_;
    int in_ = -1;
};

/* Console texts. */
std::string Hex(const std::vector<uint8_t>& bytes);  // as DisplayData shows them

/* Scripts. */
std::string ReaderList(
    const std::vector<std::string>& names);  // each with its NUL, then one more NUL
Answer ReaderListAnswer(const std::vector<std::string>& names);
/* The list, a connection with the given handle and the application selected. */
void ExpectPreamble(const std::vector<std::string>& readers, uint32_t handle);
/* What the user sees of a preamble in which reader 1 is chosen. */
std::string PreambleOutput(const std::vector<std::string>& readers);
std::vector<uint8_t> Repeat(uint8_t value, size_t count);
std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts);

#endif /* CALVEX_FIXTURE_H */
