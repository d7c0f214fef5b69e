// Shared set-up of the fuzz targets: one virtual PC for the run, booted anew
// for each input (board chosen by the target), the program's state back at its
// start values, seed inputs written when KOVDOS_FUZZ_WRITE_SEEDS names a
// folder, and a watch on the program's memory accesses.
#ifndef KOVDOS_FUZZ_HARNESS_H
#define KOVDOS_FUZZ_HARNESS_H

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "base/command_line.h"
#include "base/console.h"
#include "base/exit_codes.h"
#include "base/exit_program.h"
#include "base/flash_layout.h"
#include "base/rom_file.h"
#include "base/update_state.h"
#include "flash/service_commands.h"
#include "flash/service_discovery.h"
#include "image/main_checksum.h"
#include "image/rom_acceptance.h"
#include "image/rom_info_records.h"
#include "platform/ext_mem_blocks.h"
#include "platform/ext_mem_discovery.h"
#include "platform/flat_mode.h"
#include "platform/libc/kstdio.h"
#include "platform/libc/kstdlib.h"
#include "platform/virtual/virtual_machine.h"
#include "tests/support/program_state.h"
#include "vpc/board.h"
#include "vpc/dos.h"
#include "vpc/pc.h"
#include "vpc/rom_builder.h"

namespace fuzzharness {

// 128 KiB of flash in blocks of unequal size, the last one the boot block.
inline vpc::BoardProfile SmallBoard() {
    vpc::BoardProfile b = vpc::DemoBoard();
    b.flashSizeKiB = 128;
    b.blocks = {{0xE0000, 0x8000}, {0xE8000, 0x8000}, {0xF0000, 0x4000}, {0xF4000, 0x4000}, {0xF8000, 0x8000}};
    b.bootBlockCount = 1;
    b.xms = true;
    b.extendedKiB = 1024;
    b.flashBuild.clear();  // erased flash unless a target loads its own contents
    return b;
}

// One virtual PC for the whole run, over a folder of its own (drive C:) in
// the temporary directory (TMPDIR; without one /dev/shm, in memory, where
// there is one: the virtual DOS's files are host files). Each input boots it: the first builds it, the
// others reset it to what a new one of the board is (Pc::reset), so that no
// input sees what an earlier one left. The folder goes when the Machine does,
// and also when the process dies without clean-up (a crash, a time-out): a
// watchdog process waits for it to end and removes the folder then.
class Machine {
public:
    Machine() {
        std::string templ = (TemporaryRoot() / "kovdos-fuzz-XXXXXX").string();
        if (mkdtemp(templ.data()) == nullptr) std::abort();
        dir_ = templ;
        watchdog_ = StartWatchdog(dir_);
        // fuzz/run.sh checks that it is gone after the run.
        std::fprintf(stderr, "kovdos-fuzz: drive C: is %s\n", dir_.c_str());
    }
    ~Machine() {
        VirtualMachineAttach(nullptr, 0);
        pc_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        if (watchdog_ >= 0) close(watchdog_);
    }
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The virtual PC as a new one of `board` is, the seam attached to it with
    // a near area, the program's state back at its start values. References
    // into the PC of the previous input are gone. Its event log keeps only
    // `logKinds` (by default nothing): what a target does not read costs.
    vpc::Pc& Boot(const vpc::BoardProfile& board, std::vector<std::string> logKinds = {}) {
        VirtualMachineAttach(nullptr, 0);
        if (pc_) pc_->reset(board);
        else pc_ = std::make_unique<vpc::Pc>(board, dir_.string());
        pc_->log().keepOnly(std::move(logKinds));
        uint16_t segment = pc_->dos().allocate(0x1000, pc_->dos().currentPsp());
        if (segment == 0) std::abort();
        VirtualMachineAttach(pc_.get(), uint32_t(segment) << 4);
        ResetProgramState();
        return *pc_;
    }

