// Buffered streams and console printing on the virtual PC's DOS, through the
// machine seam, as the program uses them.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/libc/kstdio.h"
#include "platform/virtual/virtual_machine.h"
#include "vpc/board.h"
#include "vpc/dos.h"
#include "vpc/pc.h"

namespace fs = std::filesystem;

namespace {

class Streams : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "kovdos-libc-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        pc_ = std::make_unique<vpc::Pc>(vpc::DemoBoard(), dir_.string());
        uint16_t seg = pc_->dos().allocate(0x1000, 0);
        ASSERT_NE(0, seg);
        nearSegment_ = seg;
        VirtualMachineAttach(pc_.get(), uint32_t(seg) << 4);
        klibcReset();
    }
    void TearDown() override {
        klibcReset();
        VirtualMachineAttach(nullptr, 0);
        pc_.reset();
        fs::remove_all(dir_);
    }
    void WriteHost(const std::string& name, const std::string& bytes) {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
    }
    std::string ReadHost(const std::string& name) {
        std::ifstream in(dir_ / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static std::string Pattern(size_t n, unsigned seed) {
        std::string s(n, '\0');
        std::mt19937 g(seed);
        for (char& c : s) c = static_cast<char>(g());
        return s;
    }

    fs::path dir_;
    std::unique_ptr<vpc::Pc> pc_;
    uint16_t nearSegment_ = 0;
};

// Random reads, writes, seeks and single-character reads on one "r+b" stream,
// checked step by step against a plain string: every buffer hand-over between
// reading and writing is crossed many times.
TEST_F(Streams, MixedOperationsMatchAModel) {
    std::string model = Pattern(3000, 1);
    WriteHost("DATA.BIN", model);
    KFile* f = kfopen("DATA.BIN", "r+b");
    ASSERT_NE(nullptr, f);
    std::mt19937 g(7);
    size_t pos = 0;
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        int op = static_cast<int>(g() % 6);
        uint32_t n = g() % 3 == 0 ? g() % 1500 : g() % 40;
        if (op == 0) {
            std::vector<char> got(n + 1, '#');
            uint32_t r = kfread(got.data(), 1, n, f);
            size_t expect = pos < model.size() ? std::min<size_t>(n, model.size() - pos) : 0;
            ASSERT_EQ(expect, r);
            if (r != 0) ASSERT_EQ(0, model.compare(pos, r, got.data(), r));
            pos += r;
        } else if (op == 1) {
            std::string data = Pattern(n, static_cast<unsigned>(step));
            ASSERT_EQ(n, kfwrite(data.data(), 1, n, f));
            if (n != 0) {  // writing nothing extends nothing
                if (pos > model.size()) model.resize(pos, '\0');
                model.replace(pos, std::min<size_t>(n, model.size() - pos), data);
                pos += n;
            }
        } else if (op == 2) {
            uint32_t to = g() % (model.size() + 100);
            ASSERT_EQ(0, kfseek(f, static_cast<int32_t>(to), KSEEK_SET));
            pos = to;
        } else if (op == 3) {
            int32_t delta = static_cast<int32_t>(g() % 200) - 100;
            if (int64_t(pos) + delta < 0) delta = 0;
            ASSERT_EQ(0, kfseek(f, delta, KSEEK_CUR));
            pos += delta;
        } else if (op == 4) {
            int32_t back = -static_cast<int32_t>(g() % 50);
            ASSERT_EQ(0, kfseek(f, back, KSEEK_END));
            // The end includes bytes still in the stream's buffer.
            pos = model.size() + back;
        } else {
            int c = kfgetc(f);
            if (pos < model.size()) {
                ASSERT_EQ(static_cast<uint8_t>(model[pos]), c);
                ++pos;
            } else {
                ASSERT_EQ(KEOF, c);
            }
        }
        ASSERT_EQ(static_cast<int32_t>(pos), kftell(f)) << "op " << op << " n " << n << " size " << model.size();
    }
    ASSERT_EQ(0, kfclose(f));
    EXPECT_EQ(model, ReadHost("DATA.BIN"));
}

