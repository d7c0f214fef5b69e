// Buffered streams over DOS file handles and the console write to handle 1,
// all through INT 21h on the machine seam (the formatting is kformat.cpp's).
//
// A stream's buffer holds either bytes read ahead (state READ: the DOS file
// pointer stands at bufStart + bufLen, the caller at bufStart + bufPos) or
// bytes not yet written (state WRITE: the DOS file pointer stands at bufStart,
// buf[0..bufPos) is pending). Every change of direction, seek, flush and close
// first brings the DOS file pointer back to the caller's position.
#include "platform/libc/kstdio.h"

#include "platform/libc/kstdlib.h"
#include "platform/libc/kstring.h"
#include "platform/machine.h"

namespace {

enum { STREAM_COUNT = 6, STREAM_BUFFER = 512 };
// Largest transfer of one INT 21h read or write (the virtual backend's
// transfer area takes at most 32 KiB; a normalised far pointer never wraps).
enum { DOS_CHUNK = 0x8000 };
enum { NAME_MAX = 128 };
enum { STATE_IDLE = 0, STATE_READ, STATE_WRITE };

}  // namespace

struct KFile {
    uint8_t inUse;
    uint8_t state;
    uint8_t eof;
    uint8_t error;
    uint16_t handle;
    uint16_t bufPos;
    uint16_t bufLen;
    uint32_t bufStart;
    uint8_t buf[STREAM_BUFFER];
};

