#include "tools/kovsim/fleet.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

#include "tools/kovsim/ending.h"
#include "tools/kovsim/exit_words.h"
#include "tools/kovsim/output_files.h"
#include "tools/kovsim/run.h"
#include "tools/kovsim/text_lines.h"
#include "vpc/board.h"

namespace kovsim {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name the image has on the program's disk: its own when DOS can take it
// as it is (8.3 of letters, digits, '_' and '-'), else NEW.ROM, the name
// UPDATE.BAT uses.
std::string dosImageName(const std::string& path) {
    std::string name = baseName(path);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const size_t dot = name.find('.');
    const std::string stem = name.substr(0, dot), ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    auto plain = [](const std::string& s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; });
    };
    if (stem.empty() || stem.size() > 8 || ext.size() > 3 || !plain(stem) || !plain(ext)) return "NEW.ROM";
    return name;
}

// --- a row through a pipe: "key=value" lines, the value's \, newline and
// tab escaped.

std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            ++i;
            out += s[i] == 'n' ? '\n' : s[i];
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string serialize(const FleetRow& r) {
    std::string s;
    auto put = [&s](const char* key, const std::string& value) { s += std::string(key) + "=" + escape(value) + "\n"; };
    put("ending", r.ending);
    put("exit_code", std::to_string(r.exitCode));
    put("status", std::to_string(r.status));
    put("keywords", r.keywords);
    put("blocks", std::to_string(r.blocks));
    put("erased", std::to_string(r.erased));
    put("written", std::to_string(r.written));
    put("left", std::to_string(r.left));
    put("boot", r.bootTouched ? "1" : "0");
    put("busy_us", std::to_string(r.busyUs));
    put("equals", r.equalsImage ? "1" : "0");
    put("differing", std::to_string(r.differing));
    put("differing_blocks", r.differingBlocks);
    put("stopped", r.stopped);
    put("message", r.message);
    put("done", r.done ? "1" : "0");
    return s;
}

void deserialize(const std::string& text, FleetRow& r) {
    std::map<std::string, std::string> v;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        const size_t eq = line.find('=');
        if (eq != std::string::npos) v[line.substr(0, eq)] = unescape(line.substr(eq + 1));
        at = end + 1;
    }
    if (v.count("ending") == 0) {
        r.ending = "error";
        r.message = "the run's process ended without its result";
        return;
    }
    auto num = [&v](const char* key) { return std::strtoull(v[key].c_str(), nullptr, 10); };
    r.ending = v["ending"];
    r.exitCode = static_cast<int>(std::strtol(v["exit_code"].c_str(), nullptr, 10));
    r.status = static_cast<int>(std::strtol(v["status"].c_str(), nullptr, 10));
    r.keywords = v["keywords"];
    r.blocks = static_cast<uint32_t>(num("blocks"));
    r.erased = static_cast<uint32_t>(num("erased"));
    r.written = static_cast<uint32_t>(num("written"));
    r.left = static_cast<uint32_t>(num("left"));
    r.bootTouched = v["boot"] == "1";
    r.busyUs = num("busy_us");
    r.equalsImage = v["equals"] == "1";
    r.differing = static_cast<uint32_t>(num("differing"));
    r.differingBlocks = v["differing_blocks"];
    r.stopped = v["stopped"];
    r.message = v["message"];
    r.done = v["done"] == "1";
}

// The exit-code file the fleet's runs are given: every outcome its own byte,
// so that the outcomes that share FCh or FDh by default are told apart; the
// rows show the default byte. NO_FLASH_ERROR keeps 00h.
constexpr const char* kSlotsFile = "SLOTS.TXT";
constexpr uint8_t kFirstSlotByte = 0xA0;

std::string slotsFileText() {
    std::string text;
    for (size_t i = 1; i < kExitOutcomeCount; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "%s = %02X\r\n", kExitOutcomes[i].keyword,
                      static_cast<unsigned>(kFirstSlotByte + i));
        text += line;
    }
    return text;
}

