#include "tools/realpc/disk_image.h"

#include <cstring>
#include <fstream>

#include "tools/realpc/disk_format.h"
#include "tools/realpc/dos/names.h"

namespace fs = std::filesystem;

namespace {

uint32_t SectorsFor(uint64_t bytes) { return static_cast<uint32_t>((bytes + REALPC_SECTOR - 1) / REALPC_SECTOR); }

}  // namespace

std::string DosNameFor(const std::string& hostName) {
    std::string upper = hostName;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (upper.find_first_of("\\/:") != std::string::npos) return "";
    DosName name;
    if (ParseDosName(upper.c_str(), static_cast<uint16_t>(upper.size() + 1), &name) != DOS_OK) return "";
    // A name DOS would cut to 8.3, or a device, cannot stand for the host file.
    if (name.device != DEVICE_NONE || upper != name.text) return "";
    return upper;
}

std::string WriteDiskImage(const DiskSpec& disk, const fs::path& image) {
    if (disk.files.size() + REALPC_NEW_FILES > REALPC_ENTRIES) return "too many files for the disk";
    if (disk.tail.size() > REALPC_TAIL_MAX) return "the command tail is longer than 126 characters";
    if (disk.program.size() > 12) return "the program's name is no 8.3 name";
    const uint32_t headerLba = SectorsFor(disk.bootImage.size());

    RealpcHeader header;
    std::memset(&header, 0, sizeof header);
    std::memcpy(header.magic, REALPC_MAGIC, 8);
    header.entryLba = headerLba + 1;
    header.a20Start = disk.a20Start;
    header.tailLength = static_cast<uint8_t>(disk.tail.size());
    std::memcpy(header.program, disk.program.data(), disk.program.size());
    std::memcpy(header.tail, disk.tail.data(), disk.tail.size());

    RealpcEntry entries[REALPC_ENTRIES];
    std::memset(entries, 0, sizeof entries);
    uint32_t lba = header.entryLba + REALPC_ENTRY_SECTORS;
    for (size_t i = 0; i < disk.files.size(); ++i) {
        const DiskFile& f = disk.files[i];
        if (f.dosName.size() > sizeof entries[i].name) return f.dosName + " is no 8.3 name";
        if (f.bytes.size() > 0xFFFFFFFFull - REALPC_SECTOR) return f.dosName + " is too large";
        std::memcpy(entries[i].name, f.dosName.data(), f.dosName.size());
        entries[i].startLba = lba;
        entries[i].size = static_cast<uint32_t>(f.bytes.size());
        // Room to grow, as a file the program creates has.
        entries[i].capacity = std::max<uint32_t>(SectorsFor(f.bytes.size()), REALPC_FILE_ROOM);
        entries[i].flags = REALPC_USED;
        lba += entries[i].capacity;
    }
    header.freeLba = lba;
    uint32_t end = lba + REALPC_NEW_FILES * REALPC_FILE_ROOM;
    end = (end + kRealpcCylinderSectors - 1) / kRealpcCylinderSectors * kRealpcCylinderSectors;
    header.endLba = end;

    std::ofstream out(image, std::ios::binary | std::ios::trunc);
    if (!out) return "cannot write " + image.string();
    out.write(disk.bootImage.data(), static_cast<std::streamsize>(disk.bootImage.size()));
    out.seekp(static_cast<std::streamoff>(headerLba) * REALPC_SECTOR);
    out.write(reinterpret_cast<const char*>(&header), sizeof header);
    out.write(reinterpret_cast<const char*>(entries), sizeof entries);
    for (size_t i = 0; i < disk.files.size(); ++i) {
        out.seekp(static_cast<std::streamoff>(entries[i].startLba) * REALPC_SECTOR);
        out.write(disk.files[i].bytes.data(), static_cast<std::streamsize>(disk.files[i].bytes.size()));
    }
    out.close();
    if (!out) return "cannot write " + image.string();
    // The rest stays a hole: the image is as large as its geometry says.
    fs::resize_file(image, static_cast<uintmax_t>(end) * REALPC_SECTOR);
    return "";
}

DiskReadBack ReadWrittenFiles(const fs::path& image) {
    DiskReadBack r;
    std::ifstream in(image, std::ios::binary);
    std::string bytes;
    // The directory lies behind the boot image: find it by its magic in the first sectors.
    RealpcHeader header;
    uint32_t headerLba = 0;
    for (uint32_t lba = 1; lba < 256; ++lba) {
        in.seekg(static_cast<std::streamoff>(lba) * REALPC_SECTOR);
        in.read(reinterpret_cast<char*>(&header), sizeof header);
        if (!in) break;
        if (std::memcmp(header.magic, REALPC_MAGIC, 8) == 0 && header.entryLba == lba + 1) {
            headerLba = lba;
            break;
        }
    }
    if (headerLba == 0) {
        r.error = "the disk image holds no realpc directory";
        return r;
    }
    RealpcEntry entries[REALPC_ENTRIES];
    in.seekg(static_cast<std::streamoff>(header.entryLba) * REALPC_SECTOR);
    in.read(reinterpret_cast<char*>(entries), sizeof entries);
    if (!in) {
        r.error = "the disk image's directory is cut short";
        return r;
    }
    for (const RealpcEntry& e : entries) {
        if (!(e.flags & REALPC_USED) || !(e.flags & REALPC_WRITTEN)) continue;
        DiskFile f;
        f.dosName.assign(e.name, strnlen(e.name, sizeof e.name));
        f.bytes.resize(std::min<uint64_t>(e.size, static_cast<uint64_t>(e.capacity) * REALPC_SECTOR));
        in.seekg(static_cast<std::streamoff>(e.startLba) * REALPC_SECTOR);
        in.read(f.bytes.data(), static_cast<std::streamsize>(f.bytes.size()));
        if (!in) {
            r.error = "the disk image ends inside " + f.dosName;
            return r;
        }
        r.written.push_back(std::move(f));
    }
    return r;
}
