// The command tail together with the exit-code file: the DOS start-up's
// argument code reads the tail from a PSP in the virtual PC, ParseCommandLine
// takes the words, and every /u argument that names CODES.TXT loads it.
//
// Input: a byte whose bit 0 is the engineering build setting, the PSP's
// length byte, up to 127 bytes of tail (the rest of it reads CR), then the
// contents of CODES.TXT.
//
// Properties, against a model of the rules written here from the switches'
// and the file's description: the words, the result, every flag, both file
// names, all 32 exit codes, the file's warnings, and whether a file was
// refused and the error line that names its line agree; the file is left as
// it was and closed.
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/build_settings.h"
#include "harness.h"
#include "vpc/dos.h"

extern "C" {
extern uint16_t dosPspSegment;
extern int dosArgc;
extern char** dosArgv;
void DosBuildArguments(void);
}

namespace {

constexpr size_t kTailMax = 127;
const char* const kFile = "CODES.TXT";

struct Outcome {
    uint16_t result = 0;
    uint16_t save = 0, program = 0, romIdCheck = 1, bootBlock = 0, pn = 0, pr = 0, clearCmos = 0, verbose = 0,
             quiet = 0, ncbOnly = 0, runState = 0, switchList = 0, bad = 0;
    uint8_t s = 0;
    std::string saveName, romName;
    std::vector<uint8_t> codes;
    std::string console;  // the exit-code file's warnings, and the error line of a refused one
    bool refused = false;  // an exit-code file was refused

    bool operator==(const Outcome& o) const {
        return result == o.result && console == o.console && refused == o.refused &&
               save == o.save && program == o.program && romIdCheck == o.romIdCheck &&
               bootBlock == o.bootBlock && pn == o.pn && pr == o.pr && switchList == o.switchList &&
               clearCmos == o.clearCmos && verbose == o.verbose &&
               quiet == o.quiet && ncbOnly == o.ncbOnly && runState == o.runState && bad == o.bad && s == o.s &&
               saveName == o.saveName && romName == o.romName && codes == o.codes;
    }
};

bool Space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

// The exit-code file as DOS text: the text ends at the first Ctrl-Z, lines
// end at CR LF, LF or a lone CR, and blanks are spaces, tabs, VT and FF. A
// line's keyword runs up to a blank or an "="; an unknown one (a known one is
// at most 32 characters) is warned of and its line passed over. The code
// follows an "=" right after the keyword or at the start of the second word,
// else it is the third word; it is one or two hex digits, after "0x" or not.
// A known keyword without one refuses the file; so do codes that leave a
// failure with the code of success, named at the later of the two lines.
// Refused: no code of the file taken, the command line refused, and the
// error line (printed by the program after the parse) names the line.
// Returns false for a refused file.
bool ModelLoadFile(const std::vector<uint8_t>& file, const std::string& name, std::vector<uint8_t>& codes,
                   std::string* console) {
    std::string text(file.begin(), file.end());
    text = text.substr(0, text.find('\x1A'));
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\n' || text[i] == '\r') {
            lines.push_back(line);
            line.clear();
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') i++;
        } else {
            line += text[i];
        }
    }
    lines.push_back(line);
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
    auto skip = [&](const std::string& t, size_t at) {
        while (at < t.size() && blank(t[at])) at++;
        return at;
    };
    auto word = [&](const std::string& t, size_t at) {
        size_t end = at;
        while (end < t.size() && !blank(t[end])) end++;
        return t.substr(at, end - at);
    };
    std::vector<uint8_t> next = codes;
    std::vector<size_t> setOn(EXIT_CODE_COUNT, 0);
    auto refuse = [&](size_t number, const std::string& reason) {
        *console += "\nERROR: " + name + " line " + std::to_string(number) + ": " + reason + "\n\n";
        return false;
    };
    for (size_t n = 0; n < lines.size(); n++) {
        const std::string& l = lines[n];
        size_t at = skip(l, 0);
        if (at == l.size()) continue;
        size_t end = at;
        while (end < l.size() && !blank(l[end]) && l[end] != '=') end++;
        std::string keyword = l.substr(at, end - at);
        int slot = -1;
        for (int k = 0; k < EXIT_CODE_COUNT; k++)
            if (keyword == exitCodeKeywords[k]) slot = k;
        if (slot < 0) {
            std::string shown = keyword.substr(0, 32);
            for (char& c : shown)
                if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
            *console += "WARNING: " + name + " line " + std::to_string(n + 1) + ": unknown keyword \"" + shown +
                        (keyword.size() > 32 ? "..." : "") + "\" ignored\n";
            continue;
        }
        std::string value;
        at = end < l.size() && l[end] == '=' ? end : skip(l, end);
        if (at < l.size() && l[at] == '=') {
            value = word(l, skip(l, at + 1));
        } else if (at < l.size()) {
            std::string separator = word(l, at);
            value = word(l, skip(l, at + separator.size()));
        }
        std::string digits = value;
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits = digits.substr(2);
        bool good = !digits.empty() && digits.size() <= 2;
        for (char c : digits) good = good && std::isxdigit(static_cast<unsigned char>(c));
        if (!good) return refuse(n + 1, keyword + " needs a code of one or two hex digits");
        next[slot] = uint8_t(std::stoul(digits, nullptr, 16));
        setOn[slot] = n + 1;
    }
    for (int k = 1; k < EXIT_CODE_COUNT; k++) {
        if (next[k] != next[0]) continue;
        int later = setOn[k] > setOn[0] ? k : 0, other = later == k ? 0 : k;
        char code[8];
        std::snprintf(code, sizeof code, "%02X", unsigned(next[k]));
        return refuse(std::max(setOn[k], setOn[0]), std::string(exitCodeKeywords[later]) + " would share code " +
                                                         code + "h with " + exitCodeKeywords[other]);
    }
    codes = next;
    return true;
}