// Peeking at the read-ahead bytes and skipping some of them, among reads,
// writes and seeks: the bytes seen and the position are those of as many
// kfgetc calls.
TEST_F(Streams, PeekAndSkipHandOutWhatGetcWould) {
    std::string model = Pattern(2000, 3);
    WriteHost("DATA.BIN", model);
    KFile* f = kfopen("DATA.BIN", "r+b");
    ASSERT_NE(nullptr, f);
    std::mt19937 g(11);
    size_t pos = 0;
    for (int step = 0; step < 2000; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        int op = static_cast<int>(g() % 5);
        if (op <= 1) {
            const uint8_t* data = nullptr;
            uint16_t n = kfpeek(f, &data);
            size_t left = pos < model.size() ? model.size() - pos : 0;
            ASSERT_LE(n, left);
            if (left != 0) ASSERT_NE(0, n);
            if (n != 0) ASSERT_EQ(0, model.compare(pos, n, reinterpret_cast<const char*>(data), n));
            uint16_t take = n != 0 ? uint16_t(g() % (n + 1)) : 0;
            kfskip(f, take);
            pos += take;
        } else if (op == 2) {
            int c = kfgetc(f);
            ASSERT_EQ(pos < model.size() ? static_cast<uint8_t>(model[pos]) : KEOF, c);
            if (pos < model.size()) ++pos;
        } else if (op == 3) {
            std::string data = Pattern(g() % 30 + 1, static_cast<unsigned>(step));
            ASSERT_EQ(data.size(), kfwrite(data.data(), 1, uint32_t(data.size()), f));
            if (pos > model.size()) model.resize(pos, '\0');
            model.replace(pos, std::min<size_t>(data.size(), model.size() - pos), data);
            pos += data.size();
        } else {
            uint32_t to = g() % (model.size() + 20);
            ASSERT_EQ(0, kfseek(f, static_cast<int32_t>(to), KSEEK_SET));
            pos = to;
        }
        ASSERT_EQ(static_cast<int32_t>(pos), kftell(f));
    }
    ASSERT_EQ(0, kfclose(f));
    EXPECT_EQ(model, ReadHost("DATA.BIN"));
}

TEST_F(Streams, OpenModesAndRefusals) {
    WriteHost("OLD.ROM", "old contents");
    EXPECT_EQ(nullptr, kfopen("MISSING.ROM", "rb"));
    EXPECT_EQ(nullptr, kfopen("OLD.ROM", "a+"));
    EXPECT_EQ(nullptr, kfopen(std::string(200, 'A').c_str(), "w+b"));
    EXPECT_EQ(nullptr, kfopen("..\\OUT.ROM", "w+b"));

    KFile* ro = kfopen("old.rom", "rb");
    ASSERT_NE(nullptr, ro);
    // DOS refuses writes on a read-only handle: seen when the buffer goes out.
    kfwrite("x", 1, 1, ro);
    EXPECT_EQ(KEOF, kfflush(ro));
    EXPECT_EQ("old contents", ReadHost("OLD.ROM"));

    KFile* w = kfopen("OLD.ROM", "w+b");
    ASSERT_NE(nullptr, w);
    EXPECT_EQ("", ReadHost("OLD.ROM"));  // emptied at once
    kfclose(w);
    kfclose(ro);

    // The table is small and fixed; a closed slot can be used again.
    std::vector<KFile*> open;
    for (KFile* f; (f = kfopen("OLD.ROM", "rb")) != nullptr;) {
        open.push_back(f);
        ASSERT_LT(open.size(), 20u);
    }
    EXPECT_EQ(6u, open.size());
    kfclose(open[2]);
    // A closed stream is no longer usable.
    char b;
    EXPECT_EQ(0u, kfread(&b, 1, 1, open[2]));
    EXPECT_EQ(KEOF, kfclose(open[2]));
    EXPECT_NE(nullptr, kfopen("OLD.ROM", "rb"));
}

TEST_F(Streams, EndOfFile) {
    WriteHost("AB.TXT", "ab");
    KFile* f = kfopen("AB.TXT", "rb");
    ASSERT_NE(nullptr, f);
    EXPECT_EQ('a', kfgetc(f));
    EXPECT_FALSE(kfeof(f));
    EXPECT_EQ('b', kfgetc(f));
    EXPECT_EQ(KEOF, kfgetc(f));
    EXPECT_TRUE(kfeof(f));
    EXPECT_EQ(0, kfseek(f, 0, KSEEK_SET));
    EXPECT_FALSE(kfeof(f));
    // Whole items only: 2 bytes hold no 4-byte item.
    uint32_t word;
    EXPECT_EQ(0u, kfread(&word, 4, 1, f));
    EXPECT_TRUE(kfeof(f));
    EXPECT_EQ(0, kfseek(f, 0, KSEEK_END));
    EXPECT_EQ(2, kftell(f));
}

