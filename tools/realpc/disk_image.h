// The disk of a realpc run: the boot image (boot sector and test DOS), the
// directory that names the program, its command tail and the A20 start state,
// and the files (disk_format.h). Afterwards the files the program wrote are
// read back from it.
#ifndef KOVDOS_TOOLS_REALPC_DISK_IMAGE_H
#define KOVDOS_TOOLS_REALPC_DISK_IMAGE_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct DiskFile {
    std::string dosName;  // "NAME.EXT"
    std::string bytes;
};

struct DiskSpec {
    std::string bootImage;  // REALPC.BIN
    std::string program;    // the DOS name of one of `files`
    std::string tail;       // the command tail, without its CR
    uint8_t a20Start = 0;   // REALPC_A20_*
    std::vector<DiskFile> files;
};

// Sectors per cylinder of the geometry Bochs is given (16 heads, 63 sectors).
constexpr uint32_t kRealpcCylinderSectors = 16 * 63;

// The DOS name of a host file's base name ("demo.rom" -> "DEMO.ROM"), or an
// empty string when it is no 8.3 name.
std::string DosNameFor(const std::string& hostName);

// Writes the image; its size is a whole number of cylinders. Empty, or what is wrong.
std::string WriteDiskImage(const DiskSpec& disk, const std::filesystem::path& image);

struct DiskReadBack {
    std::string error;            // the image holds no directory
    std::vector<DiskFile> written;  // the files the program created or wrote
};
DiskReadBack ReadWrittenFiles(const std::filesystem::path& image);

#endif
