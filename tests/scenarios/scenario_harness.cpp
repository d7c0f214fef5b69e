// Runs every row of the scenario table on both engines and compares.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "tests/scenarios/kovsim_process.h"
#include "tests/scenarios/scenario.h"
#include "vpc/board.h"
#include "vpc/flash_chip.h"
#include "vpc/rom_builder.h"

namespace kovsim_test {

namespace {

std::vector<Scenario>& table() {
    static std::vector<Scenario> rows;
    return rows;
}

// The value of "key":"..." or "key":123 in one JSON line ("" when absent).
std::string jsonField(const std::string& line, const std::string& key) {
    const std::string k = "\"" + key + "\":";
    size_t at = line.find(k);
    if (at == std::string::npos) return "";
    at += k.size();
    if (at < line.size() && line[at] == '"') {
        std::string v;
        for (size_t i = at + 1; i < line.size() && line[i] != '"'; ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) ++i;
            v += line[i];
        }
        return v;
    }
    size_t end = line.find_first_of(",}", at);
    return line.substr(at, end - at);
}

// The strings of the array "key":[...] in one JSON line (escapes undone).
std::vector<std::string> jsonStrings(const std::string& line, const std::string& key) {
    std::vector<std::string> out;
    const std::string k = "\"" + key + "\":[";
    size_t at = line.find(k);
    if (at == std::string::npos) return out;
    at += k.size();
    while (at < line.size() && line[at] == '"') {
        std::string v;
        size_t i = at + 1;
        for (; i < line.size() && line[i] != '"'; ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) ++i;
            v += line[i];
        }
        out.push_back(v);
        at = i + 1;
        if (at < line.size() && line[at] == ',') ++at;
    }
    return out;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool logMatches(const std::string& line, const LogCheck& c) {
    if (jsonField(line, "kind") != c.kind || jsonField(line, "text").find(c.text) == std::string::npos)
        return false;
    for (const auto& [field, value] : c.values)
        if (jsonField(line, field) != std::to_string(value)) return false;
    return true;
}

std::string describe(const LogCheck& c) {
    std::string out = c.kind + " with \"" + c.text + "\"";
    for (const auto& [field, value] : c.values) out += " " + field + "=" + std::to_string(value);
    return out;
}

struct EngineRun {
    ProcessResult process;
    std::string ending;
    int exitCode = -1;
    std::string flash;
    std::vector<std::string> leftBehind;  // what the program left in a bad state, as the status file lists it
    std::string summary;                  // kovsim's account of the run: the status file from "blocks" on
    std::vector<std::string> log;
    std::vector<std::string> flashCommands;
};

std::string visible(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n\n";
        else out += static_cast<char>(c);
    }
    return out;
}

// With KOVDOS_SCENARIO_DUMP set to a folder, every engine's outputs of every
// row are kept under <folder>/<row>/<engine>/ so that two builds can be
// compared byte for byte (tests/scenarios/dump_compare.sh): console text,
// kovsim's own lines, the status, the flash, the log events that concern the
// machine (firmware commands, ports, the flag word, the stop; not the DOS and
// XMS calls, whose buffers move with the program's layout, nor SI at port
// writes other than the reset command) and every disk file the run created or
// changed.
void dumpRun(const std::string& row, const std::string& engine, const EngineRun& r, const std::string& status,
             const std::string& disk, const std::map<std::string, std::string>& written) {
    const char* root = std::getenv("KOVDOS_SCENARIO_DUMP");
    if (root == nullptr || *root == 0) return;
    const std::filesystem::path dir = std::filesystem::path(root) / row / engine;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "disk");
    WriteFile((dir / "console.txt").string(), r.process.out);
    WriteFile((dir / "stderr.txt").string(), r.process.err);
    WriteFile((dir / "status.json").string(), status);
    WriteFile((dir / "flash.bin").string(), r.flash);
    std::string machine;
    for (std::string l : r.log) {
        const std::string kind = jsonField(l, "kind");
        if (kind == "dos" || kind == "int" || kind == "far_call") continue;
        // SI is part of the reset command (25h) only; at other port writes it
        // holds whatever the program's code left there.
        const size_t si = l.find(",\"si\":");
        if (kind == "port_out" && jsonField(l, "value") != "37" && si != std::string::npos)
            l.erase(si, l.find_first_of(",}", si + 1) - si);
        machine += l + "\n";
    }
    WriteFile((dir / "machine.jsonl").string(), machine);
    // Files in folders of the disk too (rows that name files in sub-folders),
    // by their path from the disk's root.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(disk)) {
        if (!entry.is_regular_file()) continue;
        const std::string name = std::filesystem::relative(entry.path(), disk).generic_string();
        const std::string bytes = ReadFile(entry.path().string());
        auto it = written.find(name);
        if (it == written.end() || it->second != bytes) {
            std::filesystem::create_directories((dir / "disk" / name).parent_path());
            WriteFile((dir / "disk" / name).string(), bytes);
        }
    }
}

}  // namespace

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

