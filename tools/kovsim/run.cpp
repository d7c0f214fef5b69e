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
#include "tools/kovsim/exit_words.h"
#include "tools/kovsim/output_files.h"
#include "tools/kovsim/run_summary.h"
#include "tools/kovsim/text_lines.h"
#include "vpc/board.h"
#include "vpc/dos.h"
#include "vpc/flash_chip.h"
#include "vpc/pc.h"
#include "vpc/weak_cells.h"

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
std::vector<uint8_t> romImageOf(const std::string& disk, const std::vector<std::string>& words, bool* read) {
    std::string name;
    *read = false;
    if (!switchGiven(words, 'i', &name) || name.empty()) return {};
    const vpc::DosPath path = vpc::ResolveDosPath(disk, name);
    if (path.error != 0 || !path.exists || path.isDirectory || !path.device.empty()) return {};
    std::ifstream in(path.hostPath, std::ios::binary);
    if (!in) return {};
    *read = true;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> readFile(const std::string& path, const char* what) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + what + " " + path);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "1 weak cell left in the flash ...", naming the first few.
std::string WeakCellsText(const std::vector<vpc::WeakCell>& weak) {
    std::string text = std::to_string(weak.size()) + (weak.size() == 1 ? " weak cell" : " weak cells") +
                       " left in the flash (reading 0 or 1 at random until erased):";
    for (size_t i = 0; i < weak.size() && i < 4; ++i) {
        char cell[32];
        std::snprintf(cell, sizeof cell, "%s %08Xh bits %02Xh", i ? "," : "", weak[i].address, weak[i].mask);
        text += cell;
    }
    if (weak.size() > 4) text += ", ...";
    return text;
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

std::string ProgramArguments(const std::vector<std::string>& args) {
    std::string s;
    for (const std::string& a : args) s += (s.empty() ? "" : " ") + a;
    return s;
}

void CheckRunOptions(const RunOptions& o) {
    if (o.engine != "native" && o.engine != "cpu")
        throw std::runtime_error("--engine must be native or cpu, not " + o.engine);
    // The native engine runs the sources this kovsim is built from: a
    // --program it cannot run must not pass for a dry run of that program.
    if (o.engine == "native" && !o.program.empty())
        throw std::runtime_error("--program is for the cpu engine; the native engine runs the build this kovsim "
                                 "links (release/kovsim: the release build)");
    if (access(o.disk.c_str(), R_OK | X_OK) != 0)
        throw std::runtime_error("the disk folder " + o.disk + " cannot be opened");
}

ProgramFile LoadProgramFile(const RunOptions& o) {
    ProgramFile p;
    if (o.engine != "cpu") return p;
    p.path = o.program.empty() ? DefaultProgramPath() : o.program;
    p.image = readFile(p.path, "the DOS program");
    return p;
}

RunReport RunBoard(const vpc::BoardProfile& board, const RunOptions& o, const ProgramFile& program,
                   const ConsoleSink& console, RunOutcome* outcome) {
    const std::vector<std::string> words = programWords(o.args);
    FlashRun flashRun;
    flashRun.update = switchGiven(words, 'i', &flashRun.imageName);
    flashRun.save = switchGiven(words, 'o');
    flashRun.image = romImageOf(o.disk, words, &flashRun.imageRead);
    RunReport report;
    report.exitBytes = ExitBytesOfRun(o.disk, words);
    vpc::Pc pc(board, o.disk);
    flashRun.before = pc.flash().contents();
    if (console) {
        vpc::Dos& dos = pc.dos();
        dos.onConsole = [&dos, &console](const std::string& text) { console(text, dos.consoleBytes()); };
    }
    if (o.engine == "cpu")
        runCpu(pc, program.image, program.path, o, outcome);
    else
        RunNativeEngine(pc, o.args);
    report.stop = pc.stop();
    report.consoleEndsLine = pc.dos().console().empty() || pc.dos().console().back() == '\n';
    // What a real machine would keep in a bad state after the program
    // exits (blocks still allocated, vectors changed, A20...).
    if (report.stop.kind == vpc::Stop::Exit) report.leftBehind = pc.finalStateProblems();
    // What a real part would have taken: the chip's busy time on the virtual clock.
    if (outcome != nullptr) outcome->flashBusyUs = pc.flash().busyUs();

    // What the run did to the flash, and how it ended.
    flashRun.after = pc.flash().contents();
    flashRun.stopped = report.stop.kind == vpc::Stop::PowerLoss || report.stop.kind == vpc::Stop::Fault ||
                       report.stop.kind == vpc::Stop::Timeout || report.stop.kind == vpc::Stop::None;
    flashRun.stopCause = StopCause(report.stop);
    report.summary = SummarizeRun(pc.board(), pc.log(), flashRun, pc.flash().busyUs());
    report.boardName = pc.board().name;
    report.flash = std::move(flashRun.after);
    report.weak = pc.flash().weakCells();
    if (!o.logFile.empty()) report.log = pc.log().toJsonLines();
    return report;
}

std::string RunReport::keywords() const {
    return stop.kind == vpc::Stop::Exit && stop.message.empty()
               ? KeywordsOf(static_cast<uint8_t>(stop.exitCode), exitBytes)
               : std::string();
}

std::string RunReport::endingPhrase() const {
    return EndingPhrase(stop, stop.kind == vpc::Stop::Exit && stop.message.empty()
                                  ? MeaningOf(static_cast<uint8_t>(stop.exitCode), exitBytes)
                                  : std::string());
}

int Run(const RunOptions& o, RunOutcome* outcome) {
    RunReport report;
    try {
        CheckRunOptions(o);
        vpc::BoardProfile board = o.boardFile.empty() ? vpc::DemoBoard() : vpc::LoadBoardProfile(o.boardFile);
        if (o.seed) board.seed = *o.seed;
        const ProgramFile program = LoadProgramFile(o);
        // Every output is known to be writable before the program runs.
        CheckOutputFiles({{"--flash-out", o.flashOut}, {"--log", o.logFile}, {"--map", o.mapFile},
                          {"--status-file", o.statusFile}});
        // The virtual DOS tells each piece of text as it comes, its CR LF line
        // ends shown as LF; --raw-console passes the program's bytes instead.
        size_t rawShown = 0;
        const bool raw = o.rawConsole;
        const ConsoleSink console = [&rawShown, raw](const std::string& text, const std::string& bytes) {
            if (raw) {
                std::fwrite(bytes.data() + rawShown, 1, bytes.size() - rawShown, stdout);
                rawShown = bytes.size();
            } else {
                std::fwrite(text.data(), 1, text.size(), stdout);
            }
            std::fflush(stdout);
        };
        report = RunBoard(board, o, program, console, outcome);
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "kovsim: %s\n", e.what());
        if (!o.statusFile.empty()) {
            std::ofstream status(o.statusFile, std::ios::trunc);
            status << ErrorJson(e.what(), o.engine) << "\n";
        }
        return kStatusError;
    }
    std::fflush(stdout);
    // kovsim's own lines start on a line of their own, also after text that
    // the program left without a line end ("Please restart your computer ").
    if (!report.consoleEndsLine) std::fputc('\n', stderr);
    std::vector<std::string> lines;
    auto add = [&lines](const std::string& text) {
        for (std::string& l : KovsimLines(text)) lines.push_back(std::move(l));
    };
    // The machine's own messages (what was left behind, a fault, a time-out,
    // DOS ending the program) stand whole on their lines, for the reader's
    // search; kovsim's account of the run fits 80 columns.
    for (const std::string& p : report.leftBehind) lines.push_back("kovsim: left behind: " + p);
    for (const std::string& l : SummaryLines(report.summary)) lines.push_back(l);
    if (!report.weak.empty()) add(WeakCellsText(report.weak));
    const vpc::Stop::Kind kind = report.stop.kind;
    if (kind == vpc::Stop::Fault || kind == vpc::Stop::Timeout || (kind == vpc::Stop::Exit && !report.stop.message.empty()))
        lines.push_back("kovsim: " + EndingText(report.stop));
    else
        add(EndingText(report.stop, report.keywords()));
    if (report.summary.busyUs != 0) {
        char busy[96];
        std::snprintf(busy, sizeof busy, "the flash chip was busy for %.2f s (virtual time of a real part)",
                      static_cast<double>(report.summary.busyUs) / 1e6);
        add(busy);
    }
    for (const std::string& l : lines) std::fprintf(stderr, "%s\n", l.c_str());

    // The outputs; one that cannot be written after all (a full disk) is
    // kovsim's error, but the others are written and the status file keeps
    // the run's ending.
    bool written = true;
    auto output = [&written](const std::string& path, const void* data, size_t size, const char* what) {
        if (path.empty() || WriteWholeFile(path, data, size)) return;
        std::fprintf(stderr, "kovsim: cannot write %s %s\n", what, path.c_str());
        written = false;
    };
    output(o.flashOut, report.flash.data(), report.flash.size(), "the flash contents to");
    // The weak cells go beside it, for a board whose flashFile it becomes.
    if (!o.flashOut.empty()) {
        try {
            vpc::WriteWeakCells(o.flashOut, report.weak);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "kovsim: %s\n", e.what());
            written = false;
        }
    }
    output(o.logFile, report.log.data(), report.log.size(), "the event log to");
    if (!o.mapFile.empty()) {
        MapCaption caption;
        caption.boardName = report.boardName;
        caption.arguments = ProgramArguments(o.args);
        caption.ending = report.endingPhrase();
        caption.done = UpdateDone(report.stop, report.summary);
        const std::string svg = BlockMapSvg(caption, report.summary);
        output(o.mapFile, svg.data(), svg.size(), "the block map to");
    }
    if (!o.statusFile.empty()) {
        const std::string keywords = report.keywords();
        const std::string fields = SummaryJsonFields(report.summary) +
                                   (keywords.empty() ? "" : ",\"exit_keyword\":" + JsonString(keywords));
        const std::string json = EndingJson(report.stop, o.engine, report.leftBehind, fields) + "\n";
        output(o.statusFile, json.data(), json.size(), "the status file");
    }
    return written ? StatusOf(report.stop) : kStatusError;
}

}  // namespace kovsim
