#include "tools/kovsim/exit_words.h"

#include <cctype>
#include <fstream>
#include <iterator>

#include "vpc/dos.h"

namespace kovsim {

const std::array<ExitOutcome, kExitOutcomeCount> kExitOutcomes = {{
    {"NO_FLASH_ERROR", 0x00, "success"},
    {"ERROR_COMMAND_LINE", 0x01, "command line refused"},
    {"ERROR_NO_BIOS_SUPPORT", 0xFD, "no firmware flash service, or flash write-protected"},
    {"ERROR_WRONG_ROM_FILE_SIZE", 0xFC, "ROM file size differs from the flash size"},
    {"ERROR_WRONG_ROM_FILE_ID", 0xFD, "ROM identifier of the file does not fit the running BIOS"},
    {"ERROR_BOOT_BLOCK", 0xFC, "boot-block image of the file not valid"},
    {"ERROR_DRIVER_LOAD", 0x10, "driver could not be loaded"},
    {"ERROR_DRIVER_UNLOAD", 0x11, "driver could not be unloaded"},
    {"ERROR_MEM_MGR_INIT", 0x20, "memory manager could not be initialised"},
    {"ERROR_MEM_MGR_EXIT", 0x21, "memory manager could not be closed"},
    {"ERROR_MEM_ALLOC", 0x22, "out of memory"},
    {"ERROR_MEM_FREE", 0x23, "memory could not be released"},
    {"ERROR_BIOS_BUFFER_ALLOC", 0x24, "buffer for the firmware not available"},
    {"ERROR_BIOS_BUFFER_FREE", 0x25, "buffer for the firmware not released"},
    {"ERROR_BIOS_MAPPING", 0x26, "firmware area cannot be mapped"},
    {"ERROR_BIOS_UNMAPPING", 0x27, "firmware area cannot be unmapped"},
    {"ERROR_BIOS_DATA_MAPPING", 0x28, "firmware data area cannot be mapped"},
    {"ERROR_BIOS_DATA_UNMAPPING", 0x29, "firmware data area cannot be unmapped"},
    {"ERROR_OPEN_IN_FILE", 0x30, "ROM file cannot be opened"},
    {"ERROR_READ_FILE", 0x31, "ROM file cannot be read"},
    {"ERROR_OPEN_OUT_FILE", 0x32, "save file cannot be created"},
    {"ERROR_WRITE_FILE", 0x33, "save file cannot be written"},
    {"ERROR_FLASH_INTERFACE_OPEN", 0x40, "firmware flash interface refuses to open"},
    {"ERROR_FLASH_INTERFACE_CLOSE", 0x41, "firmware flash interface refuses to close"},
    {"ERROR_READ_FLASH", 0x42, "a flash read failed, or no update was allowed (e.g. /o alone)"},
    {"ERROR_ERASE_FLASH", 0x43, "a block cannot be erased"},
    {"ERROR_WRITE_FLASH", 0x44, "a block cannot be written"},
    {"ERROR_VERIFY_FLASH", 0x45, "a block does not match the file after every allowed run"},
    {"ERROR_DOS_NO_WIN_EXEC", 0x50, "not in real mode (run from plain MS-DOS)"},
    {"ERROR_WIN_REGISTRY", 0x60, "never produced; can be remapped"},
    {"ERROR_BSD_ACCESS_IO", 0x70, "never produced; can be remapped"},
    {"ERROR_BIOS_CHECKSUM", 0xFC, "main-BIOS checksum of the image wrong"},
}};

namespace {

// The program's limits: a longer keyword, separator or value passes its triple over.
constexpr size_t kKeywordMax = 79, kValueMax = 5;

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Up to 8 hexadecimal digits from the start of `word`, to the first other
// character; the low byte is the value.
uint8_t hexByte(const std::string& word) {
    uint32_t v = 0;
    for (size_t i = 0; i < word.size() && i < 8; ++i) {
        const int c = std::toupper(static_cast<unsigned char>(word[i]));
        if (c >= '0' && c <= '9')
            v = v * 16 + static_cast<uint32_t>(c - '0');
        else if (c >= 'A' && c <= 'F')
            v = v * 16 + static_cast<uint32_t>(c - 'A' + 10);
        else
            break;
    }
    return static_cast<uint8_t>(v);
}

}  // namespace

ExitBytes DefaultExitBytes() {
    ExitBytes b{};
    for (size_t i = 0; i < kExitOutcomeCount; ++i) b[i] = kExitOutcomes[i].byte;
    return b;
}

void ApplyExitCodeFile(const std::string& text, ExitBytes& bytes) {
    size_t at = 0;
    // The next word, and the character that ended it (0 at the end).
    auto word = [&text, &at](std::string* w, char* ended) {
        while (at < text.size() && isSpace(text[at])) ++at;
        if (at >= text.size()) return false;
        const size_t start = at;
        while (at < text.size() && !isSpace(text[at])) ++at;
        *w = text.substr(start, at - start);
        *ended = at < text.size() ? text[at++] : 0;
        return true;
    };
    for (;;) {
        std::string keyword, separator, value;
        char ended = 0;
        if (!word(&keyword, &ended) || !word(&separator, &ended) || !word(&value, &ended)) return;
        if (keyword.size() <= kKeywordMax && separator.size() <= kValueMax && value.size() <= kValueMax)
            for (size_t i = 0; i < kExitOutcomeCount; ++i)
                if (keyword == kExitOutcomes[i].keyword) {
                    bytes[i] = hexByte(value);
                    break;
                }
        if (ended == 0) return;
        if (ended != '\n') {
            while (at < text.size() && text[at] != '\n') ++at;
            if (at >= text.size()) return;
            ++at;
        }
    }
}

ExitBytes ExitBytesOfRun(const std::string& disk, const std::vector<std::string>& words) {
    ExitBytes bytes = DefaultExitBytes();
    for (const std::string& w : words) {
        if (w.size() < 2 || w[0] != '/' || std::tolower(static_cast<unsigned char>(w[1])) != 'u') continue;
        const vpc::DosPath path = vpc::ResolveDosPath(disk, w.substr(2));
        if (path.error != 0 || !path.exists || path.isDirectory || !path.device.empty()) break;
        std::ifstream in(path.hostPath, std::ios::binary);
        if (!in) break;
        ApplyExitCodeFile(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), bytes);
    }
    return bytes;
}

std::vector<const ExitOutcome*> OutcomesOf(uint8_t code, const ExitBytes& bytes) {
    std::vector<const ExitOutcome*> out;
    for (size_t i = 0; i < kExitOutcomeCount; ++i)
        if (bytes[i] == code) out.push_back(&kExitOutcomes[i]);
    return out;
}

namespace {

std::string joined(const std::vector<const ExitOutcome*>& outcomes, bool meanings) {
    std::string s;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        if (i > 0) s += i + 1 == outcomes.size() ? " or " : ", ";
        s += outcomes[i]->keyword;
        if (meanings) s += outcomes.size() == 1 ? std::string(": ") + outcomes[i]->meaning
                                                : std::string(" (") + outcomes[i]->meaning + ")";
    }
    return s;
}

}  // namespace

std::string KeywordsOf(uint8_t code, const ExitBytes& bytes) { return joined(OutcomesOf(code, bytes), false); }

std::string MeaningOf(uint8_t code, const ExitBytes& bytes) { return joined(OutcomesOf(code, bytes), true); }

}  // namespace kovsim
