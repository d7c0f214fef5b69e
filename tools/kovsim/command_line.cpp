#include "tools/kovsim/command_line.h"

#include <CLI/CLI.hpp>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tools/kovsim/ending.h"

namespace kovsim {

namespace {

const char* const kRunFooter = R"(
The program's arguments follow "--", as DOS would pass them: kovsim -- /iDEMO.ROM /pV
Its console text goes to standard output as it comes (DOS line ends shown as
LF unless --raw-console); kovsim's own lines go to standard error. At the end
they tell what the run did: the blocks erased, written, verified, retried,
failed and left unchanged; whether the flash equals the /i file, and which
blocks still differ from it (erased, other bytes, as the run found them);
the block where the run stopped; the ending, the exit code and its keyword;
the flash chip's busy time.

Other verbs:
  kovsim make-rom [--board FILE] [image options] OUT
      writes a ROM image the board accepts (by default a newer BIOS than the
      one in the board's flash); kovsim make-rom --help lists the options.
  kovsim fleet --image NEW.ROM [--board BASE.toml] [--jobs N] [--csv FILE] DIR
      rehearses the update with NEW.ROM on every saved flash DIR/TAG.ROM
      (board DIR/TAG.toml, else BASE.toml), one row per board; kovsim fleet
      --help lists the options.

Exit status:
  0-255  the program's exit code, when it exits
  192    the machine was reset (the firmware's reset command)
  193    the machine lost power (an injected fault)
  194    time-out: the run reached --max-seconds or --max-instructions, or
         DOS would wait for ever on a device the virtual PC lacks (CON...)
  195    the machine faulted (an exception without handler, an invalid
         instruction, an access the processor model refuses...)
  196    kovsim's own error (options, files, the program cannot be loaded)
A program may end with any code, 192-196 too: --status-file FILE writes one
JSON line that names the ending without doubt, with the summary, e.g.
  {"ending":"exit","exit_code":1,"status":1,"engine":"cpu","message":"",...}
See docs/kovsim.md for examples.)";

// The usage line of the run verb: the verb is optional and the program's
// arguments come after "--".
class RunFormatter : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App*, std::string) const override {
        return "Usage: kovsim [run] [OPTIONS] -- ARGUMENTS...\n";
    }
};

// A bound that must lie above 0, said in plain words.
const CLI::Validator kAboveZero(
    [](std::string& text) -> std::string {
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        if (end == text.c_str() || *end != 0 || !(v > 0)) return "must be a number above 0, not " + text;
        return "";
    },
    "");

// A count that must not be negative (an unsigned option takes "-1" as its
// largest value otherwise).
const CLI::Validator kNotNegative(
    [](std::string& text) -> std::string {
        if (!text.empty() && text[0] == '-') return "must not be negative, not " + text;
        return "";
    },
    "");

void addRunOptions(CLI::App& app, RunOptions& o) {
    app.add_option("--board", o.boardFile, "Board profile (TOML); default: the built-in demo board")
        ->type_name("FILE");
    app.add_option("--engine", o.engine,
                   "native: the program's sources built for Linux, in this process; "
                   "cpu: KOVDOS.EXE itself on an emulated x86 (Unicorn)")
        ->check(CLI::IsMember({"native", "cpu"}))
        ->capture_default_str();
    app.add_option("--disk", o.disk, "Folder the program sees as drive C: and its current directory")
        ->type_name("DIR")
        ->capture_default_str();
    app.add_option("--program", o.program, "cpu engine: the DOS program to run (default: KOVDOS.EXE of this build)")
        ->type_name("FILE");
    app.add_option("--flash-out", o.flashOut, "Write the flash contents after the run to FILE")->type_name("FILE");
    app.add_option("--log", o.logFile, "Write the event log to FILE (one JSON object a line)")->type_name("FILE");
    app.add_option("--map", o.mapFile, "Write the block map of the run to FILE (SVG): each block's final state")
        ->type_name("FILE");
    app.add_option("--seed", o.seed,
                   "The board's seed (instead of the profile's): the faults' random draws, and the fill of the "
                   "board's initial flash when the ROM builder makes it (flashBuild)")
        ->type_name("N")
        ->check(kNotNegative);
    app.add_flag("--raw-console", o.rawConsole,
                 "Print the program's console bytes as written (DOS CR LF line ends); "
                 "by default CR LF is shown as LF");
    app.add_option("--status-file", o.statusFile, "Write how the run ended and what it did to FILE (one JSON line)")
        ->type_name("FILE");
    app.add_option("--max-seconds", o.limits.maxSeconds, "cpu engine: wall-time bound of the run")
        ->type_name("S")
        ->check(kAboveZero)
        ->capture_default_str();
    app.add_option("--max-instructions", o.limits.maxInstructions,
                   "cpu engine: instruction bound (0: none; a bound makes emulation slower)")
        ->type_name("N")
        ->check(kNotNegative)
        ->capture_default_str();
    app.add_option("ARGUMENTS", o.args, "The program's own arguments, after --")->type_name("");
}

void addVersionFlag(CLI::App& app, bool& version) {
    app.add_flag("--version", version, "Show the program this kovsim runs and kovsim's build, and exit");
}

void addFleetOptions(CLI::App& app, FleetOptions& o) {
    app.add_option("--image", o.image, "The new ROM image, programmed into every board")->type_name("FILE")->required();
    app.add_option("--board", o.boardFile,
                   "Board profile for the saves without a TAG.toml of their own; default: the built-in demo board")
        ->type_name("FILE");
    app.add_option("--jobs", o.jobs, "Runs at a time (default: one per core)")
        ->type_name("N")
        ->check(CLI::Range(1u, 4096u));
    app.add_option("--csv", o.csv, "Write the rows to FILE as CSV too")->type_name("FILE");
    app.add_option("--engine", o.engine,
                   "native: the program's sources built for Linux; cpu: KOVDOS.EXE itself on an emulated x86")
        ->check(CLI::IsMember({"native", "cpu"}))
        ->capture_default_str();
    app.add_option("--program", o.program, "cpu engine: the DOS program to run (default: KOVDOS.EXE of this build)")
        ->type_name("FILE");
    app.add_option("--max-seconds", o.maxSeconds, "cpu engine: wall-time bound of each run")
        ->type_name("S")
        ->check(kAboveZero)
        ->capture_default_str();
    app.add_option("DIR", o.dir, "The folder of saved flashes (TAG.ROM, and TAG.toml where a board differs)")
        ->required();
}

const char* const kFleetFooter = R"(
Each save DIR/TAG.ROM (any case; not a file of the image's name) is the flash
of one board; its board profile is DIR/TAG.toml when there is one, else
--board, else the demo board, with the save as its flash. Every board runs
KOVDOS /q /uSLOTS.TXT /iNEW.ROM in a child process of its own, as many at a
time as --jobs (SLOTS.TXT: kovsim's, an exit code for each outcome, so that
those that share FCh and FDh are told apart). Standard output: one row per board (exit code and keyword, blocks
erased, written and left, whether a boot block was touched, the chip's
time, whether the flash then equals the image), a line for each board that
would not end well, and a total. Exit status 0 when every board would end
with 00h (or the reset the image asks for) and the flash equal to the image,
1 when one would not, 196 for kovsim's own errors.)";

void addMakeRomOptions(CLI::App& app, MakeRomOptions& o) {
    app.add_option("--board", o.boardFile, "Board profile (TOML); default: the built-in demo board")
        ->type_name("FILE");
    app.add_option("--preset", o.preset,
                   "demo-new: a newer BIOS than the board's flash, different in every block, with a "
                   "higher boot-block version; demo-old: what the board's flash holds")
        ->capture_default_str();
    app.add_option("--seed", o.seed, "Fill seed (images with other seeds differ in every block)");
    app.add_option("--size", o.size, "Cut or pad (FFh) the image to this many bytes (a wrong size)");
    app.add_option("--boot-version", o.bootVersion, "Boot-block version of the $BOOTSI$ record");
    app.add_option("--comv", o.comvVersion, "COMV version of the $BOOTSI$ record");
    app.add_option("--major", o.majorVersion, "Major version of the $BOOTSI$ record");
    app.add_option("--minor", o.minorVersion, "Minor version of the $BOOTSI$ record");
    app.add_option("--product", o.productName, "Product name of the $BOOTSI$ record");
    app.add_option("--required-utility-version", o.requiredUtilityVersion,
                   "Utility version the $BKINFO$ record requires");
    app.add_option("--rom-id", o.romId, "ROM identifier in the boot block (\"\": none)");
    app.add_flag("--bad-boot-sum", o.badBootSum, "Boot-block region that does not sum to zero");
    app.add_flag("--no-boot-header", o.noBootHeader, "Boot-block region without its header");
    app.add_option("--bad-module", o.badModules, "Main-BIOS module K (from 0) gets a wrong sum; repeatable");
    app.add_flag("--no-main-bios", o.noMainBios, "No main BIOS in the image");
    app.add_flag("--no-block-info", o.noBlockInfo, "No $BKINFO$ record");
    app.add_flag("--no-boot-info", o.noBootInfo, "No $BOOTSI$ record");
    app.add_option("--block-info-count", o.blockInfoCount, "The $BKINFO$ record's count byte");
    app.add_option("--block-info", o.blockInfoEntries,
                   "A $BKINFO$ entry VERSION:START:SIZE (replaces the preset's entries; repeatable)");
    app.add_option("OUT", o.out, "The image file to write")->required();
}

std::optional<int> parse(CLI::App& app, int argc, const char* const* argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : kStatusError;
    }
    return std::nullopt;
}

}  // namespace

