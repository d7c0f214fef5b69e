#include "tests/realpc/src/realpc_run.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

RealpcResult RunRealpc(const fs::path& dir, const std::vector<std::string>& options,
                       const std::vector<std::string>& programAndArgs) {
    RealpcResult r;
    r.out = dir / "out";
    fs::create_directories(r.out);
    std::string cmd = "cd '" + dir.string() + "' && '" REALPC_PATH "' --out out";
    for (const std::string& o : options) cmd += " '" + o + "'";
    for (const std::string& a : programAndArgs) cmd += " '" + a + "'";
    cmd += " >stdout.txt 2>stderr.txt";
    int status = std::system(cmd.c_str());
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.output = ReadFile(dir / "stdout.txt");
    r.lines = ReadFile(dir / "stderr.txt");
    return r;
}