// What a run gives a row.
FleetRow rowOf(const RunReport& report) {
    FleetRow r;
    const RunSummary& s = report.summary;
    r.ending = EndingName(report.stop.kind);
    r.status = StatusOf(report.stop);
    if (report.stop.kind == vpc::Stop::Exit) {
        r.exitCode = report.stop.exitCode & 0xFF;
        // The outcome the program ended with, by its own byte, and the
        // byte it has by default.
        const std::vector<const ExitOutcome*> outcomes = OutcomesOf(static_cast<uint8_t>(r.exitCode), report.exitBytes);
        if (report.stop.message.empty() && outcomes.size() == 1) {
            r.exitCode = r.status = outcomes[0]->byte;
            r.keywords = outcomes[0]->keyword;
        }
    }
    r.blocks = static_cast<uint32_t>(s.blocks.size());
    r.erased = s.erased;
    r.written = s.written;
    for (const BlockFate& f : s.blocks) {
        r.left += !f.erased && !f.written;
        r.bootTouched = r.bootTouched || (f.boot && (f.erases > 0 || f.writes > 0));
    }
    r.busyUs = s.busyUs;
    r.equalsImage = s.flashEqualsImage();
    r.differing = s.differing;
    r.differingBlocks = DifferingBlocks(s);
    if (s.stoppedAt >= 0) {
        const BlockFate& f = s.blocks[static_cast<size_t>(s.stoppedAt)];
        char at[16];
        std::snprintf(at, sizeof at, "%08Xh", f.address);
        r.stopped = std::string(at) + (s.stopCause.empty() ? "" : " (" + s.stopCause + ")") + ": " + BlockWords(f);
    }
    r.message = report.stop.message;
    r.done = UpdateDone(report.stop, s);
    return r;
}

// One board, in the child process.
struct Job {
    std::string tag, save, boardFile, boardName;
};

std::string childRun(const Job& job, const RunOptions& o, const ProgramFile& program) {
    FleetRow row;
    try {
        vpc::BoardProfile board = job.boardFile.empty() ? vpc::DemoBoard() : vpc::LoadBoardProfile(job.boardFile);
        board.flashFile = job.save;
        row = rowOf(RunBoard(board, o, program, nullptr));
    } catch (const std::exception& e) {
        row.ending = "error";
        row.message = e.what();
    }
    return serialize(row);
}

struct Running {
    pid_t pid = -1;
    int fd = -1;
    size_t job = 0;
    std::string bytes;
};

Running start(const Job& job, size_t index, const RunOptions& o, const ProgramFile& program) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        ::close(fds[0]);
        // The program's console text and kovsim's lines are not wanted here.
        const int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
        const std::string bytes = childRun(job, o, program);
        const char* p = bytes.data();
        size_t n = bytes.size();
        while (n > 0) {
            const ssize_t w = ::write(fds[1], p, n);
            if (w <= 0) _exit(97);
            p += w;
            n -= static_cast<size_t>(w);
        }
        _exit(0);
    }
    ::close(fds[1]);
    return Running{pid, fds[0], index, ""};
}

// The progress bar on standard error, redrawn in place (a terminal only).
void progress(size_t done, size_t total, size_t notDone, bool shown) {
    if (!shown) return;
    const size_t width = 30, filled = total ? done * width / total : width;
    std::fprintf(stderr, "\rkovsim fleet: [%s%s] %zu/%zu boards, %zu not done ", std::string(filled, '#').c_str(),
                 std::string(width - filled, '.').c_str(), done, total, notDone);
    std::fflush(stderr);
}

std::string exitText(const FleetRow& r) {
    if (r.ending == "exit") {
        char code[8];
        std::snprintf(code, sizeof code, "%02Xh", r.exitCode & 0xFF);
        return r.keywords.empty() ? code : std::string(code) + " " + r.keywords;
    }
    if (r.ending == "reset") return "reset (192)";
    if (r.ending == "power_loss") return "power lost (193)";
    if (r.ending == "timeout") return "time-out (194)";
    if (r.ending == "fault") return "fault (195)";
    return r.ending;
}

std::string verdictText(const FleetRow& r) {
    if (r.equalsImage) return "equals the image";
    return "differs in " + std::to_string(r.differing) + " of " + std::to_string(r.blocks) + " blocks";
}

std::string padded(const std::string& s, size_t width) { return s.size() >= width ? s : s + std::string(width - s.size(), ' '); }
std::string right(const std::string& s, size_t width) { return s.size() >= width ? s : std::string(width - s.size(), ' ') + s; }

std::string csvField(const std::string& s) {
    if (s.find_first_of(",\"\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> FleetSaves(const std::string& dir, const std::string& image) {
    std::vector<std::pair<std::string, std::string>> saves;
    struct stat imageStat;
    const bool imageThere = ::stat(image.c_str(), &imageStat) == 0;
    const std::string imageName = lower(baseName(image));
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.size() < 5 || lower(name.substr(name.size() - 4)) != ".rom" || !e.is_regular_file()) continue;
        // The image is no board's save, nor a file of its name (the boot
        // disk's NEW.ROM beside the saves).
        if (lower(name) == imageName) continue;
        struct stat st;
        if (imageThere && ::stat(e.path().c_str(), &st) == 0 && st.st_dev == imageStat.st_dev &&
            st.st_ino == imageStat.st_ino)
            continue;
        saves.push_back({name.substr(0, name.size() - 4), e.path().string()});
    }
    std::sort(saves.begin(), saves.end());
    return saves;
}