namespace {

KFile streams[STREAM_COUNT];

// --- DOS calls -----------------------------------------------------------------

// Read or write through a near buffer; returns bytes moved or -1.
int32_t DosTransferNear(uint8_t ah, uint16_t handle, void* buffer, uint16_t length) {
    MachineRegs r = {};
    r.eax = (uint32_t)ah << 8;
    r.ebx = handle;
    r.ecx = length;
    MachineIntBuffer(0x21, &r, buffer, length, MACHINE_BUF_DS_DX);
    if (r.flags & MACHINE_CARRY) return -1;
    return (int32_t)(r.eax & 0xFFFFu);
}

// Read or write through a conventional far buffer given by its linear address.
int32_t DosTransferFar(uint8_t ah, uint16_t handle, uint32_t linear, uint16_t length) {
    FarPtr p = LinearToFar(linear);
    MachineRegs r = {};
    r.eax = (uint32_t)ah << 8;
    r.ebx = handle;
    r.ecx = length;
    r.ds = FarSegment(p);
    r.edx = FarOffset(p);
    MachineInt(0x21, &r);
    if (r.flags & MACHINE_CARRY) return -1;
    return (int32_t)(r.eax & 0xFFFFu);
}

// AH=42h; returns the new position or -1.
int32_t DosSeek(uint16_t handle, int32_t offset, uint8_t whence) {
    MachineRegs r = {};
    r.eax = 0x4200u | whence;
    r.ebx = handle;
    r.ecx = ((uint32_t)offset >> 16) & 0xFFFFu;
    r.edx = (uint32_t)offset & 0xFFFFu;
    MachineInt(0x21, &r);
    if (r.flags & MACHINE_CARRY) return -1;
    return (int32_t)(((r.edx & 0xFFFFu) << 16) | (r.eax & 0xFFFFu));
}

int DosClose(uint16_t handle) {
    MachineRegs r;
    kmemset(&r, 0, sizeof r);
    r.eax = 0x3E00u;
    r.ebx = handle;
    MachineInt(0x21, &r);
    return (r.flags & MACHINE_CARRY) ? -1 : 0;
}

// --- Buffer management ---------------------------------------------------------------

int32_t Position(const KFile* f) { return (int32_t)(f->bufStart + f->bufPos); }

// Writes pending bytes; afterwards the stream is idle at the same position.
int FlushWrite(KFile* f) {
    if (f->state != STATE_WRITE) return 0;
    uint16_t n = f->bufPos;
    f->state = STATE_IDLE;
    f->bufPos = 0;
    f->bufLen = 0;
    if (n == 0) return 0;  // a write of 0 bytes would truncate the file
    int32_t done = DosTransferNear(0x40, f->handle, f->buf, n);
    if (done > 0) f->bufStart += (uint32_t)done;
    if (done != n) {
        f->error = 1;
        return -1;
    }
    return 0;
}

// Leaves the stream idle with the DOS file pointer at the caller's position.
int MakeIdle(KFile* f) {
    if (f->state == STATE_WRITE) return FlushWrite(f);
    if (f->state == STATE_READ) {
        uint32_t pos = f->bufStart + f->bufPos;
        uint32_t dosPos = f->bufStart + f->bufLen;
        f->state = STATE_IDLE;
        f->bufPos = 0;
        f->bufLen = 0;
        f->bufStart = dosPos;
        if (pos != dosPos) {
            if (DosSeek(f->handle, (int32_t)pos, KSEEK_SET) < 0) {
                f->error = 1;
                return -1;
            }
            f->bufStart = pos;
        }
    }
    return 0;
}

// Reads the next buffer full; returns bytes now available (0 at end or on error).
uint16_t Refill(KFile* f) {
    if (f->state == STATE_READ && f->bufPos < f->bufLen) return (uint16_t)(f->bufLen - f->bufPos);
    if (f->state == STATE_READ) {
        f->bufStart += f->bufLen;
    } else if (MakeIdle(f) != 0) {
        return 0;
    }
    f->state = STATE_READ;
    f->bufPos = 0;
    f->bufLen = 0;
    int32_t n = DosTransferNear(0x3F, f->handle, f->buf, STREAM_BUFFER);
    if (n < 0) {
        f->error = 1;
        return 0;
    }
    if (n == 0) f->eof = 1;
    f->bufLen = (uint16_t)n;
    return (uint16_t)n;
}

// Byte count of `count` items of `size`, kept below 4 GiB without wrapping.
uint32_t ItemBytes(uint32_t size, uint32_t* count) {
    if (size == 0 || *count == 0) return 0;
    if (*count > 0xFFFFFFFFu / size) *count = 0xFFFFFFFFu / size;
    return size * *count;
}

bool Valid(const KFile* f) {
    return f != 0 && f >= streams && f < streams + STREAM_COUNT && f->inUse;
}

// Reads into a near buffer (far == 0) or a conventional far buffer (linear).
uint32_t ReadBytes(KFile* f, uint8_t* near, uint32_t linear, bool far, uint32_t total) {
    uint32_t done = 0;
    while (done < total) {
        uint32_t want = total - done;
        if (f->state == STATE_READ && f->bufPos < f->bufLen) {
            uint32_t n = (uint32_t)(f->bufLen - f->bufPos);
            if (n > want) n = want;
            if (far)
                MachineCopyFromNear(linear + done, f->buf + f->bufPos, n);
            else
                kmemcpy(near + done, f->buf + f->bufPos, n);
            f->bufPos = (uint16_t)(f->bufPos + n);
            done += n;
            continue;
        }
        if (f->eof) break;
        if (want < STREAM_BUFFER) {
            if (Refill(f) == 0) break;
            continue;
        }
        // Large remainder: straight into the caller's buffer.
        if (MakeIdle(f) != 0) break;
        uint16_t chunk = want > DOS_CHUNK ? (uint16_t)DOS_CHUNK : (uint16_t)want;
        int32_t n = far ? DosTransferFar(0x3F, f->handle, linear + done, chunk)
                        : DosTransferNear(0x3F, f->handle, near + done, chunk);
        if (n < 0) {
            f->error = 1;
            break;
        }
        f->bufStart += (uint32_t)n;
        done += (uint32_t)n;
        if (n < chunk) {
            f->eof = 1;
            break;
        }
    }
    return done;
}

uint32_t WriteBytes(KFile* f, const uint8_t* near, uint32_t linear, bool far, uint32_t total) {
    if (f->state == STATE_READ && MakeIdle(f) != 0) return 0;
    uint32_t done = 0;
    if (far) {
        // Far data goes out from where it is, after what is pending.
        if (FlushWrite(f) != 0) return 0;
        while (done < total) {
            uint32_t want = total - done;
            uint16_t chunk = want > DOS_CHUNK ? (uint16_t)DOS_CHUNK : (uint16_t)want;
            int32_t n = DosTransferFar(0x40, f->handle, linear + done, chunk);
            if (n > 0) {
                f->bufStart += (uint32_t)n;
                done += (uint32_t)n;
            }
            if (n != chunk) {
                f->error = 1;
                break;
            }
        }
        return done;
    }
    while (done < total) {
        if (f->state != STATE_WRITE) {
            f->state = STATE_WRITE;
            f->bufPos = 0;
            f->bufLen = 0;
        }
        uint32_t n = STREAM_BUFFER - f->bufPos;
        if (n > total - done) n = total - done;
        kmemcpy(f->buf + f->bufPos, near + done, n);
        f->bufPos = (uint16_t)(f->bufPos + n);
        done += n;
        if (f->bufPos == STREAM_BUFFER) {
            uint32_t before = f->bufStart;
            if (FlushWrite(f) != 0) {
                // Count only what reached the file.
                uint32_t lost = STREAM_BUFFER - (f->bufStart - before);
                return done > lost ? done - lost : 0;
            }
        }
    }
    return done;
}

}  // namespace

