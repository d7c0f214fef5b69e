// kovsim --version: the program this kovsim runs (its banner, as the
// program itself prints it, and which build it is) and kovsim's own build.
#ifndef KOVDOS_TOOLS_KOVSIM_VERSION_H
#define KOVDOS_TOOLS_KOVSIM_VERSION_H

#include <string>

namespace kovsim {

// kovsim's build, from its executable's build settings.
struct KovsimBuild {
    const char* commit = "unknown";     // the sources' commit ("-modified": tracked files differ)
    const char* buildType = "";         // CMake's build type
    const char* compiler = "";
};

// The banner's first line as the program prints it (its native engine run
// with /h on the demo board), or why it could not be had.
std::string ProgramBanner();

// The lines of --version; returns 0.
int PrintVersion(const KovsimBuild& build);

}  // namespace kovsim

#endif
