// Console output: banner, usage, the error line and the progress line.
#ifndef KOVDOS_BASE_CONSOLE_H
#define KOVDOS_BASE_CONSOLE_H

#include <stdint.h>

#include "base/progress_line.h"

// Holds the longest message the program formats (a 127-character file name
// after "Cannot open ", the 112-character verify report, a 125-character
// exit-code file name with a line number and two keywords) without cutting it.
enum { ERROR_TEXT_SIZE = 216 };
// A progress callback: a position and a total; PROGRESS_START begins a line
// with the total as its base, PROGRESS_DONE ends it.
typedef void (*ProgressFn)(uint32_t position, uint32_t total);

extern char errorText[ERROR_TEXT_SIZE];
extern uint32_t progressBase;

void PrintBanner(void);
void PrintUsage(void);
void PrintSwitchList(void);
void PrintRefusal(void);
// The error line of the exit-code file that the command line's parse refused.
void PrintExitCodeFileFault(void);
void PrintError(void);
// Formats a message into errorText (bounded) and prints it as an error line.
void ErrorLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ShowProgress(uint32_t position, uint32_t total, const char* label);

void ProgressReadingFile(uint32_t position, uint32_t total);
void ProgressReadingFlash(uint32_t position, uint32_t total);
void ProgressWritingFlash(uint32_t position, uint32_t total);
void ProgressErasingFlash(uint32_t position, uint32_t total);
void ProgressVerifyingFlash(uint32_t position, uint32_t total);
void ProgressErasingBootBlock(uint32_t position, uint32_t total);
void ProgressWritingBootBlock(uint32_t position, uint32_t total);
void ProgressVerifyingBootBlock(uint32_t position, uint32_t total);

#endif
