#include "tools/kovsim/power_sweep.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "vpc/dos.h"
#include "vpc/event_log.h"
#include "vpc/firmware.h"
#include "vpc/flash_chip.h"
#include "vpc/pc.h"
#include "vpc/rom_builder.h"

namespace kovsim {

namespace {

constexpr uint64_t kCmdErase = 0x22, kCmdWrite = 0x23;

void writeAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n <= 0) _exit(97);
        p += n;
        size -= static_cast<size_t>(n);
    }
}

void writeU32(int fd, uint32_t v) { writeAll(fd, &v, 4); }

template <typename T>
void writeVector(int fd, const std::vector<T>& v) {
    writeU32(fd, static_cast<uint32_t>(v.size()));
    if (!v.empty()) writeAll(fd, v.data(), v.size() * sizeof(T));
}

class Reader {
public:
    explicit Reader(std::string bytes) : bytes_(std::move(bytes)) {}
    uint32_t u32() {
        need(4);
        uint32_t v;
        std::memcpy(&v, bytes_.data() + at_, 4);
        at_ += 4;
        return v;
    }
    std::string text(uint32_t n) {
        need(n);
        std::string s = bytes_.substr(at_, n);
        at_ += n;
        return s;
    }
    template <typename T = uint32_t>
    std::vector<T> vec() {
        const uint32_t n = u32();
        need(size_t(n) * sizeof(T));
        std::vector<T> v(n);
        if (n) std::memcpy(v.data(), bytes_.data() + at_, size_t(n) * sizeof(T));
        at_ += size_t(n) * sizeof(T);
        return v;
    }

private:
    void need(size_t n) const {
        if (at_ + n > bytes_.size()) throw std::runtime_error("a sweep run ended without its result");
    }
    std::string bytes_;
    size_t at_ = 0;
};

// In the child: run, then send the result down the pipe.
[[noreturn]] void child(int fd, const vpc::BoardProfile& board, const std::string& disk, const RunOptions& o,
                        const std::vector<uint8_t>* reference) {
    try {
        vpc::Pc pc(board, disk);
        if (reference) pc.firmware().watchReads(*reference);
        RunOnPc(pc, o);
        IsolatedRun r;
        const vpc::Stop& stop = pc.stop();
        writeU32(fd, static_cast<uint32_t>(stop.kind));
        writeU32(fd, static_cast<uint32_t>(stop.exitCode));
        writeU32(fd, static_cast<uint32_t>(stop.message.size()));
        writeAll(fd, stop.message.data(), stop.message.size());
        writeU32(fd, pc.firmware().commandCount());
        std::vector<uint32_t> erases, eraseAddress, writes, writeAddress;
        std::vector<uint8_t> bytes;
        uint32_t n = 0, lastWrite = 0;
        for (const vpc::Event& e : pc.log().events()) {
            if (e.kind != "flash_cmd") continue;
            ++n;
            bytes.push_back(static_cast<uint8_t>(e.value("cmd")));
            if (e.value("cmd") == kCmdErase) {
                erases.push_back(n);
                eraseAddress.push_back(static_cast<uint32_t>(e.value("address")));
            }
            if (e.value("cmd") == kCmdWrite) {
                writes.push_back(n);
                writeAddress.push_back(static_cast<uint32_t>(e.value("address")));
                lastWrite = n;
            }
        }
        writeVector(fd, bytes);
        writeVector(fd, erases);
        writeVector(fd, eraseAddress);
        writeVector(fd, writes);
        writeVector(fd, writeAddress);
        writeU32(fd, lastWrite);
        writeU32(fd, pc.firmware().readsDiffering());
        std::vector<uint32_t> weak;
        for (const vpc::WeakCell& c : pc.flash().weakCells()) {
            weak.push_back(c.address);
            weak.push_back(c.mask);
        }
        writeVector(fd, weak);
        const std::vector<uint8_t>& flash = pc.flash().contents();
        writeU32(fd, static_cast<uint32_t>(flash.size()));
        writeAll(fd, flash.data(), flash.size());
    } catch (const std::exception& e) {
        writeU32(fd, 0xFFFFFFFFu);
        writeU32(fd, static_cast<uint32_t>(std::strlen(e.what())));
        writeAll(fd, e.what(), std::strlen(e.what()));
    }
    ::close(fd);
    _exit(0);
}

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

bool holdsRecord(const std::vector<uint8_t>& image, uint32_t offset, uint32_t size) {
    static const char* markers[] = {"$BKINFO$", "$BOOTSI$"};
    for (const char* m : markers) {
        auto begin = image.begin() + offset, end = image.begin() + offset + size;
        if (std::search(begin, end, m, m + 8) != end) return true;
    }
    return false;
}

}  // namespace

