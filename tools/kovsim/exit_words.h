// The program's exit codes in words: each outcome's keyword, default byte and
// meaning (the README's table), and the bytes a run's /u files give them, so
// that kovsim can say what a code stands for ("44h ERROR_WRITE_FLASH: a block
// cannot be written").
//
// kovsim keeps its own table, as the virtual PC keeps its own copies of the
// firmware's constants; a test holds it to the program's.
#ifndef KOVDOS_TOOLS_KOVSIM_EXIT_WORDS_H
#define KOVDOS_TOOLS_KOVSIM_EXIT_WORDS_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kovsim {

struct ExitOutcome {
    const char* keyword;
    uint8_t byte;         // the default
    const char* meaning;  // a few words
};

// The outcomes in the program's slot order.
constexpr size_t kExitOutcomeCount = 32;
extern const std::array<ExitOutcome, kExitOutcomeCount> kExitOutcomes;

// The byte of each outcome for one run.
using ExitBytes = std::array<uint8_t, kExitOutcomeCount>;
ExitBytes DefaultExitBytes();

// Applies the text of one exit-code file as the program reads it: triples of
// keyword, a separator word and a hexadecimal value, the rest of the value's
// line a comment, a triple with a word too long for the program passed over.
void ApplyExitCodeFile(const std::string& text, ExitBytes& bytes);

// The bytes a run of the program with these words (its arguments as its DOS
// start-up splits them) ends up with: each /u file read from the disk folder
// in turn, as the program reads them, up to the first it cannot open (where
// the program refuses the command line).
ExitBytes ExitBytesOfRun(const std::string& disk, const std::vector<std::string>& words);

// The outcomes that end with `code`, in slot order (several share FCh and
// FDh by default; none for a byte no outcome has).
std::vector<const ExitOutcome*> OutcomesOf(uint8_t code, const ExitBytes& bytes);
// "ERROR_WRITE_FLASH", "ERROR_NO_BIOS_SUPPORT or ERROR_WRONG_ROM_FILE_ID", "".
std::string KeywordsOf(uint8_t code, const ExitBytes& bytes);
// With the meanings: "ERROR_WRITE_FLASH: a block cannot be written"; several
// as "ERROR_BOOT_BLOCK (...) or ERROR_BIOS_CHECKSUM (...)".
std::string MeaningOf(uint8_t code, const ExitBytes& bytes);

}  // namespace kovsim

#endif
