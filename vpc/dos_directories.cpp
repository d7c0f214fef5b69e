// The virtual DOS's current directory and names (AH=3Bh, 47h, 60h).
#include "vpc/dos.h"

#include "vpc/dos_internal.h"
#include "vpc/pc.h"

namespace vpc {

namespace {

constexpr uint32_t kCurrentDirMax = 64;  // AH=47h's buffer, the terminator included

}  // namespace

void Dos::changeDirectory(Regs& r, std::string& detail) {
    bool terminated = false;
    std::string name = readString(r.ds, r.dx(), kMaxPath, '\0', &terminated);
    detail = name;
    if (!terminated) return fail(r, kDosPathNotFound);
    DosName n = ParseDosName(currentDir_, name);
    if (n.error) return fail(r, kDosPathNotFound);
    if (!n.components.empty()) {
        DosPath path = ResolveDosPath(diskDir_, currentDir_, name);
        if (path.error || !path.isDirectory) return fail(r, kDosPathNotFound);
    }
    currentDir_ = n.components;
}

void Dos::currentDirectoryOf(Regs& r) {
    if (r.dl() != 0 && r.dl() != 3) return fail(r, kDosInvalidDrive);  // 0: the default, 3: C:
    std::string path;
    for (const std::string& c : currentDir_) path += (path.empty() ? "" : "\\") + c;
    uint32_t base = uint32_t(r.ds) << 4;
    for (uint32_t i = 0; i <= path.size() && i < kCurrentDirMax; ++i)
        pc_.memory().write8(base + ((r.si() + i) & 0xFFFFu), i < path.size() ? uint8_t(path[i]) : 0);
    r.setAx(0x0100);
}

// AH=60h: DS:SI the name, ES:DI a 128-byte buffer for the canonical name.
void Dos::trueName(Regs& r, std::string& detail) {
    bool terminated = false;
    std::string name = readString(r.ds, r.si(), kMaxPath, '\0', &terminated);
    detail = name;
    if (!terminated) return fail(r, kDosPathNotFound);
    DosName n = ParseDosName(currentDir_, name);
    if (n.error) return fail(r, kDosPathNotFound);
    std::string out = TrueName(n);
    if (out.size() >= kMaxPath) return fail(r, kDosPathNotFound);
    uint32_t base = uint32_t(r.es) << 4;
    for (uint32_t i = 0; i <= out.size(); ++i)
        pc_.memory().write8(base + ((r.di() + i) & 0xFFFFu), i < out.size() ? uint8_t(out[i]) : 0);
    r.setAx(uint16_t(out[2]));  // AH 0, AL the separator after the drive
    detail += " -> " + out;
}

}  // namespace vpc
