#include "tools/kovsim/run.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/dos/dos_args.h"
#include "platform/virtual/program_entry.h"
#include "platform/virtual/virtual_machine.h"
#include "tools/kovsim/block_map.h"
#include "tools/kovsim/dos_loader.h"
#include "tools/kovsim/ending.h"
#include "tools/kovsim/run_summary.h"
#include "vpc/board.h"
#include "vpc/dos.h"
#include "vpc/flash_chip.h"
#include "vpc/pc.h"

namespace kovsim {

namespace {

// The program's arguments as its DOS start-up splits the command tail.
std::vector<std::string> programWords(const std::vector<std::string>& args) {
    const std::string tail = CommandTail(args);
    char tailBytes[DOS_TAIL_MAX + 1] = {};
    std::memcpy(tailBytes, tail.data(), std::min<size_t>(tail.size(), DOS_TAIL_MAX));
    char* words[DOS_ARGS_MAX];
    const uint16_t count = DosSplitCommandTail(tailBytes, static_cast<uint16_t>(std::min<size_t>(tail.size(), DOS_TAIL_MAX)),
                                               words, DOS_ARGS_MAX);
    return std::vector<std::string>(words, words + count);
}

// Whether the program is given switch `key` (/i, /o), and the rest of the
// last such word, as the program takes it.
bool switchGiven(const std::vector<std::string>& words, char key, std::string* rest = nullptr) {
    bool given = false;
    for (const std::string& w : words)
        if (w.size() >= 2 && w[0] == '/' && std::tolower(static_cast<unsigned char>(w[1])) == key) {
            given = true;
            if (rest) *rest = w.substr(2);
        }
    return given;
}

// The ROM image the program is given with /i, read from the disk folder
// before the run so that the flash can be compared with it afterwards; empty
// when there is none or it cannot be read.
std::vector<uint8_t> romImageOf(const std::string& disk, const std::vector<std::string>& words) {
    std::string name;
    if (!switchGiven(words, 'i', &name) || name.empty()) return {};
    const vpc::DosPath path = vpc::ResolveDosPath(disk, name);
    if (path.error != 0 || !path.exists || path.isDirectory) return {};
    std::ifstream in(path.hostPath, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> readFile(const std::string& path, const char* what) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + what + " " + path);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const void* data, size_t size, const char* what) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error(std::string("cannot write ") + what + " " + path);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) throw std::runtime_error(std::string("cannot write ") + what + " " + path);
}

// The loader's arena: blocks from the virtual DOS, all owned by `owner`.
Arena arenaOf(vpc::Dos& dos, uint16_t owner, std::vector<uint16_t>* given) {
    Arena a;
    a.allocate = [&dos, owner, given](uint16_t paragraphs) {
        uint16_t seg = dos.allocate(paragraphs, owner);
        if (seg) given->push_back(seg);
        return seg;
    };
    a.largest = [&dos] { return dos.largest(); };
    return a;
}

// The program's blocks belong to its PSP, whose segment is known only once
// its block is given. The arena is deterministic: load once with a
// provisional owner, release, and load again with the PSP as owner.
LoadedProgram loadOwned(vpc::Pc& pc, const std::vector<uint8_t>& image, const std::string& dosPath,
                        const std::vector<std::string>& args) {
    std::vector<uint16_t> first, second;
    LoadedProgram p = LoadDosProgram(pc.memory(), arenaOf(pc.dos(), 0x0008, &first), image, dosPath, args);
    for (auto it = first.rbegin(); it != first.rend(); ++it) pc.dos().release(*it);
    LoadedProgram q = LoadDosProgram(pc.memory(), arenaOf(pc.dos(), p.psp, &second), image, dosPath, args);
    if (first != second) throw std::runtime_error("the DOS arena did not give the program the same blocks twice");
    pc.dos().enterProgram(q.psp);
    return q;
}

// The program's DOS path for its environment block: its file name, upper
// case, in the root of drive C:.
std::string dosPathOf(const std::string& hostPath) {
    std::string name = hostPath.substr(hostPath.find_last_of('/') + 1);
    for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return "C:\\" + name;
}

