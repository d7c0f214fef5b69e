// kovsim's command line (CLI11): the verbs run (the default), make-rom and
// fleet, and --version.
#ifndef KOVDOS_TOOLS_KOVSIM_COMMAND_LINE_H
#define KOVDOS_TOOLS_KOVSIM_COMMAND_LINE_H

#include <optional>
#include <string>

#include "tools/kovsim/make_rom.h"
#include "tools/kovsim/fleet.h"
#include "tools/kovsim/run.h"
#include "tools/kovsim/version.h"

namespace kovsim {

struct Command {
    enum Verb { Run, MakeRom, Fleet, Version } verb = Run;
    RunOptions run;
    MakeRomOptions makeRom;
    FleetOptions fleet;
    // Set when the command line is done with by itself: --help (0) or an
    // error (kStatusError); the text is printed already.
    std::optional<int> exitStatus;
};

Command ParseCommandLine(int argc, const char* const* argv);
int Main(int argc, const char* const* argv, const KovsimBuild& build = {});

}  // namespace kovsim

#endif