Command ParseCommandLine(int argc, const char* const* argv) {
    Command c;
    std::vector<const char*> args(argv, argv + argc);
    if (args.size() >= 2 && std::strcmp(args[1], "make-rom") == 0) {
        c.verb = Command::MakeRom;
        args.erase(args.begin() + 1);
        CLI::App app{"kovsim make-rom: writes a ROM image for a board", "kovsim make-rom"};
        addMakeRomOptions(app, c.makeRom);
        c.exitStatus = parse(app, static_cast<int>(args.size()), args.data());
        return c;
    }
    if (args.size() >= 2 && std::strcmp(args[1], "fleet") == 0) {
        c.verb = Command::Fleet;
        args.erase(args.begin() + 1);
        CLI::App app{"kovsim fleet: the same update on every saved flash of a folder", "kovsim fleet"};
        app.footer(kFleetFooter);
        addFleetOptions(app, c.fleet);
        c.exitStatus = parse(app, static_cast<int>(args.size()), args.data());
        return c;
    }
    if (args.size() >= 2 && std::strcmp(args[1], "run") == 0) args.erase(args.begin() + 1);
    // Everything after the first "--" is the program's, word for word; only
    // kovsim's own options before it are parsed (so that an error there names
    // only what is wrong, not the "--" too).
    std::vector<std::string> programArgs;
    for (size_t i = 1; i < args.size(); ++i) {
        if (std::strcmp(args[i], "--") != 0) continue;
        programArgs.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        args.resize(i);
        break;
    }
    CLI::App app{"kovsim: runs the kovdos program on a virtual board", "kovsim"};
    app.formatter(std::make_shared<RunFormatter>());
    app.footer(kRunFooter);
    addRunOptions(app, c.run);
    bool version = false;
    addVersionFlag(app, version);
    c.exitStatus = parse(app, static_cast<int>(args.size()), args.data());
    if (!c.exitStatus && version) c.verb = Command::Version;
    c.run.args.insert(c.run.args.end(), programArgs.begin(), programArgs.end());
    return c;
}

int Main(int argc, const char* const* argv, const KovsimBuild& build) {
    const Command c = ParseCommandLine(argc, argv);
    if (c.exitStatus) return *c.exitStatus;
    if (c.verb == Command::MakeRom) return MakeRomCommand(c.makeRom);
    if (c.verb == Command::Fleet) return FleetCommand(c.fleet);
    if (c.verb == Command::Version) return PrintVersion(build);
    return Run(c.run);
}

}  // namespace kovsim
