// The files of the disk (disk_format.h) behind the DOS's handles: reads and
// writes go sector by sector through INT 13h, whole sectors straight to and
// from the caller's buffer. The entries live in memory and go back to the
// disk when a written file is closed and at the end of the run.
#include "tools/realpc/dos/hw.h"
#include "tools/realpc/dos/kernel.h"

RealpcHeader header;
RealpcEntry entries[REALPC_ENTRIES];

namespace {

enum : uint16_t { HANDLES = 20, TRANSFER_MAX = 64 };
enum : uint8_t { KIND_CLOSED = 0, KIND_FILE, KIND_DEVICE };
enum : uint8_t { MODE_READ = 0, MODE_WRITE = 1, MODE_READ_WRITE = 2 };

struct Handle {
    uint8_t kind;
    uint8_t device;  // DEVICE_* for a device
    uint8_t mode;
    uint8_t entry;
    uint8_t written;
    uint32_t position;
};

Handle handles[HANDLES];
uint8_t sector[REALPC_SECTOR];

struct DiskPacket {
    uint8_t size, zero;
    uint16_t count, offset, segment;
    uint32_t lba, lbaHigh;
} __attribute__((packed));

DiskPacket packet;

uint32_t HeaderLba(void) { return (uint32_t)(uintptr_t)__kernel_sectors + 1; }

Handle* Find(uint16_t h) {
    if (h >= HANDLES || handles[h].kind == KIND_CLOSED) return 0;
    return &handles[h];
}

bool SameName(const RealpcEntry& e, const char* name) {
    for (uint16_t i = 0; i < sizeof e.name; ++i) {
        if (e.name[i] != name[i]) return false;
        if (name[i] == 0) return true;
    }
    return name[sizeof e.name] == 0;
}

}  // namespace

uint16_t DiskTransfer(uint8_t function, uint32_t lba, uint16_t count, uint32_t linear) {
    packet.size = sizeof packet;
    packet.zero = 0;
    packet.count = count;
    packet.segment = (uint16_t)(linear >> 4);
    packet.offset = (uint16_t)(linear & 15u);
    packet.lba = lba;
    packet.lbaHigh = 0;
    BiosRegs r = {};
    r.eax = (uint32_t)function << 8;
    r.edx = bootDrive;
    r.esi = (uint16_t)(uintptr_t)&packet;
    r.ds = DOS_SEGMENT;
    r.es = DOS_SEGMENT;
    BiosCall(0x13, &r);
    return (r.flags & FLAG_CARRY) == 0;
}

uint16_t DiskReadDirectory(void) {
    if (!DiskTransfer(0x42, HeaderLba(), 1, NearLinear(&header))) return 0;
    for (uint16_t i = 0; i < 8; ++i)
        if (header.magic[i] != REALPC_MAGIC[i]) return 0;
    return DiskTransfer(0x42, header.entryLba, REALPC_ENTRY_SECTORS, NearLinear(entries));
}

void DiskWriteDirectory(void) {
    if (header.magic[0] != REALPC_MAGIC[0]) return;  // never read: nothing to write
    DiskTransfer(0x43, HeaderLba(), 1, NearLinear(&header));
    DiskTransfer(0x43, header.entryLba, REALPC_ENTRY_SECTORS, NearLinear(entries));
}

int16_t FindEntry(const char* name) {
    for (uint16_t i = 0; i < REALPC_ENTRIES; ++i)
        if ((entries[i].flags & REALPC_USED) && SameName(entries[i], name)) return (int16_t)i;
    return -1;
}