IsolatedRun RunIsolated(const vpc::BoardProfile& board, const std::string& disk, const RunOptions& options,
                        const std::vector<uint8_t>* reference) {
    std::fflush(stdout);
    std::fflush(stderr);
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::close(fds[0]);
        // The program's console text is not wanted here.
        int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
        child(fds[1], board, disk, options, reference);
    }
    ::close(fds[1]);
    std::string bytes;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Reader in(bytes);
    IsolatedRun r;
    const uint32_t kind = in.u32();
    if (kind == 0xFFFFFFFFu) throw std::runtime_error("sweep run: " + in.text(in.u32()));
    r.ending = static_cast<vpc::Stop::Kind>(kind);
    r.exitCode = static_cast<int>(in.u32());
    r.message = in.text(in.u32());
    r.commands = in.u32();
    r.commandBytes = in.vec<uint8_t>();
    r.erases = in.vec();
    r.eraseAddress = in.vec();
    r.writes = in.vec();
    r.writeAddress = in.vec();
    r.lastWrite = in.u32();
    r.readsDiffering = in.u32();
    const std::vector<uint32_t> weak = in.vec();
    for (size_t i = 0; i + 1 < weak.size(); i += 2) r.weak.push_back({weak[i], static_cast<uint8_t>(weak[i + 1])});
    const std::string flash = in.text(in.u32());
    r.flash.assign(flash.begin(), flash.end());
    return r;
}