// The link map beside the program (kovdos.map for KOVDOS.EXE), or "".
std::string linkMapOf(const std::string& programPath) {
    std::string stem = programPath.substr(programPath.find_last_of('/') + 1);
    stem = stem.substr(0, stem.find('.'));
    for (char& ch : stem) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const size_t slash = programPath.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : programPath.substr(0, slash);
    std::ifstream in(dir + "/" + stem + ".map");
    if (!in) return "";
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The map may name the program's segment-limit probe read.
std::optional<uint16_t> probeOffsetFromMap(const std::string& map) {
    const std::optional<uint32_t> at = MapSymbol(map, "DosLimitProbeRead");
    if (!at || *at > 0xFFFF) return std::nullopt;
    return static_cast<uint16_t>(*at);
}

// The stack's room, from the end of the program's .bss (named by the map) up
// to the initial SP in SS, is filled with a pattern before the run; the bytes
// the run changed show how deep the stack went.
constexpr uint8_t kStackPattern = 0xA5;

struct StackRoom {
    uint32_t bottom = 0, top = 0;  // linear [bottom, top)
};

StackRoom fillStackRoom(vpc::Pc& pc, const LoadedProgram& p, const std::string& map) {
    const std::optional<uint32_t> bssEnd = MapSymbol(map, "__bss_end");
    if (!bssEnd || !p.isExe || *bssEnd >= p.sp) return {};
    StackRoom room{uint32_t(p.ss) * 16u + *bssEnd, uint32_t(p.ss) * 16u + p.sp};
    pc.memory().fill(room.bottom, kStackPattern, room.top - room.bottom);
    return room;
}

uint32_t stackUsed(vpc::Pc& pc, const StackRoom& room) {
    uint32_t at = room.bottom;
    while (at < room.top && pc.memory().read8(at) == kStackPattern) ++at;
    return room.top - at;
}

void runCpu(vpc::Pc& pc, const std::vector<uint8_t>& image, const std::string& programPath, const RunOptions& o,
            RunOutcome* outcome = nullptr) {
    LoadedProgram loaded = loadOwned(pc, image, dosPathOf(programPath), o.args);
    const std::string map = linkMapOf(programPath);
    loaded.probeOffset = probeOffsetFromMap(map);
    const StackRoom room = fillStackRoom(pc, loaded, map);
    RunCpuEngine(pc, loaded, o.limits);
    if (outcome != nullptr && room.top != 0) {
        outcome->stackRoom = room.top - room.bottom;
        outcome->stackUsed = stackUsed(pc, room);
    }
}

}  // namespace

void RunOnPc(vpc::Pc& pc, const RunOptions& o) {
    if (o.engine == "native") {
        RunNativeEngine(pc, o.args);
        return;
    }
    const std::string programPath = o.program.empty() ? DefaultProgramPath() : o.program;
    runCpu(pc, readFile(programPath, "the DOS program"), programPath, o);
}

uint16_t AllocateOwnBlock(vpc::Dos& dos, uint16_t paragraphs, uint16_t owner) {
    uint16_t seg = dos.allocate(paragraphs, owner ? owner : 0x0008);
    if (seg == 0 || owner) return seg;
    dos.release(seg);
    uint16_t again = dos.allocate(paragraphs, seg);
    if (again != seg) throw std::runtime_error("the DOS arena did not give the same block twice");
    return again;
}

void RunNativeEngine(vpc::Pc& pc, const std::vector<std::string>& args) {
    // The arguments as the program's DOS start-up makes them: the command
    // tail DOS would put into the PSP, split by the start-up's own code.
    const std::string tail = CommandTail(args);
    char tailBytes[DOS_TAIL_MAX + 1] = {};
    std::memcpy(tailBytes, tail.data(), tail.size());
    tailBytes[tail.size()] = '\r';
    char* words[DOS_ARGS_MAX];
    const uint16_t count = DosSplitCommandTail(tailBytes, static_cast<uint16_t>(tail.size()), words, DOS_ARGS_MAX);

    // As DOS would: the program's block, a PSP and the 64 KiB that stand for
    // its data segment.
    const uint16_t psp = AllocateOwnBlock(pc.dos(), 0x1010);
    if (psp == 0) throw std::runtime_error("not enough conventional memory for the program");
    pc.dos().enterProgram(psp);
    VirtualMachineAttach(&pc, (uint32_t(psp) + 0x10u) * 16u);

    std::string programPath = kProgramDosPath;
    std::vector<char*> argv{&programPath[0]};
    argv.insert(argv.end(), words, words + count);
    argv.push_back(nullptr);
    try {
        const int code = KovdosMain(static_cast<int>(argv.size() - 1), argv.data());
        // Returning from main ends the process with that code, as exit does.
        pc.setStop({vpc::Stop::Exit, code & 0xFF, ""});
    } catch (const VirtualMachineStopped&) {
        // pc.stop() says why.
    }
}