namespace {

// Moves length bytes between the file at offset and the linear address: whole sectors
// straight to or from memory, a part sector through the sector buffer (read, and for a
// write changed and written back).
uint16_t EntryTransfer(const RealpcEntry& e, uint32_t offset, uint32_t linear, uint32_t length, bool write) {
    while (length > 0) {
        uint32_t lba = e.startLba + offset / REALPC_SECTOR;
        uint16_t within = (uint16_t)(offset % REALPC_SECTOR);
        uint32_t n;
        if (within == 0 && length >= REALPC_SECTOR) {
            uint32_t count = length / REALPC_SECTOR;
            if (count > TRANSFER_MAX) count = TRANSFER_MAX;
            if (!DiskTransfer(write ? 0x43 : 0x42, lba, (uint16_t)count, linear)) return 0;
            n = count * REALPC_SECTOR;
        } else {
            if (!DiskTransfer(0x42, lba, 1, NearLinear(sector))) return 0;
            n = REALPC_SECTOR - within;
            if (n > length) n = length;
            if (!write) {
                FarCopy(linear, NearLinear(sector) + within, n);
            } else {
                FarCopy(NearLinear(sector) + within, linear, n);
                if (!DiskTransfer(0x43, lba, 1, NearLinear(sector))) return 0;
            }
        }
        offset += n;
        linear += n;
        length -= n;
    }
    return 1;
}

}  // namespace

uint16_t EntryRead(const RealpcEntry& e, uint32_t offset, uint32_t linear, uint32_t length) {
    return EntryTransfer(e, offset, linear, length, false);
}

namespace {

uint16_t EntryWrite(RealpcEntry& e, uint32_t offset, uint32_t linear, uint32_t length) {
    return EntryTransfer(e, offset, linear, length, true);
}

void SetName(RealpcEntry& e, const char* name) {
    uint16_t i = 0;
    for (; i < sizeof e.name && name[i]; ++i) e.name[i] = name[i];
    for (; i < sizeof e.name; ++i) e.name[i] = 0;
}

}  // namespace

void FilesInit(void) {
    for (uint16_t i = 0; i < HANDLES; ++i) handles[i] = Handle{};
    // 0-2: CON; 3: AUX; 4: PRN.
    for (uint16_t i = 0; i < 5; ++i) {
        handles[i].kind = KIND_DEVICE;
        handles[i].device = i < 3 ? DEVICE_CON : DEVICE_OTHER;
        handles[i].mode = MODE_READ_WRITE;
    }
}

uint8_t FileOpen(const DosName& name, uint8_t mode, uint8_t create, uint16_t* handle) {
    if (!create && (mode & 3) > MODE_READ_WRITE) return DOS_INVALID_ACCESS;
    uint16_t h = 0;
    while (h < HANDLES && handles[h].kind != KIND_CLOSED) ++h;
    if (h == HANDLES) return DOS_TOO_MANY_OPEN;
    Handle& f = handles[h];
    f = Handle{};
    f.mode = create ? (uint8_t)MODE_READ_WRITE : (uint8_t)(mode & 3);
    if (name.device != DEVICE_NONE) {
        f.kind = KIND_DEVICE;
        f.device = name.device;
        *handle = h;
        return DOS_OK;
    }
    int16_t e = FindEntry(name.text);
    if (create) {
        if (e < 0) {
            for (uint16_t i = 0; i < REALPC_ENTRIES && e < 0; ++i)
                if (!(entries[i].flags & REALPC_USED)) e = (int16_t)i;
            if (e < 0 || header.freeLba + REALPC_FILE_ROOM > header.endLba) return DOS_ACCESS_DENIED;
            RealpcEntry& n = entries[e];
            SetName(n, name.text);
            n.startLba = header.freeLba;
            n.capacity = REALPC_FILE_ROOM;
            n.flags = REALPC_USED;
            header.freeLba += REALPC_FILE_ROOM;
        }
        entries[e].size = 0;
        entries[e].flags |= REALPC_WRITTEN;
        f.written = 1;
    } else if (e < 0) {
        return DOS_FILE_NOT_FOUND;
    }
    f.kind = KIND_FILE;
    f.entry = (uint8_t)e;
    *handle = h;
    return DOS_OK;
}

uint8_t FileClose(uint16_t handle) {
    Handle* f = Find(handle);
    if (!f) return DOS_INVALID_HANDLE;
    if (f->kind == KIND_FILE && f->written) DiskWriteDirectory();
    *f = Handle{};
    return DOS_OK;
}

