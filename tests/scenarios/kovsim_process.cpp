/*
 * Starts the kovsim executable of the chosen build, waits for it to end, and returns its output
 * texts with its exit status or ending signal. RunKovsim sends both streams to files in a
 * temporary folder, so a child that writes a lot cannot block on a full pipe. It reads them after
 * the wait and before that folder's destructor removes them. The other functions supply the paths,
 * file access and folders.
 */
#include "tests/scenarios/kovsim_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace kovsim_test {

std::string KovsimPath(Build build) {
    return std::string(KOVDOS_BINARY_DIR) + (build == Build::Release ? "/release/kovsim" : "/tools/kovsim/kovsim");
}
std::string DosProgramPath(Build build) {
    return std::string(KOVDOS_BINARY_DIR) + (build == Build::Release ? "/release/KOVDOS.EXE" : "/KOVDOS.EXE");
}

// A file that cannot be opened reads as an empty string; FileExists tells absent from empty.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool FileExists(const std::string& path) { return std::filesystem::exists(path); }

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kovsim-test-XXXXXX").string();
    // mkdtemp writes the chosen characters over the X's in place, hence the writable buffer.
    if (!mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ProcessResult RunKovsim(const std::vector<std::string>& args, const std::string& workDir, Build build) {
    TempDir io;
    const std::string outPath = io.file("stdout"), errPath = io.file("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    std::vector<std::string> all{KovsimPath(build)};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of all, which must not change until posix_spawn has
    // returned.
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + all[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    ProcessResult r;
    if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
    r.out = ReadFile(outPath);
    r.err = ReadFile(errPath);
    return r;
}

}  // namespace kovsim_test
