// kovsim's command line (CLI11): the verbs run (the default) and make-rom.
#ifndef KOVDOS_TOOLS_KOVSIM_COMMAND_LINE_H
#define KOVDOS_TOOLS_KOVSIM_COMMAND_LINE_H

#include <optional>
#include <string>

#include "tools/kovsim/make_rom.h"
#include "tools/kovsim/run.h"

namespace kovsim {

struct Command {
    enum Verb { Run, MakeRom } verb = Run;
    RunOptions run;
    MakeRomOptions makeRom;
    // Set when the command line is done with by itself: --help (0) or an
    // error (kStatusError); the text is printed already.
    std::optional<int> exitStatus;
};

Command ParseCommandLine(int argc, const char* const* argv);
int Main(int argc, const char* const* argv);

}  // namespace kovsim

#endif
