// Runs kovsim as a child process (every emulated run in a process of its
// own) and collects what it wrote and how it ended.
#ifndef KOVDOS_TESTS_SCENARIOS_KOVSIM_PROCESS_H
#define KOVDOS_TESTS_SCENARIOS_KOVSIM_PROCESS_H

#include <string>
#include <vector>

namespace kovsim_test {

struct ProcessResult {
    int status = -1;     // exit status, or -1 when the process did not exit normally
    int signal = 0;      // the signal that ended it, if any
    std::string out;     // standard output
    std::string err;     // standard error
};

// The two builds of the program in the build tree: the configured one
// (KOVDOS_ENGINEERING_BUILD) and the release build beside it in release/.
// Each has a kovsim of its own, which links that build's sources for the
// native engine and runs that build's KOVDOS.EXE on the cpu engine.
enum class Build { Configured, Release };

// The kovsim executable of a build.
std::string KovsimPath(Build build = Build::Configured);
// KOVDOS.EXE of a build.
std::string DosProgramPath(Build build = Build::Configured);

// Runs the kovsim of `build` with `args` (argument 0 is added) in `workDir`.
ProcessResult RunKovsim(const std::vector<std::string>& args, const std::string& workDir,
                        Build build = Build::Configured);

// A fresh, empty folder under the system's temporary folder, removed by the
// destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);

}  // namespace kovsim_test

#endif