TEST_F(Streams, FarTransfersGoStraightFromConventionalMemory) {
    const uint32_t kSrc = 0x30000, kDst = 0x50000, kLen = 100000;  // more than 64 KiB
    std::string data = Pattern(kLen, 3);
    pc_->memory().write(kSrc, data.data(), kLen);
    KFile* f = kfopen("FAR.BIN", "w+b");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(5u, kfwrite("head:", 1, 5, f));  // pending near bytes go first
    EXPECT_EQ(kLen, kfwriteFar(LinearToFar(kSrc), 1, kLen, f));
    EXPECT_EQ(static_cast<int32_t>(kLen + 5), kftell(f));

    ASSERT_EQ(0, kfseek(f, 5, KSEEK_SET));
    pc_->log().clear();
    EXPECT_EQ(kLen, kfreadFar(MakeFar(kDst >> 4, 0), 1, kLen, f));  // counts beyond 16 bits
    std::string back(kLen, '\0');
    pc_->memory().read(kDst, back.data(), kLen);
    EXPECT_EQ(data, back);
    // DS:DX addressed the caller's buffer, not the near transfer area.
    for (const vpc::Event& e : pc_->log().ofKind("dos"))
        if (e.value("ah") == 0x3F) EXPECT_NE(nearSegment_, e.value("ds", nearSegment_)) << e.text;

    // Short at the end: whole 4-byte items only, and the far buffer gets just those.
    pc_->memory().fill(kDst, 0xEE, 16);
    ASSERT_EQ(0, kfseek(f, static_cast<int32_t>(kLen + 5 - 6), KSEEK_SET));
    EXPECT_EQ(1u, kfreadFar(MakeFar(kDst >> 4, 0), 4, 4, f));
    EXPECT_EQ(0xEE, pc_->memory().read8(kDst + 6));
    EXPECT_EQ(static_cast<uint8_t>(data[kLen - 6]), pc_->memory().read8(kDst));
    kfclose(f);
    EXPECT_EQ("head:" + data, ReadHost("FAR.BIN"));
}

TEST_F(Streams, ConsoleTextReachesDosWithEachCall) {
    kprintf("Block %2d of %d\r", 3, 12);
    EXPECT_EQ("Block  3 of 12\r", pc_->dos().consoleBytes());
    // Line ends go out as CR LF, never split between writes however long the text.
    // (The virtual DOS shows CR LF as "\n" only when both came in one write.)
    for (size_t len : {0, 125, 126, 127, 700}) {
        SCOPED_TRACE(len);
        std::string bytes = pc_->dos().consoleBytes();
        std::string shown = pc_->dos().console();
        std::string text(len, 'x');
        EXPECT_EQ(static_cast<int>(len + 3), kprintf("[%s]\n", text.c_str()));
        EXPECT_EQ(bytes + "[" + text + "]\r\n", pc_->dos().consoleBytes());
        EXPECT_EQ(shown + "[" + text + "]\n", pc_->dos().console());
    }
    kprintf("\n ok\r\n");
    std::string shown = pc_->dos().console();
    EXPECT_EQ("\n ok\r\n", shown.substr(shown.size() - 6));
}

TEST_F(Streams, ExitFlushesAndClosesEverything) {
    KFile* f = kfopen("SAVE.ROM", "w+b");
    ASSERT_NE(nullptr, f);
    kfwrite("pending", 1, 7, f);
    EXPECT_EQ("", ReadHost("SAVE.ROM"));
    try {
        kexit(0x1234);
        FAIL() << "kexit returned";
    } catch (const VirtualMachineStopped& s) {
        EXPECT_EQ(vpc::Stop::Exit, s.stop.kind);
        EXPECT_EQ(0x34, s.stop.exitCode);
    }
    EXPECT_EQ("pending", ReadHost("SAVE.ROM"));
    EXPECT_TRUE(pc_->dos().openFiles().empty());
}

}  // namespace
