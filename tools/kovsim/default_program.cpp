// The DOS program that the cpu engine runs when --program is not given: the
// KOVDOS.EXE built with the same settings as the program sources that this
// kovsim links for its native engine (the configured build or the release
// build, as CMake placed it), and the name of that build.
#include <unistd.h>

#include <string>

#include "tools/kovsim/run.h"

namespace kovsim {

std::string DefaultProgramPath() {
    if (access(KOVSIM_DEFAULT_PROGRAM, R_OK) == 0) return KOVSIM_DEFAULT_PROGRAM;
    // A build tree that was moved: the same place seen from this executable.
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string dir(self, static_cast<size_t>(n));
        dir.erase(dir.rfind('/'));
        const std::string candidate = dir + "/" + KOVSIM_PROGRAM_FROM_KOVSIM;
        if (access(candidate.c_str(), R_OK) == 0) return candidate;
    }
    return KOVSIM_DEFAULT_PROGRAM;
}

const char* ProgramBuildName() { return KOVSIM_PROGRAM_BUILD; }

}  // namespace kovsim
