// The DOS start-up's argument building: command tail split and program path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dos/dos_args.h"

namespace {

struct TailCase {
    const char* name;
    std::string tail;  // the bytes after the PSP's length byte
    int length;        // the length byte
    int maxArgs;
    std::vector<std::string> words;
};

std::vector<std::string> Split(std::string tail, int length, int maxArgs) {
    tail.resize(130, 'X');  // room for the terminator; bytes past `length` are noise
    std::vector<char*> argv(maxArgs + 4, nullptr);
    char* sentinel = reinterpret_cast<char*>(&argv);
    for (auto& a : argv) a = sentinel;
    uint16_t n = DosSplitCommandTail(&tail[0], static_cast<uint16_t>(length), argv.data(),
                                     static_cast<uint16_t>(maxArgs));
    std::vector<std::string> words;
    for (uint16_t i = 0; i < n; ++i) words.push_back(argv[i]);
    for (size_t i = n; i < argv.size(); ++i) EXPECT_EQ(argv[i], sentinel) << "argv[" << i << "] written";
    return words;
}

TEST(DosCommandTail, SplitsOnBlanksAndTabsUpToTheEnd) {
    const std::vector<TailCase> cases = {
        {"empty", "\r", 0, 8, {}},
        {"blanks only", "   \t \r", 5, 8, {}},
        {"one switch", " /h\r", 3, 8, {"/h"}},
        {"blanks and tabs", " /iNEW.ROM\t/oOld.rom  \t/q \r", 26, 8, {"/iNEW.ROM", "/oOld.rom", "/q"}},
        {"stops at CR", " /h\r /x", 7, 8, {"/h"}},
        {"stops at NUL", std::string(" /h\0/x", 6), 6, 8, {"/h"}},
        {"length cuts a word", " /iLONGNAME", 5, 8, {"/iLO"}},
        {"bytes past the length", " /q", 2, 8, {"/"}},
        {"more words than room", " a b c d\r", 8, 2, {"a", "b"}},
        {"quotes are ordinary", " \"a b\"\r", 6, 8, {"\"a", "b\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Split(c.tail, c.length, c.maxArgs), c.words);
    }
}

TEST(DosCommandTail, FullTailOf127Bytes) {
    std::string tail;
    for (int i = 0; i < 63; ++i) tail += " x";
    tail += " ";  // 127 bytes, no CR: the length ends it
    std::vector<std::string> words = Split(tail, 127, 64);
    EXPECT_EQ(words.size(), 63u);
}

// The environment as a byte array at linear address kBase.
std::string g_env;
constexpr uint32_t kBase = 0x1230;
uint8_t ReadEnv(uint32_t linear) {
    uint32_t i = linear - kBase;
    return i < g_env.size() ? static_cast<uint8_t>(g_env[i]) : 0xAA;
}

struct PathCase {
    const char* name;
    std::string env;
    uint16_t size;
    uint16_t result;
    std::string path;
};

TEST(DosProgramPath, ReadsThePathAfterTheVariables) {
    using namespace std::string_literals;
    const std::vector<PathCase> cases = {
        {"variables", "PATH=Z:\\\0PROMPT=$P$G\0\0\x01\0C:\\KOVDOS.EXE\0"s, 128, 1,
         "C:\\KOVDOS.EXE"},
        {"no variables", "\0\x01\0A:\\K.EXE\0"s, 128, 1, "A:\\K.EXE"},
        {"count zero", "A=1\0\0\0\0C:\\K.EXE\0"s, 128, 0, ""},
        {"cut to the buffer", "A=1\0\0\x01\0C:\\KOVDOS.EXE\0"s, 5, 1, "C:\\K"},
        {"no end within 32 KiB", std::string(0x8000, 'A'), 128, 0, ""},
        {"path runs off the block", "\0\x01\0"s + std::string(0x8000, 'P'), 128, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_env = c.env;
        std::string out(c.size + 4, '#');
        EXPECT_EQ(DosProgramPath(ReadEnv, kBase, &out[0], c.size), c.result);
        EXPECT_EQ(std::string(out.c_str()), c.path);
        EXPECT_EQ(out.substr(c.size), "####") << "wrote past the buffer";
    }
}

}  // namespace
