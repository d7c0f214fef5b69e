// What TAGCHECK.EXE tells UPDATE.BAT about a board's tag: whether the tag can
// name the board's files, and whether the tag's save is a whole one.
#ifndef KOVDOS_TOOLS_TAGCHECK_TAG_RULE_H
#define KOVDOS_TOOLS_TAGCHECK_TAG_RULE_H

#include <stdint.h>

// TAGCHECK's exit codes, in the order UPDATE.BAT tests them (highest first).
enum : uint8_t {
    TAG_NO_SAVE = 0,       // no TAG.ROM: the first run, which saves the flash
    TAG_SAVE_KEPT = 1,     // TAG.ROM is as large as NEW.ROM: the board's save, kept
    TAG_SAVE_PARTIAL = 2,  // TAG.ROM is there, but not as large as NEW.ROM (or NEW.ROM is missing)
    TAG_REFUSED = 3,       // the tag cannot name files of this board's own
};

// A tag names TAG.ROM and TAG.LOG: one to eight letters or digits (DOS cuts
// a longer name, so two boards would share files), and not NEW (NEW.ROM is
// the image).
bool TagNamesFilesOfItsOwn(const char* tag);

// The verdict from what the files are: `saveExists` and `saveSize` for
// TAG.ROM, `imageExists` and `imageSize` for NEW.ROM. KOVDOS programs an
// image only when it is as large as the flash, so NEW.ROM's size stands for
// the flash's; an empty one stands for none.
uint8_t SaveVerdict(bool saveExists, uint32_t saveSize, bool imageExists, uint32_t imageSize);

#endif