int Run(const RunOptions& o, RunOutcome* outcome) {
    vpc::Stop stop;
    std::vector<std::string> leftBehind;
    std::string summaryFields;
    try {
        if (o.engine != "native" && o.engine != "cpu")
            throw std::runtime_error("--engine must be native or cpu, not " + o.engine);
        // The native engine runs the sources this kovsim is built from: a
        // --program it cannot run must not pass for a dry run of that program.
        if (o.engine == "native" && !o.program.empty())
            throw std::runtime_error("--program is for the cpu engine; the native engine runs the build this kovsim "
                                     "links (release/kovsim: the release build)");
        vpc::BoardProfile board = o.boardFile.empty() ? vpc::DemoBoard() : vpc::LoadBoardProfile(o.boardFile);
        if (o.seed) board.seed = *o.seed;
        if (access(o.disk.c_str(), R_OK | X_OK) != 0)
            throw std::runtime_error("the disk folder " + o.disk + " cannot be opened");

        std::vector<uint8_t> image;
        std::string programPath;
        if (o.engine == "cpu") {
            programPath = o.program.empty() ? DefaultProgramPath() : o.program;
            image = readFile(programPath, "the DOS program");
        }

        const std::vector<std::string> words = programWords(o.args);
        FlashRun flashRun;
        flashRun.image = romImageOf(o.disk, words);
        flashRun.update = switchGiven(words, 'i');
        flashRun.save = switchGiven(words, 'o');
        vpc::Pc pc(board, o.disk);
        flashRun.before = pc.flash().contents();
        // The virtual DOS tells each piece of text as it comes, its CR LF line
        // ends shown as LF; --raw-console passes the program's bytes instead.
        size_t rawShown = 0;
        vpc::Dos& dos = pc.dos();
        const bool raw = o.rawConsole;
        dos.onConsole = [&dos, &rawShown, raw](const std::string& text) {
            if (raw) {
                const std::string& bytes = dos.consoleBytes();
                std::fwrite(bytes.data() + rawShown, 1, bytes.size() - rawShown, stdout);
                rawShown = bytes.size();
            } else {
                std::fwrite(text.data(), 1, text.size(), stdout);
            }
            std::fflush(stdout);
        };
        if (o.engine == "cpu")
            runCpu(pc, image, programPath, o, outcome);
        else
            RunNativeEngine(pc, o.args);
        std::fflush(stdout);
        stop = pc.stop();
        // kovsim's own lines start on a line of their own, also after text that
        // the program left without a line end ("Please restart your computer ").
        const std::string& shown = dos.console();
        if (!shown.empty() && shown.back() != '\n') std::fputc('\n', stderr);
        // What a real machine would keep in a bad state after the program
        // exits (blocks still allocated, vectors changed, A20...).
        if (stop.kind == vpc::Stop::Exit) leftBehind = pc.finalStateProblems();
        for (const std::string& p : leftBehind) std::fprintf(stderr, "kovsim: left behind: %s\n", p.c_str());
        // What a real part would have taken: the chip's busy time on the virtual clock.
        if (outcome != nullptr) outcome->flashBusyUs = pc.flash().busyUs();

        // What the run did to the flash, and how it ended.
        flashRun.after = pc.flash().contents();
        flashRun.stopped = stop.kind == vpc::Stop::PowerLoss || stop.kind == vpc::Stop::Fault ||
                           stop.kind == vpc::Stop::Timeout || stop.kind == vpc::Stop::None;
        const RunSummary summary = SummarizeRun(pc.board(), pc.log(), flashRun, pc.flash().busyUs());
        for (const std::string& l : SummaryLines(summary)) std::fprintf(stderr, "%s\n", l.c_str());
        std::fprintf(stderr, "%s\n", EndingLine(stop).c_str());
        if (pc.flash().busyUs() != 0)
            std::fprintf(stderr, "kovsim: the flash chip was busy for %.2f s (virtual time of a real part)\n",
                         static_cast<double>(pc.flash().busyUs()) / 1e6);
        summaryFields = SummaryJsonFields(summary);

        if (!o.flashOut.empty()) {
            const std::vector<uint8_t>& flash = pc.flash().contents();
            writeFile(o.flashOut, flash.data(), flash.size(), "the flash contents to");
        }
        if (!o.logFile.empty()) {
            const std::string lines = pc.log().toJsonLines();
            writeFile(o.logFile, lines.data(), lines.size(), "the event log to");
        }
        if (!o.mapFile.empty()) {
            const std::string svg = BlockMapSvg(pc.board().name, summary.blocks, EndingPhrase(stop));
            writeFile(o.mapFile, svg.data(), svg.size(), "the block map to");
        }
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "kovsim: %s\n", e.what());
        if (!o.statusFile.empty()) {
            std::ofstream status(o.statusFile, std::ios::trunc);
            status << ErrorJson(e.what(), o.engine) << "\n";
        }
        return kStatusError;
    }
    if (!o.statusFile.empty()) {
        std::ofstream status(o.statusFile, std::ios::trunc);
        status << EndingJson(stop, o.engine, leftBehind, summaryFields) << "\n";
        if (!status) {
            std::fprintf(stderr, "kovsim: cannot write the status file %s\n", o.statusFile.c_str());
            return kStatusError;
        }
    }
    return StatusOf(stop);
}

}  // namespace kovsim