uint8_t FileRead(uint16_t handle, uint32_t linear, uint16_t count, uint16_t* done) {
    Handle* f = Find(handle);
    *done = 0;
    if (!f) return DOS_INVALID_HANDLE;
    if (f->mode == MODE_WRITE) return DOS_ACCESS_DENIED;
    if (f->kind == KIND_DEVICE) return DOS_OK;  // CON has no keyboard here; NUL is empty
    RealpcEntry& e = entries[f->entry];
    uint32_t n = f->position >= e.size ? 0 : e.size - f->position;
    if (n > count) n = count;
    if (n != 0 && !EntryRead(e, f->position, linear, n)) return DOS_ACCESS_DENIED;
    f->position += n;
    *done = (uint16_t)n;
    return DOS_OK;
}

uint8_t FileWrite(uint16_t handle, uint32_t linear, uint16_t count, uint16_t* done) {
    Handle* f = Find(handle);
    *done = 0;
    if (!f) return DOS_INVALID_HANDLE;
    if (f->mode == MODE_READ) return DOS_ACCESS_DENIED;
    if (f->kind == KIND_DEVICE) {
        if (f->device == DEVICE_CON)
            for (uint16_t i = 0; i < count; ++i) OutProgram(Peek8(linear + i));
        *done = count;
        return DOS_OK;
    }
    RealpcEntry& e = entries[f->entry];
    f->written = 1;
    e.flags |= REALPC_WRITTEN;
    if (count == 0) {  // a write of nothing sets the file's length to the position
        uint32_t room = e.capacity * REALPC_SECTOR;
        e.size = f->position < room ? f->position : room;
        return DOS_OK;
    }
    uint32_t room = e.capacity * REALPC_SECTOR;
    uint32_t n = f->position >= room ? 0 : room - f->position;  // a full disk writes less
    if (n > count) n = count;
    if (n != 0 && !EntryWrite(e, f->position, linear, n)) return DOS_ACCESS_DENIED;
    f->position += n;
    if (f->position > e.size) e.size = f->position;
    *done = (uint16_t)n;
    return DOS_OK;
}

uint8_t FileSeek(uint16_t handle, uint8_t whence, int32_t offset, uint32_t* position) {
    Handle* f = Find(handle);
    if (!f) return DOS_INVALID_HANDLE;
    if (whence > 2) return DOS_INVALID_FUNCTION;
    if (f->kind == KIND_DEVICE) {
        *position = 0;
        return DOS_OK;
    }
    int64_t base = whence == 0 ? 0 : whence == 1 ? (int64_t)f->position : (int64_t)entries[f->entry].size;
    int64_t target = base + offset;
    if (target < 0 || target > 0xFFFFFFFFll) return DOS_SEEK_ERROR;
    f->position = (uint32_t)target;
    *position = f->position;
    return DOS_OK;
}

uint8_t FileDeviceInfo(uint16_t handle, uint16_t* info) {
    Handle* f = Find(handle);
    if (!f) return DOS_INVALID_HANDLE;
    if (f->kind == KIND_FILE) {
        *info = (uint16_t)(2u | (f->written ? 0u : 0x40u));  // drive C:, bit 6: not written
    } else {
        *info = f->device == DEVICE_CON   ? 0x80D3u
                : f->device == DEVICE_NUL ? 0x8084u
                                          : 0x80C0u;
    }
    return DOS_OK;
}

void FilesCloseAll(void) {
    for (uint16_t h = 5; h < HANDLES; ++h) {
        if (handles[h].kind == KIND_FILE) {
            char name[13];
            for (uint16_t i = 0; i < 12; ++i) name[i] = entries[handles[h].entry].name[i];
            name[12] = 0;
            Line().Text("left behind: file ").Text(name).Text(" still open at the end").Send();
        }
        if (handles[h].kind != KIND_CLOSED) FileClose(h);
    }
}
