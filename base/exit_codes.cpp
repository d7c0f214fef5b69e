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

uint8_t exitCodes[EXIT_CODE_COUNT] = {DEFAULT_EXIT_CODES};
ExitCodeFileFault exitCodeFileFault = {EXIT_CODE_FILE_SOUND, 0, 0, 0, 0, 0};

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

namespace {

const uint8_t defaultExitCodes[EXIT_CODE_COUNT] = {DEFAULT_EXIT_CODES};

enum {
    // Longer than every keyword: a longer word is no keyword, and its warning
    // shows this much of it.
    KEYWORD_MAX = 32,
    // "0x" and two digits: a longer value is no code.
    VALUE_MAX = 4,
    CTRL_Z = 0x1A,
    // What Next gives besides the characters of a line.
    LINE_END = -2,
    NOTHING_AHEAD = -3,
    NO_SLOT = 0xFFFF
};

// The file as DOS text: a line ends at CR LF, LF or a lone CR, and the text
// ends at a Ctrl-Z or at the end of the file.
struct TextReader {
    KFile* file;
    int ahead;          // the character read after a CR, or NOTHING_AHEAD
    uint16_t ended;     // the end of the text was met
    uint16_t failed;    // a read failed before the end of the file
    uint32_t line;      // the current line, from 1
};

// The next character of the current line, LINE_END at its end, KEOF at the
// end of the text (and for ever after).
int Next(TextReader* r) {
    if (r->ended) return KEOF;
    int c = r->ahead;
    r->ahead = NOTHING_AHEAD;
    if (c == NOTHING_AHEAD) c = kfgetc(r->file);
    if (c == '\r') {
        r->ahead = kfgetc(r->file);
        if (r->ahead == '\n') r->ahead = NOTHING_AHEAD;
        return LINE_END;
    }
    if (c == '\n') return LINE_END;
    if (c == KEOF || c == CTRL_Z) {
        if (c == KEOF && !kfeof(r->file)) r->failed = 1;
        r->ended = 1;
        return KEOF;
    }
    return c;
}

uint16_t IsBlank(int c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }
uint16_t InWord(int c) { return c >= 0 && !IsBlank(c); }

int SkipBlanks(TextReader* r, int c) {
    while (IsBlank(c)) c = Next(r);
    return c;
}

// A word of the line with its length; `tooLong` when it did not fit.
struct Word {
    char text[KEYWORD_MAX + 1];
    uint16_t length;
    uint16_t tooLong;
};

// Reads the word that starts with `c` into `w` (at most `max` characters) up
// to a blank or the line's end, or up to an "=" when `toEquals` is set.
// Returns the character that ended it.
int ReadWord(TextReader* r, int c, Word* w, uint16_t max, uint16_t toEquals) {
    w->length = 0;
    w->tooLong = 0;
    while (InWord(c) && !(toEquals && c == '=')) {
        if (w->length < max)
            w->text[w->length++] = (char)c;
        else
            w->tooLong = 1;
        c = Next(r);
    }
    w->text[w->length] = 0;
    return c;
}

uint16_t FindKeyword(const Word* w) {
    if (w->tooLong) return NO_SLOT;
    for (uint16_t slot = 0; slot < EXIT_CODE_COUNT; ++slot) {
        const char* k = exitCodeKeywords[slot];
        if (kstrlen(k) == w->length && kmemcmp(k, w->text, w->length) == 0) return slot;
    }
    return NO_SLOT;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// One or two hexadecimal digits, after an optional "0x": 00h to FFh.
uint16_t ReadCode(const Word* w, uint8_t* code) {
    if (w->tooLong) return 0;
    const char* p = w->text;
    uint16_t n = w->length;
    if (n > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
        n = (uint16_t)(n - 2);
    }
    if (n < 1 || n > 2) return 0;
    int value = 0;
    for (uint16_t i = 0; i < n; ++i) {
        int d = HexDigit(p[i]);
        if (d < 0) return 0;
        value = value * 16 + d;
    }
    *code = (uint8_t)value;
    return 1;
}

int SkipWord(TextReader* r, int c) {
    while (InWord(c)) c = Next(r);
    return c;
}

// Reads the value of a line whose keyword ended with `c`: "KEYWORD = 7F",
// "KEYWORD=7F", "KEYWORD= 7F" and "KEYWORD =7F" alike, and with any other
// separator word, "KEYWORD is 7F". Returns the character after it.
int ReadValue(TextReader* r, int c, Word* value) {
    value->length = 0;
    value->tooLong = 0;
    value->text[0] = 0;
    if (c != '=') {
        c = SkipBlanks(r, c);
        if (!InWord(c)) return c;
        if (c != '=') {
            c = SkipBlanks(r, SkipWord(r, c));  // the separator, not looked at
            return InWord(c) ? ReadWord(r, c, value, VALUE_MAX, 0) : c;
        }
    }
    // An "=" glued to the value, or standing apart before it.
    c = SkipBlanks(r, Next(r));
    return InWord(c) ? ReadWord(r, c, value, VALUE_MAX, 0) : c;
}

// Characters of a word that the console cannot show as they are become "?".
void Printable(Word* w) {
    for (uint16_t i = 0; i < w->length; ++i)
        if ((unsigned char)w->text[i] < 0x20 || (unsigned char)w->text[i] >= 0x7F) w->text[i] = '?';
}

// Keeps what is wrong with the file on `line`, for the error line; the file
// is closed and none of its codes taken.
uint16_t Refuse(KFile* f, const char* name, uint8_t fault, uint32_t line, uint16_t slot, uint16_t other,
                uint8_t code) {
    kfclose(f);
    exitCodeFileFault.fault = fault;
    exitCodeFileFault.line = line;
    exitCodeFileFault.slot = slot;
    exitCodeFileFault.other = other;
    exitCodeFileFault.code = code;
    exitCodeFileFault.name = name;
    return EXIT_CODE_FILE_REFUSED;
}

}  // namespace

void ExitCodesReset(void) {
    kmemcpy(exitCodes, defaultExitCodes, sizeof exitCodes);
    exitCodeFileFault.fault = EXIT_CODE_FILE_SOUND;
}

// Each line is a keyword, a separator word that is not looked at ("=" as a
// rule) and a code; whatever follows the code on its line is a comment, and
// a line never reaches into the next. A line of a keyword that the program
// does not know is passed over with a warning. A known keyword without a
// code of one or two hexadecimal digits, a read that fails, or codes that
// would end some failure with the code of success refuse the file whole,
// before anything is done with it. The file is only read, so it may sit on
// write-protected media. A device (NUL, CON, AUX...) is no file of
// remappings and may never give an end of file (DOSBox's NUL reads as
// endless zero bytes, CON waits for the keyboard): it is refused like a file
// that cannot be opened.
uint16_t LoadExitCodeFile(const char* name) {
    KFile* f = kfopen(name, "rb");
    if (f == 0) return EXIT_CODE_FILE_MISSING;
    if (kfisdevice(f) != 0) {
        kfclose(f);
        return EXIT_CODE_FILE_MISSING;
    }
    // The codes as the file would leave them, and the line that set each.
    uint8_t codes[EXIT_CODE_COUNT];
    uint32_t setOn[EXIT_CODE_COUNT];
    kmemcpy(codes, exitCodes, sizeof codes);
    kmemset(setOn, 0, sizeof setOn);
    TextReader r = {f, NOTHING_AHEAD, 0, 0, 0};
    Word word;
    while (!r.ended) {
        ++r.line;
        int c = SkipBlanks(&r, Next(&r));
        if (!InWord(c)) continue;  // a blank line, or the end
        c = ReadWord(&r, c, &word, KEYWORD_MAX, 1);
        uint16_t slot = FindKeyword(&word);
        if (slot == NO_SLOT) {
            Printable(&word);
            kprintf("WARNING: %s line %lu: unknown keyword \"%s%s\" ignored\n", name, (unsigned long)r.line,
                    word.text, word.tooLong ? "..." : "");
        } else {
            c = ReadValue(&r, c, &word);
            uint8_t code;
            if (!ReadCode(&word, &code)) return Refuse(f, name, EXIT_CODE_FILE_BAD_CODE, r.line, slot, 0, 0);
            codes[slot] = code;
            setOn[slot] = r.line;
        }
        while (c != LINE_END && c != KEOF) c = Next(&r);
    }
    if (r.failed) return Refuse(f, name, EXIT_CODE_FILE_UNREADABLE, r.line, 0, 0, 0);
    // A failure that ended with the code of success would look like one to
    // the batch file. The line named is the later of the two that meet.
    for (uint16_t slot = 1; slot < EXIT_CODE_COUNT; ++slot) {
        if (codes[slot] != codes[NO_FLASH_ERROR]) continue;
        uint16_t named = setOn[slot] > setOn[NO_FLASH_ERROR] ? slot : (uint16_t)NO_FLASH_ERROR;
        uint16_t other = named == slot ? (uint16_t)NO_FLASH_ERROR : slot;
        return Refuse(f, name, EXIT_CODE_FILE_SHARES_SUCCESS, setOn[named], named, other, codes[slot]);
    }
    kfclose(f);
    kmemcpy(exitCodes, codes, sizeof exitCodes);
    return EXIT_CODE_FILE_TAKEN;
}
