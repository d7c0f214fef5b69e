// Console output: banner, usage text, the error line and the progress line.
#include "base/console.h"

#include <stdarg.h>

#include "base/build_settings.h"
#include "base/command_line.h"
#include "base/exit_codes.h"
#include "base/progress_line.h"
#include "platform/libc/kstdio.h"

char errorText[ERROR_TEXT_SIZE];
uint32_t progressBase = 0;

void PrintBanner(void) {
    if (optQuiet) return;
    kprintf("%s", "ZUL Firmware Update Utility - Version 1.19");
    kprintf("%s", engineeringBuild ? "(VELD V2.36ES(07.08.31BA))" : "(VELD V2.36(07.08.31BA))");
    kprintf("\n");
    kprintf("%s", bannerNotice);
}

void PrintUsage(void) {
    kprintf(" Usage: kov");
    kprintf("dos");
    kprintf(" /i<ROM filename> [/o<save ROM filename>]");
    kprintf("\n");
    kprintf("\n");
}

// After the usage line of /?: one line per switch.
void PrintSwitchList(void) {
    kprintf(" /i<file>  program the flash from <file>\n"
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
            " /?        this list\n");
}

// What a refused command line refused, before its usage line; for an
// exit-code file with a fault, the error line that names its line, and no
// usage line follows.
void PrintRefusal(void) {
    if (refusal == REFUSED_ARGUMENT)
        kprintf(" Invalid %s - %s\n", refusedArgument[0] == '/' ? "switch" : "parameter", refusedArgument);
    else if (refusal == REFUSED_CODE_FILE)
        kprintf(" Cannot read exit-code file - %s\n", refusedArgument + 2);
    else if (refusal == REFUSED_NO_ACTION)
        kprintf(" Required parameter missing\n");
    else if (refusal == REFUSED_CONFLICT)
        kprintf(" /pR and /k cannot go together\n");
    else if (refusal == REFUSED_CODE_FILE_FAULT)
        PrintExitCodeFileFault();
}

void PrintExitCodeFileFault(void) {
    const ExitCodeFileFault& f = exitCodeFileFault;
    const char* keyword = exitCodeKeywords[f.slot < EXIT_CODE_COUNT ? f.slot : 0];
    const char* other = exitCodeKeywords[f.other < EXIT_CODE_COUNT ? f.other : 0];
    unsigned long line = f.line;
    if (f.fault == EXIT_CODE_FILE_BAD_CODE)
        ErrorLine("%s line %lu: %s needs a code of one or two hex digits", f.name, line, keyword);
    else if (f.fault == EXIT_CODE_FILE_UNREADABLE)
        ErrorLine("%s line %lu: the file cannot be read", f.name, line);
    else if (f.fault == EXIT_CODE_FILE_SHARES_SUCCESS)
        ErrorLine("%s line %lu: %s would share code %02Xh with %s", f.name, line, keyword, (unsigned)f.code, other);
}

void PrintError(void) { kprintf("\nERROR: %s\n\n", errorText); }

void ErrorLine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    kvsnprintf(errorText, ERROR_TEXT_SIZE, format, args);
    va_end(args);
    PrintError();
}

// The line goes out in one write: the bytes of the label followed by "\r", by
// "done              \n" (CR LF on the console) or by "0x%08lX (%d%%) \r".
void ShowProgress(uint32_t position, uint32_t total, const char* label) {
    if (optQuiet) return;
    if (position == PROGRESS_START) progressBase = total;
    // Percent of the way from the base; modulo 2^32 like the addresses.
    // A total of 0 (no caller makes one) shows 0 instead of dividing by it.
    uint32_t percent = total != 0 ? ((position - progressBase) * 100u) / total : 0;
    char* line;
    uint16_t length = ProgressLineText(&line, label, position, (int16_t)(uint16_t)percent);
    kconsoleWrite(line, length);
}

void ProgressReadingFile(uint32_t position, uint32_t total) {
    ShowProgress(position, total, " Reading file ...... ");
}
void ProgressReadingFlash(uint32_t position, uint32_t total) {
    ShowProgress(position, total, " Reading flash ..... ");
}
void ProgressWritingFlash(uint32_t position, uint32_t total) {
    ShowProgress(position, total, " Writing flash ..... ");
}
void ProgressErasingFlash(uint32_t position, uint32_t total) {
    ShowProgress(position, total, " Erasing flash ..... ");
}
void ProgressVerifyingFlash(uint32_t position, uint32_t total) {
    ShowProgress(position, total, " Verifying flash ... ");
}
void ProgressErasingBootBlock(uint32_t position, uint32_t total) {
    ShowProgress(position, total, " Erasing BootBlock ... ");
}
void ProgressWritingBootBlock(uint32_t position, uint32_t total) {
    ShowProgress(position, total, " Writing BootBlock ... ");
}
void ProgressVerifyingBootBlock(uint32_t position, uint32_t total) {
    ShowProgress(position, total, " Verifying BootBlock ... ");
}