// --- Streams -----------------------------------------------------------------------

KFile* kfopen(const char* name, const char* mode) {
    uint8_t ah;
    uint8_t al = 0;
    if (kstrcmp(mode, "rb") == 0 || kstrcmp(mode, "r") == 0) {
        ah = 0x3D;
        al = 0;
    } else if (kstrcmp(mode, "r+b") == 0 || kstrcmp(mode, "rb+") == 0) {
        ah = 0x3D;
        al = 2;
    } else if (kstrcmp(mode, "w+b") == 0 || kstrcmp(mode, "wb+") == 0 ||
               kstrcmp(mode, "wb") == 0) {
        ah = 0x3C;
    } else {
        return 0;
    }
    KFile* f = 0;
    for (int i = 0; i < STREAM_COUNT; ++i) {
        if (!streams[i].inUse) {
            f = &streams[i];
            break;
        }
    }
    if (f == 0) return 0;
    // The name goes to DOS from a copy: the service may write its buffer back.
    char path[NAME_MAX];
    uint32_t len = kstrlcpy(path, name, sizeof path);
    if (len >= sizeof path) return 0;
    MachineRegs r;
    kmemset(&r, 0, sizeof r);
    r.eax = ((uint32_t)ah << 8) | al;
    r.ecx = 0;  // attributes for create: normal file
    MachineIntBuffer(0x21, &r, path, (uint16_t)(len + 1), MACHINE_BUF_DS_DX);
    if (r.flags & MACHINE_CARRY) return 0;
    kmemset(f, 0, sizeof *f);
    f->inUse = 1;
    f->handle = (uint16_t)r.eax;
    return f;
}

int kfflush(KFile* f) {
    if (!Valid(f)) return KEOF;
    return MakeIdle(f) == 0 ? 0 : KEOF;
}

int kfclose(KFile* f) {
    if (!Valid(f)) return KEOF;
    int result = FlushWrite(f);
    if (DosClose(f->handle) != 0) result = -1;
    f->inUse = 0;
    return result == 0 ? 0 : KEOF;
}

uint32_t kfread(void* buffer, uint32_t size, uint32_t count, KFile* f) {
    if (!Valid(f)) return 0;
    uint32_t total = ItemBytes(size, &count);
    if (total == 0) return 0;
    return ReadBytes(f, (uint8_t*)buffer, 0, false, total) / size;
}

uint32_t kfwrite(const void* buffer, uint32_t size, uint32_t count, KFile* f) {
    if (!Valid(f)) return 0;
    uint32_t total = ItemBytes(size, &count);
    if (total == 0) return 0;
    return WriteBytes(f, (const uint8_t*)buffer, 0, false, total) / size;
}