// The switches, after the words of the tail (argument 0 not among them).
Outcome ModelParse(const std::vector<std::string>& words, const std::vector<uint8_t>& file, const std::string& disk,
                   bool engineering) {
    Outcome o;
    o.codes.assign(exitCodes, exitCodes + EXIT_CODE_COUNT);
    if (words.empty()) return o;
    for (const std::string& w : words) {
        std::string key;
        if (!w.empty()) key += Lower(w[0]);
        if (w.size() > 1) key += Lower(w[1]);
        std::string rest = w.size() > 2 ? w.substr(2) : "";
        if (key == "/o") {
            o.saveName = rest;
            o.save = 1;
        } else if (key == "/i") {
            o.romName = rest;
            o.program = 1;
        } else if (key == "/n") {
            if (engineering) o.romIdCheck = 0;
            if (!rest.empty()) o.bad = 1;
        } else if (key == "/p") {
            for (char c : rest) {
                switch (Lower(c)) {
                case 'b': o.bootBlock |= engineering; break;
                case 'c': o.clearCmos = 1; break;
                case 'n': o.pn |= engineering; break;
                case 'r': o.pr = 1; break;
                case 'v': o.verbose = 1; break;
                default: o.bad = 1; break;
                }
            }
        } else if (key == "/q") {
            o.quiet = 1;
            if (!rest.empty()) o.bad = 1;
        } else if (key == "/h") {
            o.runState = 1;
            if (!rest.empty()) o.bad = 1;
        } else if (key == "/k") {
            o.ncbOnly = 1;
        } else if (key == "/u") {
            vpc::DosPath p = vpc::ResolveDosPath(disk, rest);
            bool opens = p.error == 0 && p.exists && !p.isDirectory;
            if (!opens) return o;
            if (!ModelLoadFile(file, rest, o.codes, &o.console)) {
                o.refused = true;
                return o;
            }
        } else if (key == "/s") {
            o.s = 16;
            if (!rest.empty()) o.bad = 1;
        } else if (key == "/?") {
            o.runState = 1;
            o.switchList = 1;
            if (!rest.empty()) o.bad = 1;
        } else {
            o.bad = 1;
        }
    }
    // /pR (the whole file) and /k (only its NC block) exclude each other.
    if (o.pr && o.ncbOnly) o.bad = 1;
    o.result = (o.save || o.runState || o.program) && !o.bad;
    return o;
}

