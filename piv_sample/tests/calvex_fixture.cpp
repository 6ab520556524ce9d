#include "calvex_fixture.h"

#include <cstdio>
#include <cstring>

#include "calvex.h"
#include "console.h"
#include "portable.h"

void CalvexTest::SetUp() {
    pivdouble::Reset();
    std::memset(g_szMiddlewareVersion, 0, sizeof g_szMiddlewareVersion);
    out_ = std::make_unique<portable::ScratchFile>();
    ASSERT_GE(out_->fd(), 0);
    Input("");
}

void CalvexTest::TearDown() {
    for (const Call& call : pivdouble::Calls()) {
        EXPECT_TRUE(call.expected) << "unscripted call: " << pivdouble::CallToLine(call);
    }
    EXPECT_EQ(pivdouble::Pending(), 0u) << "scripted answers left untaken";
    ConsoleSetStreams(0, 1);
    portable::CloseFd(in_);
    out_.reset();
}

void CalvexTest::Input(const std::string& text) {
    int p[2];
    ASSERT_TRUE(portable::MakePipe(p));
    ASSERT_TRUE(portable::WriteAll(p[1], text));
    portable::CloseFd(p[1]);
    portable::CloseFd(in_);
    in_ = p[0];
    ConsoleSetStreams(in_, out_->fd());
}

std::string CalvexTest::Output() {
    return out_->contents();
}

std::vector<Fn> CalvexTest::CallFns() {
    std::vector<Fn> fns;
    for (const Call& call : pivdouble::Calls()) fns.push_back(call.fn);
    return fns;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char group[4];
    for (uint8_t b : bytes) {
        std::snprintf(group, sizeof group, "%02X ", b);
        text += group;
    }
    return text;
}

std::string ReaderList(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) list += name + '\0';
    return list + '\0';
}

Answer ReaderListAnswer(const std::vector<std::string>& names) {
    const std::string list = ReaderList(names);
    return Answer{Fn::Connect, 0, static_cast<uint32_t>(list.size()), std::nullopt,
                  std::vector<uint8_t>(list.begin(), list.end())};
}

void ExpectPreamble(const std::vector<std::string>& readers, uint32_t handle) {
    pivdouble::Expect(ReaderListAnswer(readers));
    pivdouble::Expect(Answer{Fn::Connect, 0, std::nullopt, handle});
    pivdouble::Expect(Answer{Fn::Select, 0});
}

std::string PreambleOutput(const std::vector<std::string>& readers) {
    return Menu("Select a reader:", readers) + kChoicePrompt + "\n";
}

std::vector<uint8_t> Repeat(uint8_t value, size_t count) {
    return std::vector<uint8_t>(count, value);
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}