namespace {

class ScenarioTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(ScenarioTest, BothEnginesMeetTheRowAndAgree) {
    const Scenario& s = GetParam();
    // Each build's kovsim runs that build's KOVDOS.EXE on the cpu engine by
    // default: the rows of the release build check that it does.
    ASSERT_TRUE(FileExists(KovsimPath(s.build))) << KovsimPath(s.build) << " is not built";
    ASSERT_TRUE(FileExists(DosProgramPath(s.build)))
        << DosProgramPath(s.build) << " is not built (the cpu engine runs it)";

    TempDir root;
    const std::string disk = root.file("disk");
    std::filesystem::create_directory(disk);
    vpc::BoardProfile board = vpc::DemoBoard();
    std::vector<std::string> boardArgs;
    std::string boardToml = s.boardToml;
    if (s.editFlash || s.editFlashBytes || !s.flashPreset.empty()) {
        // The board's first flash contents: its "demo-old" image (or the row's
        // preset) with the row's changes.
        if (!boardToml.empty()) board = vpc::ParseBoardProfile(boardToml, s.name + " board");
        vpc::RomSettings settings = vpc::RomPreset(s.flashPreset.empty() ? "demo-old" : s.flashPreset, board);
        if (s.editFlash) s.editFlash(settings);
        std::vector<uint8_t> image = vpc::BuildRom(settings);
        if (s.editFlashBytes) s.editFlashBytes(image);
        WriteFile(root.file("flash.bin"), std::string(image.begin(), image.end()));
        boardToml += "\nflashFile = \"" + root.file("flash.bin") + "\"\n";
    }
    if (!boardToml.empty()) {
        WriteFile(root.file("board.toml"), boardToml);
        board = vpc::ParseBoardProfile(boardToml, s.name + " board");
        boardArgs = {"--board", root.file("board.toml")};
    }
    std::map<std::string, std::string> written;
    for (const DiskFile& f : s.files) {
        std::string bytes = f.bytes;
        if (!f.romPreset.empty()) {
            vpc::RomSettings settings = vpc::RomPreset(f.romPreset, board);
            if (f.editRom) f.editRom(settings);
            vpc::RomLayout layout;
            std::vector<uint8_t> image = vpc::BuildRom(settings, &layout);
            if (f.romSize) image.resize(*f.romSize, 0xFF);
            if (f.editImage) f.editImage(image, layout);
            bytes.assign(image.begin(), image.end());
        }
        std::filesystem::create_directories(std::filesystem::path(disk + "/" + f.name).parent_path());
        WriteFile(disk + "/" + f.name, bytes);
        if (f.readOnly)
            std::filesystem::permissions(disk + "/" + f.name, std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_write | std::filesystem::perms::others_write,
                                         std::filesystem::perm_options::remove);
        written[f.name] = bytes;
    }
    const std::vector<uint8_t> initial = vpc::FlashChip(board).contents();