std::string FleetTable(const std::vector<FleetRow>& rows, const std::string& imageName) {
    size_t tagW = 3, exitW = 4;
    for (const FleetRow& r : rows) {
        tagW = std::max(tagW, r.tag.size());
        if (r.ending != "error") exitW = std::max(exitW, exitText(r).size());
    }
    std::string out = padded("tag", tagW) + "  " + padded("exit", exitW) + "  erased written left  boot  chip s  flash\n";
    std::vector<std::string> notes;
    size_t done = 0;
    uint64_t busy = 0;
    for (const FleetRow& r : rows) {
        done += r.done;
        busy += r.busyUs;
        if (r.ending == "error") {
            out += padded(r.tag, tagW) + "  error: " + r.message + "\n";
            continue;
        }
        char chip[16];
        std::snprintf(chip, sizeof chip, "%.2f", static_cast<double>(r.busyUs) / 1e6);
        out += padded(r.tag, tagW) + "  " + padded(exitText(r), exitW) + "  " + right(std::to_string(r.erased), 6) +
               " " + right(std::to_string(r.written), 7) + " " + right(std::to_string(r.left), 4) + "  " +
               padded(r.bootTouched ? "yes" : "no", 4) + right(chip, 6) + "  " + verdictText(r) + "\n";
        if (!r.done) {
            // Why, under the table: where the run stopped, what still differs.
            std::vector<std::string> why;
            if (!r.stopped.empty()) why.push_back("stopped in " + r.stopped);
            else if (!r.message.empty()) why.push_back(r.message);
            if (!r.equalsImage && !r.differingBlocks.empty()) why.push_back("differs: " + r.differingBlocks);
            const std::string indent(r.tag.size() + 2, ' ');
            bool first = true;
            for (const std::string& w : why)
                for (const std::string& l : WrapWords(w, kTerminalColumns > indent.size() + 20 ? kTerminalColumns - indent.size() : 60)) {
                    notes.push_back((first ? r.tag + ": " : indent) + l);
                    first = false;
                }
        }
    }
    for (const std::string& n : notes) out += n + "\n";
    char busyText[32];
    std::snprintf(busyText, sizeof busyText, "%.1f", static_cast<double>(busy) / 1e6);
    const std::string total = std::to_string(rows.size()) + (rows.size() == 1 ? " board: " : " boards: ") +
                              std::to_string(done) + " would end 00h with the flash equal to " + imageName + ", " +
                              std::to_string(rows.size() - done) + " would not; chip time " + busyText + " s";
    bool first = true;
    for (const std::string& l : WrapWords(total, kTerminalColumns - 7)) {
        out += (first ? "total: " : "       ") + l + "\n";
        first = false;
    }
    return out;
}

std::string FleetCsv(const std::vector<FleetRow>& rows) {
    std::string out =
        "tag,board,ending,exit_code,keyword,status,blocks,erased,written,left,boot_touched,chip_us,"
        "flash_equals_image,blocks_differing,differing_blocks,stopped_at,done,message\n";
    for (const FleetRow& r : rows) {
        char code[8] = "";
        if (r.ending == "exit") std::snprintf(code, sizeof code, "%02X", r.exitCode & 0xFF);
        const bool ran = r.ending != "error";
        auto n = [ran](uint64_t v) { return ran ? std::to_string(v) : std::string(); };
        out += csvField(r.tag) + "," + csvField(r.board) + "," + r.ending + "," + code + "," + csvField(r.keywords) +
               "," + (ran ? std::to_string(r.status) : "") + "," + n(r.blocks) + "," + n(r.erased) + "," +
               n(r.written) + "," + n(r.left) + "," + (ran ? (r.bootTouched ? "yes" : "no") : "") + "," +
               n(r.busyUs) + "," + (ran ? (r.equalsImage ? "yes" : "no") : "") + "," + n(r.differing) + "," +
               csvField(r.differingBlocks) + "," + csvField(r.stopped) + "," + (r.done ? "yes" : "no") + "," +
               csvField(r.message) + "\n";
    }
    return out;
}

