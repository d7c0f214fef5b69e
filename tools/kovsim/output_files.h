// The files kovsim writes after a run (the flash, the log, the map, the
// status file, the fleet's CSV), checked before anything runs: a path that
// cannot be written is kovsim's own error then, not after a whole run whose
// ending it would hide.
#ifndef KOVDOS_TOOLS_KOVSIM_OUTPUT_FILES_H
#define KOVDOS_TOOLS_KOVSIM_OUTPUT_FILES_H

#include <string>
#include <vector>

namespace kovsim {

struct OutputFile {
    std::string option;  // "--map"
    std::string path;    // empty: not asked for
};

// Throws std::runtime_error naming the option when a path cannot be written
// (its folder missing or read-only, a folder of that name, a file without
// write permission) or when two options name the same file. A file that is
// not there yet is created to find out, and removed again.
void CheckOutputFiles(const std::vector<OutputFile>& outputs);

// Writes `size` bytes to `path`; false when it cannot.
bool WriteWholeFile(const std::string& path, const void* data, size_t size);

}  // namespace kovsim

#endif