    std::map<std::string, EngineRun> runs;
    for (const std::string engine : {"native", "cpu"}) {
        SCOPED_TRACE("engine " + engine);
        const std::string tag = root.file(engine);
        std::vector<std::string> args{"--engine", engine, "--disk", disk, "--flash-out", tag + ".flash",
                                      "--log", tag + ".log", "--status-file", tag + ".status",
                                      "--max-seconds", "60"};
        if (s.maxInstructions != 0 && engine == "cpu")
            args.insert(args.end(), {"--max-instructions", std::to_string(s.maxInstructions)});
        args.insert(args.end(), boardArgs.begin(), boardArgs.end());
        args.push_back("--");
        args.insert(args.end(), s.args.begin(), s.args.end());
        EngineRun r;
        r.process = RunKovsim(args, disk, s.build);
        const std::string status = ReadFile(tag + ".status");
        r.ending = jsonField(status, "ending");
        if (r.ending == "exit") r.exitCode = std::stoi(jsonField(status, "exit_code"));
        r.leftBehind = jsonStrings(status, "left_behind");
        const size_t summary = status.find(",\"blocks\":");
        if (summary != std::string::npos) r.summary = status.substr(summary);
        r.flash = ReadFile(tag + ".flash");
        r.log = lines(ReadFile(tag + ".log"));
        for (const std::string& l : r.log)
            if (jsonField(l, "kind") == "flash_cmd") r.flashCommands.push_back(l);
        dumpRun(s.name, engine, r, status, disk, written);

        EXPECT_EQ(r.process.signal, 0) << "kovsim was killed by a signal";
        EXPECT_EQ(r.ending, s.ending) << "stderr: " << r.process.err;
        if (s.ending == "exit") EXPECT_EQ(r.exitCode, s.exitCode) << "stderr: " << r.process.err;
        {
            std::vector<std::string> left = r.leftBehind;
            std::vector<std::string> declared = s.leftBehind;
            std::sort(left.begin(), left.end());
            std::sort(declared.begin(), declared.end());
            std::string shown;
            for (const std::string& l : left) shown += "\n  " + l;
            EXPECT_EQ(left, declared) << "kovsim reports left behind:" << (shown.empty() ? " nothing" : shown);
        }
        if (s.console) EXPECT_EQ(visible(r.process.out), visible(*s.console));
        for (const std::string& piece : s.consoleContains)
            EXPECT_NE(r.process.out.find(piece), std::string::npos)
                << "console lacks \"" << visible(piece) << "\":\n" << visible(r.process.out);
        if (s.flash == FlashAfter::Unchanged)
            EXPECT_TRUE(r.flash == std::string(initial.begin(), initial.end())) << "the flash was changed";
        if (s.flash == FlashAfter::Image)
            EXPECT_TRUE(r.flash == written[s.flashImage]) << "the flash differs from " << s.flashImage;
        if (s.flash == FlashAfter::ImageInRanges) {
            std::string expected(initial.begin(), initial.end());
            const std::string& image = written[s.flashImage];
            for (const FlashRange& range : s.imageRanges) {
                const uint32_t at = range.address - vpc::FlashBase(board);
                ASSERT_LE(uint64_t(at) + range.size, image.size()) << "range outside " << s.flashImage;
                expected.replace(at, range.size, image, at, range.size);
            }
            EXPECT_TRUE(r.flash == expected) << "the flash differs from " << s.flashImage
                                             << " in the ranges or from the initial contents outside them";
        }
        for (const DiskCheck& d : s.diskAfter) {
            const std::string path = disk + "/" + d.name;
            const std::string bytes = ReadFile(path);
            const std::string flash(initial.begin(), initial.end());
            switch (d.is) {
            case DiskAfter::Absent: EXPECT_FALSE(FileExists(path)) << d.name << " exists"; break;
            case DiskAfter::AsWritten:
                EXPECT_TRUE(written.count(d.name) && bytes == written[d.name])
                    << d.name << " (" << bytes.size() << " bytes) is not what the row wrote";
                break;
            case DiskAfter::InitialFlash:
                EXPECT_TRUE(bytes == flash) << d.name << " (" << bytes.size() << " bytes) differs from the flash";
                break;
            case DiskAfter::InitialFlashPrefix:
                EXPECT_TRUE(bytes == flash.substr(0, d.size))
                    << d.name << " (" << bytes.size() << " bytes) is not the first " << d.size << " bytes of the flash";
                break;
            case DiskAfter::Size: EXPECT_EQ(bytes.size(), d.size) << d.name; break;
            }
            // The next engine starts from the disk as the row wrote it.
            if (written.count(d.name)) WriteFile(path, written[d.name]);
            else std::filesystem::remove(path);
        }
        EXPECT_FALSE(r.summary.empty()) << "the status file has no summary: " << status;
        if (!s.blockStates.empty())
            EXPECT_EQ(jsonStrings(status, "block_states"), s.blockStates) << "kovsim's words for the blocks";
        if (!s.flashNow.empty()) {
            EXPECT_EQ(jsonField(status, "flash_now"), s.flashNow);
            EXPECT_EQ(jsonStrings(status, "flash_erased"), s.flashErased) << "the blocks kovsim finds erased";
            EXPECT_EQ(jsonStrings(status, "flash_mixed"), s.flashMixed) << "the blocks kovsim finds mixed";
        }
        for (const LogCheck& c : s.log) {
            int n = 0;
            for (const std::string& l : r.log)
                if (logMatches(l, c)) ++n;
            if (c.count < 0)
                EXPECT_GT(n, 0) << "no " << describe(c) << " event";
            else
                EXPECT_EQ(n, c.count) << describe(c) << " events";
        }
        size_t next = 0;
        for (const LogCheck& c : s.logInOrder) {
            while (next < r.log.size() && !logMatches(r.log[next], c)) ++next;
            EXPECT_LT(next, r.log.size()) << "no " << describe(c) << " event in its place of the order";
            if (next < r.log.size()) ++next;
        }
        runs[engine] = std::move(r);
    }

