// Exit codes and the exit-code file.
#include "base/exit_codes.h"

#include "platform/libc/kstdio.h"
#include "platform/libc/kstring.h"

// The default byte of each slot, in slot order: what the program starts with
// and what ExitCodesReset puts back.
#define DEFAULT_EXIT_CODES                                          \
    0x00, 0x01, 0xFD, 0xFC, 0xFD, 0xFC, 0x10, 0x11, 0x20, 0x21, 0x22, \
    0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x30, 0x31, 0x32, 0x33, \
    0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x50, 0x60, 0x70, 0xFC

namespace {

const uint8_t defaultExitCodes[EXIT_CODE_COUNT] = {DEFAULT_EXIT_CODES};

// Longest keyword and longest separator or value word the file may hold.
enum { KEYWORD_MAX = 79, VALUE_MAX = 5 };

// Reads the next white-space separated word of `f` into `word` (at most `max`
// characters). A longer word is read to its end and reported as too long, so
// that its tail never shows up as the next word. Returns 0 at the end of the
// file before any character of a word; `*ended` receives the character that
// ended the word (KEOF at the end of the file).
uint16_t ReadWord(KFile* f, char* word, uint16_t max, uint16_t* tooLong, int* ended) {
    int c = kfgetc(f);
    while (c != KEOF && kisspace(c)) c = kfgetc(f);
    if (c == KEOF) return 0;
    uint16_t n = 0;
    *tooLong = 0;
    while (c != KEOF && !kisspace(c)) {
        if (n < max)
            word[n++] = (char)c;
        else
            *tooLong = 1;
        c = kfgetc(f);
    }
    word[n] = 0;
    *ended = c;
    return 1;
}

}  // namespace

uint8_t exitCodes[EXIT_CODE_COUNT] = {DEFAULT_EXIT_CODES};

const char* const exitCodeKeywords[EXIT_CODE_COUNT] = {
    "NO_FLASH_ERROR",          "ERROR_COMMAND_LINE",         "ERROR_NO_BIOS_SUPPORT",
    "ERROR_WRONG_ROM_FILE_SIZE", "ERROR_WRONG_ROM_FILE_ID",  "ERROR_BOOT_BLOCK",
    "ERROR_DRIVER_LOAD",       "ERROR_DRIVER_UNLOAD",        "ERROR_MEM_MGR_INIT",
    "ERROR_MEM_MGR_EXIT",      "ERROR_MEM_ALLOC",            "ERROR_MEM_FREE",
    "ERROR_BIOS_BUFFER_ALLOC", "ERROR_BIOS_BUFFER_FREE",     "ERROR_BIOS_MAPPING",
    "ERROR_BIOS_UNMAPPING",    "ERROR_BIOS_DATA_MAPPING",    "ERROR_BIOS_DATA_UNMAPPING",
    "ERROR_OPEN_IN_FILE",      "ERROR_READ_FILE",            "ERROR_OPEN_OUT_FILE",
    "ERROR_WRITE_FILE",        "ERROR_FLASH_INTERFACE_OPEN", "ERROR_FLASH_INTERFACE_CLOSE",
    "ERROR_READ_FLASH",        "ERROR_ERASE_FLASH",          "ERROR_WRITE_FLASH",
    "ERROR_VERIFY_FLASH",      "ERROR_DOS_NO_WIN_EXEC",      "ERROR_WIN_REGISTRY",
    "ERROR_BSD_ACCESS_IO",     "ERROR_BIOS_CHECKSUM"};

void ExitCodesReset(void) { kmemcpy(exitCodes, defaultExitCodes, sizeof exitCodes); }

uint32_t ParseHex(char* text, uint8_t count) {
    for (char* p = text; *p; ++p) *p = (char)ktoupper(*p);
    uint32_t digits = 2u * count;
    uint32_t result = 0;
    // Up to the terminator, read in the condition: a bound taken from a
    // string length is one the optimiser cannot see.
    for (uint32_t i = 0; i < 8 && i < digits && text[i] != 0; ++i) {
        char c = text[i];
        uint32_t v;
        if (c >= '0' && c <= '9')
            v = (uint32_t)(c - '0');
        else if (c >= 'A' && c <= 'F')
            v = (uint32_t)(c - 'A' + 10);
        else
            break;
        result = result * 16 + v;
    }
    return result;
}

// The file is a sequence of triples: keyword, a separator word that is not
// looked at, and a hexadecimal value. Whatever follows the value on its line is
// a comment. A triple with a word longer than its limit is passed over whole.
// The file is only read, so it may sit on write-protected media. A device
// (NUL, CON, AUX...) is no file of remappings and may never give an end of
// file (DOSBox's NUL reads as endless zero bytes, CON waits for the keyboard):
// it is refused like a file that cannot be opened.
uint16_t LoadExitCodeFile(const char* name) {
    KFile* f = kfopen(name, "rb");
    if (f == 0) return 0;
    if (kfisdevice(f) != 0) {
        kfclose(f);
        return 0;
    }
    char keyword[KEYWORD_MAX + 1];
    char separator[VALUE_MAX + 1];
    char value[VALUE_MAX + 1];
    for (;;) {
        uint16_t longKeyword, longSeparator, longValue;
        int ended;
        if (!ReadWord(f, keyword, KEYWORD_MAX, &longKeyword, &ended)) break;
        if (!ReadWord(f, separator, VALUE_MAX, &longSeparator, &ended)) break;
        if (!ReadWord(f, value, VALUE_MAX, &longValue, &ended)) break;
        if (!longKeyword && !longSeparator && !longValue) {
            for (uint16_t slot = 0; slot < EXIT_CODE_COUNT; ++slot) {
                if (kstrcmp(keyword, exitCodeKeywords[slot]) == 0) {
                    exitCodes[slot] = (uint8_t)ParseHex(value, 4);
                    break;
                }
            }
        }
        // The rest of the line on which the value ended is a comment.
        int c = ended;
        while (c != KEOF && c != '\n') c = kfgetc(f);
        if (c == KEOF) break;
    }
    kfclose(f);
    return 1;
}
