// The DOS loader on its own: what it writes into memory and which images and
// arenas it refuses.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tools/kovsim/dos_loader.h"
#include "vpc/memory.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A bump arena over [start, end) paragraphs.
struct FakeArena {
    uint16_t next = 0x1000, end = 0x9000;
    std::vector<std::pair<uint16_t, uint16_t>> given;
    // The callbacks hold a pointer to this object, so it must outlive the returned Arena. In
    // return a test can read next and given after the load.
    kovsim::Arena arena() {
        kovsim::Arena a;
        a.allocate = [this](uint16_t paragraphs) -> uint16_t {
            // The subtraction is done in int. A request for exactly the rest is granted and leaves
            // next equal to end; a larger one gets 0, the refusal value, and changes nothing.
            if (paragraphs > end - next) return 0;
            given.push_back({next, paragraphs});
            uint16_t seg = next;
            next = static_cast<uint16_t>(next + paragraphs);
            return seg;
        };
        a.largest = [this] { return static_cast<uint16_t>(end - next); };
        return a;
    }
};

// Builds an MZ file whose header fields need not agree with fileSize, which the refusal cases
// depend on. Words not set here, such as the initial SS, SP, IP and CS, keep the 90h filler.
// fileSize must be at least 1Ah, because the last put writes bytes 18h and 19h.
Bytes mz(uint16_t lastPage, uint16_t pages, uint16_t relocs, uint16_t headerParas, uint16_t minAlloc,
         uint16_t maxAlloc, size_t fileSize) {
    Bytes b(fileSize, 0x90);
    auto put = [&](size_t at, uint16_t v) {
        b[at] = static_cast<uint8_t>(v);
        b[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    b[0] = 'M';
    b[1] = 'Z';
    put(0x02, lastPage);
    put(0x04, pages);
    put(0x06, relocs);
    put(0x08, headerParas);
    put(0x0A, minAlloc);
    put(0x0C, maxAlloc);
    put(0x18, 0x1C);
    return b;
}

TEST(DosLoader, ComGetsPspTailEnvironmentAndAllMemory) {
    vpc::Memory m(0);
    FakeArena fa;
    const Bytes com = {0xCD, 0x20};
    const kovsim::LoadedProgram p = kovsim::LoadDosProgram(m, fa.arena(), com, "C:\\T.COM", {"/a", "B"});
    ASSERT_EQ(fa.given.size(), 2u);
    EXPECT_EQ(fa.given[0].first, p.environment);
    EXPECT_EQ(fa.given[1].first, p.psp);
    EXPECT_EQ(fa.next, fa.end) << "a .COM program owns all free memory";
    const uint32_t psp = p.psp * 16u;
    EXPECT_EQ(m.read16(psp + 0x00), 0x20CD);
    EXPECT_EQ(m.read16(psp + 0x02), fa.end) << "top of the program's memory";
    EXPECT_EQ(m.read16(psp + 0x2C), p.environment);
    EXPECT_EQ(m.read8(psp + 0x80), 5);
    char tail[6] = {};
    m.read(psp + 0x81, tail, 6);
    EXPECT_EQ(std::string(tail, 6), " /a B\r") << "the tail, then CR";
    EXPECT_EQ(m.read16(psp + 0x100), 0x20CD);
    EXPECT_EQ(p.cs, p.psp);
    EXPECT_EQ(p.ip, 0x100);
    EXPECT_EQ(p.sp, 0xFFFE);
    // The stack starts with a zero word, so a near RET from the program jumps to offset 0 of the
    // PSP, where the INT 20h checked above ends it.
    EXPECT_EQ(m.read16(p.ss * 16u + p.sp), 0) << "RET leads to PSP:0000";
    // Environment: variables, an empty string, a count of 1, the path.
    std::string env(64, '\0');
    m.read(p.environment * 16u, &env[0], 64);
    // The first pair of NULs is the end of the last variable and the empty string after it. The
    // count word therefore starts at end + 2 and the path at end + 4.
    const size_t end = env.find(std::string("\0\0", 2));
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(env.substr(end + 2, 2), std::string("\1\0", 2));
    EXPECT_EQ(env.substr(end + 4, 9), std::string("C:\\T.COM\0", 9));
}

TEST(DosLoader, ExeBlockFollowsMinAndMaxAlloc) {
    vpc::Memory m(0);
    FakeArena fa;
    // 32-byte header + 100h bytes of image; min 10h, max 40h extra paragraphs.
    const Bytes exe = mz(0x120 % 512, 1, 0, 2, 0x10, 0x40, 0x120);
    const kovsim::LoadedProgram p = kovsim::LoadDosProgram(m, fa.arena(), exe, "C:\\T.EXE", {});
    EXPECT_TRUE(p.isExe);
    // PSP 10h, image 10h, extra 40h: 60h paragraphs. The arena has 8000h free, so the block gets
    // the maximum and not just the minimum.
    EXPECT_EQ(p.blockParagraphs, 0x10 + 0x10 + 0x40);
    EXPECT_EQ(m.read16(p.psp * 16u + 0x02), p.psp + p.blockParagraphs);
    EXPECT_EQ(p.imageLinear, (p.psp + 0x10u) * 16u);
    EXPECT_EQ(p.imageSize, 0x100u);
}

struct RefusalCase {
    const char* name;
    Bytes image;
    uint16_t arenaParagraphs;
    const char* message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class DosLoaderRefuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(DosLoaderRefuses, WithAMessage) {
    const RefusalCase& c = GetParam();
    vpc::Memory m(0);
    FakeArena fa;
    fa.end = static_cast<uint16_t>(fa.next + c.arenaParagraphs);
    try {
        kovsim::LoadDosProgram(m, fa.arena(), c.image, "C:\\T.EXE", {});
        FAIL() << "loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
}

// Four full pages claim 2048 bytes of a 64-byte file, and 8 header paragraphs need 128. A .COM may
// have 64 KiB less the 100h bytes of the PSP, 65,280, so FF01h is one too many. In the last case
// PSP and program need 20h paragraphs, more than the 18h there are, even before the environment.
INSTANTIATE_TEST_SUITE_P(
    Table, DosLoaderRefuses,
    ::testing::Values(
        RefusalCase{"truncated_header", {'M', 'Z', 0, 0}, 0x8000, "truncated"},
        RefusalCase{"no_pages", mz(0, 0, 0, 2, 0, 0, 0x40), 0x8000, "size fields"},
        RefusalCase{"pages_beyond_file", mz(0, 4, 0, 2, 0, 0, 0x40), 0x8000, "more than the file"},
        RefusalCase{"header_beyond_file", mz(0x40, 1, 0, 8, 0, 0, 0x40), 0x8000, "more than the file"},
        RefusalCase{"relocations_beyond_file", mz(0x40, 1, 50, 2, 0, 0, 0x40), 0x8000, "relocation"},
        RefusalCase{"min_alloc_beyond_arena", mz(0x40, 1, 0, 2, 0x2000, 0xFFFF, 0x40), 0x1000, "not enough"},
        RefusalCase{"com_too_large", Bytes(0xFF01, 0x90), 0x8000, "65,280"},
        RefusalCase{"com_without_room", Bytes(0x100, 0x90), 0x0018, "not enough"}),
    [](const ::testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.name); });

TEST(DosLoader, MapSymbolReadsTheLinkersLine) {
    const std::string map =
        " .text          0x000064b4       0x2 probe.o\n"
        "                0x0000648f                DosLimitProbe\n"
        "                0x000064b4                DosLimitProbeRead\n"
        "                0x000064c0                DosLimitProbeReadX\n";
    // The whole name has to match: DosLimitProbe is a prefix of two other symbols and must still
    // give its own address, while DosLimit finds nothing.
    EXPECT_EQ(kovsim::MapSymbol(map, "DosLimitProbeRead"), 0x64B4u);
    EXPECT_EQ(kovsim::MapSymbol(map, "DosLimitProbe"), 0x648Fu);
    EXPECT_FALSE(kovsim::MapSymbol(map, "DosLimit"));
    EXPECT_FALSE(kovsim::MapSymbol("", "DosLimitProbeRead"));
}

TEST(DosLoader, CommandTailLimit) {
    EXPECT_EQ(kovsim::CommandTail({"/h"}), " /h");
    // 125 characters and the added space make 126, the most that fits: the 128 bytes from PSP:0080
    // also hold the count byte and the CR.
    EXPECT_EQ(kovsim::CommandTail({std::string(125, 'x')}).size(), 126u);
    EXPECT_THROW(kovsim::CommandTail({std::string(126, 'x')}), std::runtime_error);
    EXPECT_THROW(kovsim::CommandTail({"a\rb"}), std::runtime_error);
}

}  // namespace