    const EngineRun& n = runs["native"];
    const EngineRun& c = runs["cpu"];
    EXPECT_EQ(visible(n.process.out), visible(c.process.out)) << "the engines' console texts differ";
    EXPECT_EQ(n.ending, c.ending);
    EXPECT_EQ(n.exitCode, c.exitCode);
    EXPECT_EQ(n.process.status, c.process.status);
    EXPECT_EQ(n.leftBehind, c.leftBehind) << "the engines' machines were left in different states";
    EXPECT_EQ(n.summary, c.summary) << "kovsim tells the engines' runs differently";
    EXPECT_TRUE(n.flash == c.flash) << "the engines' flash contents differ";
    ASSERT_EQ(n.flashCommands.size(), c.flashCommands.size()) << "the engines sent different firmware commands";
    for (size_t i = 0; i < n.flashCommands.size(); ++i)
        ASSERT_EQ(n.flashCommands[i], c.flashCommands[i]) << "firmware command " << i << " differs";
}

INSTANTIATE_TEST_SUITE_P(Table, ScenarioTest, ::testing::ValuesIn(AllScenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

}  // namespace

bool AddScenarios(std::vector<Scenario> rows) {
    for (Scenario& s : rows) table().push_back(std::move(s));
    return true;
}

const std::vector<Scenario>& AllScenarios() { return table(); }

std::string BannerText(Build build) {
    const bool engineering = build == Build::Configured && KOVDOS_ENGINEERING_BUILD;
    return std::string("ZUL Firmware Update Utility - Version 1.19") +
           (engineering ? "(VELD V2.36ES(07.08.31BA))" : "(VELD V2.36(07.08.31BA))") + "\n" +
           KOVDOS_BANNER_NOTICE + "\n\n";
}

std::vector<std::string> DemoBlockStates(const std::vector<std::string>& words) {
    std::vector<std::string> out;
    char address[16];
    for (size_t i = 0; i < words.size(); ++i) {
        std::snprintf(address, sizeof address, "%08Xh ", unsigned(0x80000 + 0x10000 * i));
        out.push_back(address + words[i]);
    }
    return out;
}

std::string UsageText() { return " Usage: kovdos /i<ROM filename> [/o<save ROM filename>]\n\n"; }

std::string RefusedText(const std::string& refusal) { return " " + refusal + "\n" + UsageText(); }

std::string SwitchListText() {
    return UsageText() +
           " /i<file>  program the flash from <file>\n"
           " /o<file>  save the flash to <file>\n"
           " /n        no ROM-identifier check (eng. build)\n"
           " /pB       with /i: boot blocks too (eng. build)\n"
           " /pC       with /i: clear the CMOS afterwards\n"
           " /pN       with /i: no partial blocks (eng. build)\n"
           " /pR       with /i: the file as it is, whatever its versions\n"
           " /pV       with /i: show the version records\n"
           " /q        no banner, no progress lines\n"
           " /k        only the NC-block region\n"
           " /s        patch the main-BIOS header byte\n"
           " /u<file>  remap exit codes from <file>\n"
           " /h        the usage line\n"
           " /?        this list\n";
}

}  // namespace kovsim_test