    void WriteFile(const std::string& name, const uint8_t* data, size_t size) {
        std::ofstream out(dir_ / name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::vector<uint8_t> ReadFile(const std::string& name) const {
        std::ifstream in(dir_ / name, std::ios::binary | std::ios::ate);
        if (!in) return {};
        std::vector<uint8_t> out(static_cast<size_t>(in.tellg()));
        in.seekg(0);
        in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
        return out;
    }
    void RemoveFile(const std::string& name) {
        std::error_code ignored;
        std::filesystem::remove(dir_ / name, ignored);
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    const std::filesystem::path& Dir() const { return dir_; }

private:
    static std::filesystem::path TemporaryRoot() {
        const char* chosen = std::getenv("TMPDIR");
        if ((chosen == nullptr || *chosen == 0) && access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
        return std::filesystem::temp_directory_path();
    }

    // A child in a session of its own, deaf to the signals that end a run
    // from a terminal or a time-out, that reads a pipe until this process's
    // end closes it (however it ends) and then removes `dir`. It runs the
    // shell at once: after a fork only such calls are safe in a process with
    // threads. Returns the pipe's write end (-1 when there is no watchdog).
    static int StartWatchdog(const std::filesystem::path& dir) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return -1;
        pid_t pid = fork();
        if (pid == 0) {
            setsid();
            signal(SIGINT, SIG_IGN);
            signal(SIGTERM, SIG_IGN);
            signal(SIGHUP, SIG_IGN);
            dup2(fds[0], 0);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            closefrom(3);
            execl("/bin/sh", "sh", "-c", "cat >/dev/null; rm -rf -- \"$1\"", "kovdos-fuzz-watchdog", dir.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[0]);
        if (pid < 0) {
            close(fds[1]);
            return -1;
        }
        return fds[1];
    }

    std::filesystem::path dir_;
    std::unique_ptr<vpc::Pc> pc_;
    int watchdog_ = -1;
};

// Whether [linear, linear + length) lies inside a block of the DOS arena that
// is allocated now (the program's buffers, its data segment, its PSP).
inline bool InsideDosBlock(vpc::Pc& pc, uint32_t linear, uint32_t length) {
    return pc.dos().insideBlock(linear, length);
}

inline bool Inside(uint32_t linear, uint32_t length, uint64_t start, uint64_t end) {
    return linear >= start && uint64_t(linear) + length <= end;
}

// Watches the program's memory accesses for as long as it lives: `allowed`
// judges each; the first one it refuses is kept (in words) in `bad`.
class AccessWatch {
public:
    explicit AccessWatch(std::function<bool(const VirtualMachineAccess&)> allowed) {
        VirtualMachineWatch([this, allowed](const VirtualMachineAccess& a) {
            if (bad.empty() && !allowed(a)) {
                char text[96];
                std::snprintf(text, sizeof text, "%s of %u bytes at %08X%s", a.write ? "write" : "read",
                              unsigned(a.length), unsigned(a.linear), a.flat ? " (flat)" : "");
                bad = text;
            }
        });
    }
    ~AccessWatch() { VirtualMachineWatch(nullptr); }
    AccessWatch(const AccessWatch&) = delete;
    AccessWatch& operator=(const AccessWatch&) = delete;

    std::string bad;
};

// Tells `seen` of every software interrupt of the program for as long as it
// lives.
class InterruptWatch {
public:
    explicit InterruptWatch(std::function<void(uint8_t, const MachineRegs&)> seen) {
        VirtualMachineWatchInterrupts(std::move(seen));
    }
    ~InterruptWatch() { VirtualMachineWatchInterrupts(nullptr); }
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;
};

// Ends the run of the fuzzer with a message when `ok` is false.
inline void Require(bool ok, const std::string& what) {
    if (ok) return;
    std::fprintf(stderr, "property violated: %s\n", what.c_str());
    std::abort();
}

inline uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t Le32(const uint8_t* p) { return uint32_t(Le16(p)) | uint32_t(Le16(p + 2)) << 16; }

// Runs program code that may end the run; false when it stopped on a fault a
// real machine would raise (an access outside what the program owns).
template <typename Body>
bool RunProgram(vpc::Pc& pc, Body body) {
    try {
        body();
    } catch (const VirtualMachineStopped& s) {
        return s.stop.kind != vpc::Stop::Fault;
    }
    return pc.stop().kind != vpc::Stop::Fault;
}

// Seed images: the builder's presets and variants of module chains and records.
inline std::vector<std::vector<uint8_t>> SeedImages(vpc::BoardProfile board) {
    board.flashBuild = "demo-old";
    std::vector<std::vector<uint8_t>> out;
    out.push_back(vpc::BuildRomPreset("demo-old", board));
    out.push_back(vpc::BuildRomPreset("demo-new", board));
    vpc::RomSettings s = vpc::RomPreset("demo-old", board);
    s.modules = {vpc::RomModule{vpc::ModuleKind::Ordinary, {0x801}},
                 vpc::RomModule{vpc::ModuleKind::Group, {0x100, 0x233, 0x40}},
                 vpc::RomModule{vpc::ModuleKind::Excluded, {0x20}},
                 vpc::RomModule{vpc::ModuleKind::Group, {0x10, 0x11}},
                 vpc::RomModule{vpc::ModuleKind::Ordinary, {0x7}}};
    s.entries = {{0x0102, 0xE0000, 0x8000}, {0x0006, 0xF8000, 0x8000}};
    s.requiredUtilityVersion = 1;
    s.productName = "A NAME OF TWENTY CHR";
    out.push_back(vpc::BuildRom(s));
    s.modules[1].wrongSum = true;
    s.blockInfoCount = 12;
    s.fillSeed = 7;
    out.push_back(vpc::BuildRom(s));
    return out;
}

// Writes the seeds that `make` gives when KOVDOS_FUZZ_WRITE_SEEDS names a
// folder; false (nothing made) otherwise.
template <typename Make>
bool WriteSeedsIfAskedBy(Make make) {
    const char* dir = std::getenv("KOVDOS_FUZZ_WRITE_SEEDS");
    if (dir == nullptr) return false;
    std::filesystem::create_directories(dir);
    int n = 0;
    for (const auto& seed : make()) {
        std::ofstream out(std::filesystem::path(dir) / ("seed" + std::to_string(n++)), std::ios::binary);
        out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
    }
    return true;
}

// The ROM image of an image target, given as bytes laid over an image the
// target knows: whole images would make a corpus of megabytes (the builder's
// fill does not compress), what is laid over them one of kilobytes. The input:
//   u8   bits 0-6: the base, modulo the number of bases: a seed image
//        (SeedImages), all FFh, all 00h, or none (no bytes); bit 7 is the
//        target's to use
//   u24  the image's size in bytes, little-endian, modulo kMaxImage + 1; 0: the
//        base's size, or more where the bytes below reach further
//   u24  where the bytes go, modulo kMaxImage + 1
//   then the bytes, laid over the base from there
// A longer base is cut at the end, a shorter one padded with FFh, and bytes
// past the end are left out; with no base, at 0 and size 0 the image is the
// bytes as they are. Sizes and places taken modulo make every value mean one.
class ImageInput {
public:
    static constexpr uint32_t kMaxImage = 0x40000;
    static constexpr size_t kHeader = 7;

    explicit ImageInput(const vpc::BoardProfile& board) : bases_(SeedImages(board)) {
        const uint32_t size = uint32_t(bases_.front().size());
        bases_.push_back(std::vector<uint8_t>(size, 0xFF));
        bases_.push_back(std::vector<uint8_t>(size, 0x00));
        bases_.push_back({});
    }

    // The image; false when the input is too short to name its base, size and place.
    bool Decode(const uint8_t* data, size_t size, std::vector<uint8_t>* image) const {
        if (size < kHeader) return false;
        const std::vector<uint8_t>& base = bases_[(data[0] & 0x7F) % bases_.size()];
        uint32_t length = Le24(data + 1) % (kMaxImage + 1);
        const uint32_t at = Le24(data + 4) % (kMaxImage + 1);
        const uint8_t* bytes = data + kHeader;
        const size_t count = size - kHeader;
        if (length == 0) length = uint32_t(std::min<size_t>(std::max<size_t>(base.size(), at + count), kMaxImage));
        image->assign(length, 0xFF);
        if (!base.empty()) std::memcpy(image->data(), base.data(), std::min<size_t>(length, base.size()));
        if (at < length && count != 0) std::memcpy(image->data() + at, bytes, std::min<size_t>(count, length - at));
        return true;
    }

    // The input for `base` at `size` with `bytes` laid over it at `at`.
    static std::vector<uint8_t> Encode(uint8_t base, uint32_t size = 0, uint32_t at = 0, const std::string& bytes = "") {
        std::vector<uint8_t> out = {base,           uint8_t(size),    uint8_t(size >> 8), uint8_t(size >> 16),
                                    uint8_t(at),    uint8_t(at >> 8), uint8_t(at >> 16)};
        out.insert(out.end(), bytes.begin(), bytes.end());
        return out;
    }

    size_t Bases() const { return bases_.size(); }
    const std::vector<uint8_t>& Base(size_t i) const { return bases_[i]; }

private:
    static uint32_t Le24(const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16); }

    std::vector<std::vector<uint8_t>> bases_;
};

// The seeds of an image target: every base as it is, one cut short, one
// made longer, a few bytes of no base, and `more`.
inline bool WriteImageSeedsIfAsked(const vpc::BoardProfile& board, std::vector<std::vector<uint8_t>> more = {}) {
    return WriteSeedsIfAskedBy([&] {
        ImageInput images(board);
        std::vector<std::vector<uint8_t>> out;
        for (size_t i = 0; i + 1 < images.Bases(); i++) out.push_back(ImageInput::Encode(uint8_t(i)));
        out.push_back(ImageInput::Encode(0, uint32_t(images.Base(0).size()) / 2));
        out.push_back(ImageInput::Encode(1, uint32_t(images.Base(1).size()) + 0x400));
        out.push_back(ImageInput::Encode(uint8_t(images.Bases() - 1), 0, 0, "ZULEBBLK_TG_KOVDEMO1$BKINFO$"));
        out.insert(out.end(), more.begin(), more.end());
        return out;
    });
}

}  // namespace fuzzharness

#endif
