// kovsim: the kovdos program on a virtual board (see docs/kovsim.md).
#include "tools/kovsim/command_line.h"

namespace kovsim {
extern const char kSourceCommit[];  // build_id.cpp, written by build_id.cmake
}

int main(int argc, char** argv) {
    kovsim::KovsimBuild build;
    build.commit = kovsim::kSourceCommit;
    build.buildType = KOVSIM_BUILD_TYPE;
    build.compiler = KOVSIM_COMPILER;
    return kovsim::Main(argc, argv, build);
}