int FleetCommand(const FleetOptions& f) {
    std::string work;
    try {
        RunOptions o;
        o.engine = f.engine;
        o.program = f.program;
        o.limits.maxSeconds = f.maxSeconds;
        std::error_code ec;
        if (!fs::is_directory(f.dir, ec)) throw std::runtime_error("the folder of saves " + f.dir + " cannot be opened");
        std::ifstream imageIn(f.image, std::ios::binary);
        if (!imageIn || !fs::is_regular_file(f.image, ec)) throw std::runtime_error("--image: cannot read " + f.image);
        const std::vector<uint8_t> image((std::istreambuf_iterator<char>(imageIn)), std::istreambuf_iterator<char>());
        // The base board must load before anything runs; each TAG.toml is
        // loaded in its own run (a bad one fails that board's row).
        if (!f.boardFile.empty()) vpc::LoadBoardProfile(f.boardFile);
        CheckOutputFiles({{"--csv", f.csv}});
        const std::vector<std::pair<std::string, std::string>> saves = FleetSaves(f.dir, f.image);
        if (saves.empty()) throw std::runtime_error("no saved flash (TAG.ROM) in " + f.dir);

        // The program's disk: the image alone, read by every run.
        std::string tmpl = (fs::temp_directory_path(ec) / "kovsim-fleet-XXXXXX").string();
        const char* made = ::mkdtemp(&tmpl[0]);
        if (made == nullptr) throw std::runtime_error(std::string("cannot make a folder for the disk: ") + std::strerror(errno));
        work = made;
        const std::string dosName = dosImageName(f.image);
        if (!WriteWholeFile(work + "/" + dosName, image.data(), image.size()))
            throw std::runtime_error("cannot write the image to " + work);
        const std::string slots = slotsFileText();
        if (!WriteWholeFile(work + "/" + kSlotsFile, slots.data(), slots.size()))
            throw std::runtime_error("cannot write the exit-code file to " + work);
        o.disk = work;
        o.args = {"/q", std::string("/u") + kSlotsFile, "/i" + dosName};
        CheckRunOptions(o);
        const ProgramFile program = LoadProgramFile(o);

        // Each save's board: TAG.toml beside it (any case), else --board.
        std::map<std::string, std::string> profiles;
        for (const fs::directory_entry& e : fs::directory_iterator(f.dir))
            profiles[lower(e.path().filename().string())] = e.path().string();
        std::vector<Job> jobs;
        for (const auto& [tag, path] : saves) {
            Job j{tag, path, f.boardFile, f.boardFile.empty() ? "demo" : baseName(f.boardFile)};
            const auto own = profiles.find(lower(tag + ".toml"));
            if (own != profiles.end()) {
                j.boardFile = own->second;
                j.boardName = baseName(own->second);
            }
            jobs.push_back(j);
        }

        // One run a core: the cores this process may run on.
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        const int cores = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
        const size_t width = f.jobs ? f.jobs : static_cast<size_t>(cores > 0 ? cores : 1);
        const bool bar = ::isatty(2) != 0;
        std::vector<FleetRow> rows(jobs.size());
        std::vector<Running> running;
        size_t next = 0, finished = 0, notDone = 0;
        progress(0, jobs.size(), 0, bar);
        while (finished < jobs.size()) {
            while (next < jobs.size() && running.size() < width) {
                running.push_back(start(jobs[next], next, o, program));
                ++next;
            }
            std::vector<pollfd> polls;
            for (const Running& r : running) polls.push_back({r.fd, POLLIN, 0});
            if (::poll(polls.data(), polls.size(), -1) < 0 && errno != EINTR)
                throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
            for (size_t i = polls.size(); i-- > 0;) {
                if (polls[i].revents == 0) continue;
                Running& r = running[i];
                char buf[4096];
                const ssize_t n = ::read(r.fd, buf, sizeof buf);
                if (n > 0) {
                    r.bytes.append(buf, static_cast<size_t>(n));
                    continue;
                }
                ::close(r.fd);
                int status = 0;
                ::waitpid(r.pid, &status, 0);
                FleetRow& row = rows[r.job];
                deserialize(r.bytes, row);
                if (WIFSIGNALED(status)) {
                    row = FleetRow{};
                    row.ending = "error";
                    row.message = "the run's process was ended by signal " + std::to_string(WTERMSIG(status));
                }
                row.tag = jobs[r.job].tag;
                row.board = jobs[r.job].boardName;
                notDone += !row.done;
                ++finished;
                running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
                progress(finished, jobs.size(), notDone, bar);
            }
        }
        if (bar) std::fprintf(stderr, "\r%s\r", std::string(kTerminalColumns - 1, ' ').c_str());
        fs::remove_all(work, ec);
        work.clear();

        std::fputs(FleetTable(rows, baseName(f.image)).c_str(), stdout);
        std::fflush(stdout);
        if (!f.csv.empty()) {
            const std::string csv = FleetCsv(rows);
            if (!WriteWholeFile(f.csv, csv.data(), csv.size())) {
                std::fprintf(stderr, "kovsim: cannot write the CSV file %s\n", f.csv.c_str());
                return kStatusError;
            }
        }
        return notDone == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::error_code ec;
        if (!work.empty()) fs::remove_all(work, ec);
        std::fflush(stdout);
        std::fprintf(stderr, "kovsim: %s\n", e.what());
        return kStatusError;
    }
}

}  // namespace kovsim