PowerSweep::PowerSweep(const vpc::BoardProfile& board, const std::vector<uint8_t>& image,
                       const std::string& imageName, const std::vector<std::string>& args,
                       const std::string& workDir)
    : board_(board), image_(image), args_(args), work_(workDir), disk_(workDir + "/disk") {
    std::filesystem::create_directories(disk_);
    std::ofstream(disk_ + "/" + imageName, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    blocks_ = board_.blocks.empty() ? vpc::DefaultBlocks(board_.flashSizeKiB * 1024u) : board_.blocks;
    initial_ = vpc::FlashChip(board_).contents();
    RunOptions o;
    o.engine = "native";
    o.args = args_;
    clean_ = RunIsolated(board_, disk_, o);
    const uint32_t base = vpc::FlashBase(board_);
    windowLast_ = clean_.lastWrite;
    windowFirst_ = windowLast_;
    for (size_t i = 0; i < clean_.erases.size(); ++i) {
        const uint32_t address = clean_.eraseAddress[i];
        for (const vpc::BlockSpec& b : blocks_)
            if (b.address == address && holdsRecord(image_, address - base, b.size))
                windowFirst_ = std::min(windowFirst_, clean_.erases[i]);
    }
}

std::vector<uint32_t> PowerSweep::changingCommands() const {
    std::vector<uint32_t> out;
    for (uint32_t k = 1; k <= clean_.commandBytes.size(); ++k)
        if (clean_.commandBytes[k - 1] == kCmdErase || clean_.commandBytes[k - 1] == kCmdWrite) out.push_back(k);
    return out;
}

std::string PowerSweep::commandText(uint32_t k) const {
    auto addressed = [k](const char* name, const std::vector<uint32_t>& at, const std::vector<uint32_t>& address) {
        const auto it = std::lower_bound(at.begin(), at.end(), k);
        char text[40];
        std::snprintf(text, sizeof text, "%s %08Xh", name, address[size_t(it - at.begin())]);
        return std::string(text);
    };
    if (k == 0 || k > clean_.commandBytes.size()) return "no command";
    switch (clean_.commandBytes[k - 1]) {
    case kCmdErase: return addressed("erase", clean_.erases, clean_.eraseAddress);
    case kCmdWrite: return addressed("write", clean_.writes, clean_.writeAddress);
    case 0x20: return "open";
    case 0x21: return "read";
    case 0x24: return "close";
    case 0x25: return "reset";
    default: return "command";
    }
}

IsolatedRun PowerSweep::cutRun(uint32_t cut, const std::string& engine, const std::string& torn) const {
    RunOptions o;
    o.engine = engine;
    o.args = args_;
    vpc::BoardProfile first = board_;
    vpc::FaultSpec loss;
    loss.kind = "power_loss";
    loss.value = cut;
    loss.torn = torn;
    first.faults.push_back(loss);
    return RunIsolated(first, disk_, o);
}

CutPoint PowerSweep::run(uint32_t cut, const std::string& engine, const std::string& torn) const {
    const IsolatedRun first = cutRun(cut, engine, torn);
    CutPoint c = runAgainOver(first.flash, engine, first.weak);
    c.cut = cut;
    c.torn = torn;
    c.command = commandText(cut);
    c.lastWrite = cut == clean_.lastWrite;
    return c;
}

CutPoint PowerSweep::runAgainOver(const std::vector<uint8_t>& flash, const std::string& engine,
                                  const std::vector<vpc::WeakCell>& weak) const {
    CutPoint c;
    c.blocks = blockStates(flash, weak);
    c.boots = bootRegionSound(flash);
    c.weakAfterCut = weak.size();
    // The flash file and its weak cells, as kovsim's --flash-out leaves them.
    const std::string flashPath = work_ + "/flash-" + engine + ".bin";
    std::ofstream(flashPath, std::ios::binary)
        .write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
    vpc::WriteWeakCells(flashPath, weak);
    vpc::BoardProfile again = board_;
    again.flashFile = flashPath;
    RunOptions o;
    o.engine = engine;
    o.args = args_;
    c.second = RunIsolated(again, disk_, o, &image_);
    c.secondIsImage = c.second.flash == image_ && c.second.weak.empty();
    // A sweep keeps thousands of these: the flash and the command lists are not kept.
    std::vector<uint8_t>().swap(c.second.flash);
    std::vector<uint8_t>().swap(c.second.commandBytes);
    std::vector<uint32_t>().swap(c.second.writes);
    std::vector<uint32_t>().swap(c.second.writeAddress);
    std::filesystem::remove(flashPath);
    vpc::WriteWeakCells(flashPath, {});
    return c;
}

std::string PowerSweep::blockStates(const std::vector<uint8_t>& flash, const std::vector<vpc::WeakCell>& weak) const {
    const uint32_t base = vpc::FlashBase(board_);
    std::string out;
    for (const vpc::BlockSpec& b : blocks_) {
        const auto at = b.address - base;
        auto f = flash.begin() + at, fe = f + b.size;
        // The image's bytes but for weak bits.
        bool weakInBlock = false, imageButWeak = true;
        for (const vpc::WeakCell& w : weak) {
            if (w.address < b.address || w.address - b.address >= b.size) continue;
            weakInBlock = true;
            imageButWeak = imageButWeak && ((flash[w.address - base] ^ image_[w.address - base]) & ~w.mask) == 0;
        }
        if (weakInBlock) {
            for (uint32_t i = at; imageButWeak && i < at + b.size; ++i) {
                if (flash[i] == image_[i]) continue;
                imageButWeak = std::any_of(weak.begin(), weak.end(), [&](const vpc::WeakCell& w) {
                    return w.address - base == i && ((flash[i] ^ image_[i]) & ~w.mask) == 0;
                });
            }
            out += imageButWeak ? 'W' : 'X';
            continue;
        }
        if (std::equal(f, fe, image_.begin() + at)) out += 'N';
        else if (std::equal(f, fe, initial_.begin() + at)) out += 'O';
        else if (std::all_of(f, fe, [](uint8_t v) { return v == 0xFF; })) out += 'E';
        else out += 'X';
    }
    return out;
}

// The image's boot-block check: the region of the last bootBlockCount blocks,
// its dwords after the "ZULEBBLK" header's length summing to zero.
bool PowerSweep::bootRegionSound(const std::vector<uint8_t>& flash) const {
    const size_t count = blocks_.size();
    const size_t boot = std::min<size_t>(board_.bootBlockCount, count);
    if (boot == 0) return true;
    const uint32_t start = blocks_[count - boot].address - vpc::FlashBase(board_);
    uint32_t size = 0;
    for (size_t i = count - boot; i < count; ++i) size += blocks_[i].size;
    const uint8_t* r = flash.data() + start;
    uint32_t from = 0;
    if (size >= 16 && std::memcmp(r, "ZULEBBLK", 8) == 0) from = le32(r + 12);
    if (from > size) return false;
    uint32_t sum = 0;
    for (uint32_t at = from; at + 4 <= size; at += 4) sum += le32(r + at);
    return sum == 0;
}

std::vector<SweepRow> GroupCuts(const std::vector<CutPoint>& cuts) {
    std::vector<SweepRow> rows;
    for (const CutPoint& c : cuts) {
        if (!rows.empty()) {
            SweepRow& last = rows.back();
            const CutPoint& s = last.sample;
            if (s.blocks == c.blocks && s.boots == c.boots && OutcomeText(s) == OutcomeText(c)) {
                last.last = c.cut;
                continue;
            }
        }
        rows.push_back({c.cut, c.cut, c});
    }
    return rows;
}

std::string OutcomeText(const CutPoint& c) {
    char code[8];
    std::snprintf(code, sizeof code, "%02Xh", c.second.exitCode & 0xFF);
    std::string s;
    switch (c.second.ending) {
    case vpc::Stop::Exit: s = std::string("exit ") + code; break;
    case vpc::Stop::Reset: s = "reset"; break;
    case vpc::Stop::PowerLoss: s = "power lost"; break;
    case vpc::Stop::Fault: s = "fault: " + c.second.message; break;
    default: s = "no ending"; break;
    }
    s += c.secondIsImage ? ", flash = image"
         : c.second.weak.empty() ? ", flash differs from the image"
                                 : ", weak cells left in the flash";
    if (c.seenFalseSuccess()) s += "  FALSE SUCCESS (a read saw other bytes)";
    if (c.unseenFalseSuccess()) s += "  FALSE SUCCESS (every read returned the image's bytes)";
    return s;
}

}  // namespace kovsim