// The words of a command tail: blanks and tabs between them, the tail ending
// at its length (at most 127), at a CR or at a NUL.
std::vector<std::string> ModelSplit(const uint8_t* tail, size_t length) {
    std::vector<std::string> out;
    std::string word;
    for (size_t i = 0; i < length && tail[i] != '\r' && tail[i] != 0; i++) {
        char c = char(tail[i]);
        if (c == ' ' || c == '\t') {
            if (!word.empty()) out.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) out.push_back(word);
    return out;
}

Outcome Observed(vpc::Pc& pc, size_t consoleBefore, uint16_t result) {
    Outcome o;
    o.result = result;
    o.console = pc.dos().console().substr(consoleBefore);
    o.refused = exitCodeFileFault.fault != EXIT_CODE_FILE_SOUND;
    o.save = optSaveBios;
    o.program = optProgramBios;
    o.romIdCheck = optRomIdCheck;
    o.bootBlock = optBootBlock;
    o.pn = optPN;
    o.pr = optPR;
    o.switchList = optSwitchList;
    o.clearCmos = optClearCmos;
    o.verbose = optVerbose;
    o.quiet = optQuiet;
    o.ncbOnly = optNcbOnly;
    o.runState = runState;
    o.bad = badArgument;
    o.s = optS;
    o.saveName = saveFileName;
    o.romName = romFileName;
    o.codes.assign(exitCodes, exitCodes + EXIT_CODE_COUNT);
    return o;
}

std::vector<uint8_t> Seed(bool engineering, const std::string& tail, const std::string& file) {
    std::vector<uint8_t> out = {uint8_t(engineering ? 1 : 0), uint8_t(tail.size())};
    std::string padded = tail;
    padded.resize(kTailMax, '\r');
    out.insert(out.end(), padded.begin(), padded.end());
    out.insert(out.end(), file.begin(), file.end());
    return out;
}

std::vector<std::vector<uint8_t>> Seeds() {
    // Every keyword once, each with a code of its own: a change of one digit
    // can make any of them meet another.
    std::string everyKeyword;
    for (int slot = 0; slot < EXIT_CODE_COUNT; slot++) {
        char code[8];
        std::snprintf(code, sizeof code, "%X", unsigned(slot));
        everyKeyword += std::string(exitCodeKeywords[slot]) + " = " + code + "\r\n";
    }
    return {
        Seed(true, " /uCODES.TXT /iA.ROM", everyKeyword),
        Seed(true, " /iNEW.ROM /uCODES.TXT", "ERROR_COMMAND_LINE = 7F\nNO_FLASH_ERROR = 80 anything after the value\n"),
        Seed(true, " /q\t/pbcv /IA.ROM /oSAVE.BIN /k /s /n /ucodes.txt",
             "ERROR_BOOT_BLOCK\n=\n1FF rest of the line\nERROR_WRONG_ROM_FILE_ID = 0x10\r\nerror_mem_alloc = 12\n"
             "A_KEYWORD_LONGER_THAN_SEVENTY_NINE_CHARACTERS_IS_PASSED_OVER_WHOLE_AND_ITS_TAIL_TOO_X = 5\n"
             "ERROR_READ_FLASH = fd"),
        Seed(false, " /h /pBN /n", ""),
        Seed(true, " /uMISSING.TXT /h", "ERROR_COMMAND_LINE = 22\n"),
        Seed(true, " /i file.rom /qq /hx /s1 /nn /kxyz /pX", ""),
        Seed(true, " /uC:\\CODES.TXT /uCODES.TXT /o", "ERROR_VERIFY_FLASH = 45 ERROR_ERASE_FLASH = 12\nERROR_ERASE_FLASH"),
        Seed(true, " /uCODES.TXT /iA.ROM",
             "ERROR_MEM_FREE=01\rERROR_MEM_ALLOC =0x2F\r\nERROR_READ_FILE= 3\n\tREM anything\r\n\x1A"
             "ERROR_OPEN_IN_FILE = ZZ\n"),
        Seed(true, " /iA.ROM /uCODES.TXT", "NO_FLASH_ERROR = 80\nERROR_READ_FLASH = 80\n"),
        Seed(true, " /uCODES.TXT /h", "ERROR_OPEN_IN_FILE = 100\n"),
        Seed(false, " /iA.ROM /pRv /k /?", ""),
    };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (fuzzharness::WriteSeedsIfAskedBy(Seeds)) std::exit(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using fuzzharness::Require;
    if (size < 2 || size > 0x10000) return -1;
    static fuzzharness::Machine machine;
    vpc::BoardProfile board = fuzzharness::SmallBoard();
    board.xms = false;
    vpc::Pc& pc = machine.Boot(board);
    uint16_t psp = pc.dos().allocate(0x10, pc.dos().currentPsp());
    if (psp == 0) std::abort();
    bool engineering = data[0] & 1;
    uint8_t lengthByte = data[1];
    std::vector<uint8_t> tail(kTailMax, '\r');
    size_t given = std::min(size - 2, kTailMax);
    std::copy(data + 2, data + 2 + given, tail.begin());
    std::vector<uint8_t> file(data + 2 + given, data + size);
    machine.WriteFile(kFile, file.data(), file.size());

    uint32_t pspLinear = uint32_t(psp) << 4;
    pc.memory().fill(pspLinear, 0, 0x100);
    pc.memory().write8(pspLinear + 0x80, lengthByte);
    pc.memory().write(pspLinear + 0x81, tail.data(), uint32_t(kTailMax));
    pc.memory().write8(pspLinear + 0x81 + kTailMax, '\r');
    engineeringBuild = engineering ? 1 : 0;
    dosPspSegment = psp;

    // The model sees the exit codes as they are before the parse.
    std::vector<std::string> words = ModelSplit(tail.data(), std::min<size_t>(lengthByte, kTailMax));
    Outcome expected = ModelParse(words, file, machine.Dir().string(), engineering);

    uint16_t result = 0;
    size_t consoleBefore = pc.dos().console().size();
    Require(fuzzharness::RunProgram(pc, [&] {
                DosBuildArguments();
                result = ParseCommandLine(dosArgc, dosArgv);
                PrintExitCodeFileFault();
            }),
            "the parse faulted");
    Require(dosArgc == int(words.size()) + 1, "a different number of words");
    for (size_t i = 0; i < words.size(); i++) Require(words[i] == dosArgv[i + 1], "a different word: " + words[i]);
    Require(dosArgv[dosArgc] == nullptr, "the argument vector does not end with a null pointer");
    Outcome got = Observed(pc, consoleBefore, result);
    Require(got == expected, "the parse disagrees with the model");
    Require(pc.dos().openFiles().empty(), "a file is left open");
    Require(machine.ReadFile(kFile) == file, "the exit-code file changed");
    engineeringBuild = KOVDOS_ENGINEERING_BUILD;
    return 0;
}
