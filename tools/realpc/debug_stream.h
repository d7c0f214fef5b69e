// The debug port's bytes of a realpc run, taken apart (disk_format.h): the
// program's output, the test DOS's lines and the exit code.
#ifndef KOVDOS_TOOLS_REALPC_DEBUG_STREAM_H
#define KOVDOS_TOOLS_REALPC_DEBUG_STREAM_H

#include <optional>
#include <string>
#include <vector>

struct DebugStream {
    bool started = false;  // the DOS's start record came
    bool ended = false;    // its end record came
    std::string output;    // the program's bytes
    std::vector<std::string> lines;
    std::optional<int> exitCode;
};

// Bytes before the start record and after the end record are the emulator's
// (Bochs prints its debugger's lines on the same stream) and are dropped.
DebugStream DecodeDebugStream(const std::string& bytes);

#endif
