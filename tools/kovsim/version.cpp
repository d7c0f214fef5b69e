#include "tools/kovsim/version.h"

#include <sys/stat.h>

#include <cstdio>
#include <exception>

#include "tools/kovsim/run.h"
#include "vpc/board.h"

namespace kovsim {

std::string ProgramBanner() {
    RunOptions o;
    o.engine = "native";
    o.args = {"/h"};
    o.disk = ".";  // nothing is read: /h only shows the banner and the usage
    std::string text;
    try {
        RunBoard(vpc::DemoBoard(), o, ProgramFile{},
                 [&text](const std::string& piece, const std::string&) { text += piece; });
    } catch (const std::exception& e) {
        return std::string("(the program's banner could not be had: ") + e.what() + ")";
    }
    return text.substr(0, text.find('\n'));
}

int PrintVersion(const KovsimBuild& build) {
    std::printf("kovsim, built from commit %s (%s, %s)\n", build.commit, build.buildType, build.compiler);
    std::printf("program: %s\n", ProgramBanner().c_str());
    std::printf("  %s, utility version %d (the version the images' records may require)\n", ProgramBuildName(),
                static_cast<int>(KOVDOS_UTILITY_VERSION));
    std::printf("  native engine: its sources, linked into this kovsim\n");
    const std::string exe = DefaultProgramPath();
    struct stat st;
    if (::stat(exe.c_str(), &st) == 0)
        std::printf("  cpu engine: %s (%lld bytes)\n", exe.c_str(), static_cast<long long>(st.st_size));
    else
        std::printf("  cpu engine: %s (not there)\n", exe.c_str());
    return 0;
}

}  // namespace kovsim
