// Running build/realpc from a test: a fresh folder per run, standard output
// and error apart, the exit code, and the files the program wrote.
#ifndef KOVDOS_TESTS_REALPC_SRC_REALPC_RUN_H
#define KOVDOS_TESTS_REALPC_SRC_REALPC_RUN_H

#include <filesystem>
#include <string>
#include <vector>

struct RealpcResult {
    int exitCode = -1;
    std::string output;  // the program's
    std::string lines;   // realpc's and the test DOS's (standard error)
    std::filesystem::path out;  // where the written files went
};

// `options` and `args` are passed as they are (each one word).
RealpcResult RunRealpc(const std::filesystem::path& dir, const std::vector<std::string>& options,
                       const std::vector<std::string>& programAndArgs);

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& text);

#endif