uint32_t kfreadFar(FarPtr buffer, uint32_t size, uint32_t count, KFile* f) {
    if (!Valid(f)) return 0;
    uint32_t total = ItemBytes(size, &count);
    if (total == 0) return 0;
    return ReadBytes(f, 0, FarToLinear(buffer), true, total) / size;
}

uint32_t kfwriteFar(FarPtr buffer, uint32_t size, uint32_t count, KFile* f) {
    if (!Valid(f)) return 0;
    uint32_t total = ItemBytes(size, &count);
    if (total == 0) return 0;
    return WriteBytes(f, 0, FarToLinear(buffer), true, total) / size;
}

int kfseek(KFile* f, int32_t offset, int whence) {
    if (!Valid(f)) return -1;
    int32_t target;
    if (whence == KSEEK_SET) {
        target = offset;
    } else if (whence == KSEEK_CUR) {
        target = Position(f) + offset;
    } else if (whence == KSEEK_END) {
        if (MakeIdle(f) != 0) return -1;
        int32_t pos = DosSeek(f->handle, offset, KSEEK_END);
        if (pos < 0) return -1;
        f->bufStart = (uint32_t)pos;
        f->eof = 0;
        return 0;
    } else {
        return -1;
    }
    if (target < 0) return -1;
    f->eof = 0;
    // Inside the bytes already read: no DOS call needed.
    if (f->state == STATE_READ && (uint32_t)target >= f->bufStart &&
        (uint32_t)target <= f->bufStart + f->bufLen) {
        f->bufPos = (uint16_t)((uint32_t)target - f->bufStart);
        return 0;
    }
    if (f->state == STATE_WRITE && FlushWrite(f) != 0) return -1;
    f->state = STATE_IDLE;
    f->bufPos = 0;
    f->bufLen = 0;
    int32_t pos = DosSeek(f->handle, target, KSEEK_SET);
    if (pos < 0) {
        f->error = 1;
        return -1;
    }
    f->bufStart = (uint32_t)pos;
    return 0;
}

int32_t kftell(KFile* f) {
    if (!Valid(f)) return -1;
    return Position(f);
}

int kfgetc(KFile* f) {
    if (!Valid(f)) return KEOF;
    if (Refill(f) == 0) return KEOF;
    return f->buf[f->bufPos++];
}

uint16_t kfpeek(KFile* f, const uint8_t** data) {
    if (!Valid(f)) return 0;
    uint16_t n = Refill(f);
    *data = f->buf + f->bufPos;
    return n;
}

void kfskip(KFile* f, uint16_t n) {
    if (!Valid(f) || f->state != STATE_READ) return;
    uint16_t left = (uint16_t)(f->bufLen - f->bufPos);
    f->bufPos = (uint16_t)(f->bufPos + (n < left ? n : left));
}

int kfeof(KFile* f) {
    if (!Valid(f)) return 1;
    return f->eof;
}

int kfisdevice(KFile* f) {
    if (!Valid(f)) return -1;
    MachineRegs r;
    kmemset(&r, 0, sizeof r);
    r.eax = 0x4400u;
    r.ebx = f->handle;
    MachineInt(0x21, &r);
    if (r.flags & MACHINE_CARRY) return -1;
    return (r.edx & 0x80u) ? 1 : 0;
}

void kconsoleWrite(char* bytes, uint16_t length) {
    if (length != 0) DosTransferNear(0x40, 1, bytes, length);
}

void klibcReset(void) {
    kmemset(streams, 0, sizeof streams);
    kmallocReset();
}

[[noreturn]] void kexit(int code) {
    for (int i = 0; i < STREAM_COUNT; ++i)
        if (streams[i].inUse) kfclose(&streams[i]);
    MachineRegs r;
    kmemset(&r, 0, sizeof r);
    r.eax = 0x4C00u | ((uint32_t)code & 0xFFu);
    MachineInt(0x21, &r);
    for (;;) {
    }
}
