// The virtual PC's DOS: the INT 21h functions a C library and the program use,
// over a host folder that is drive C: and the current directory, plus the
// conventional-memory arena of AH=48h/49h/4Ah.
#ifndef KOVDOS_VPC_DOS_H
#define KOVDOS_VPC_DOS_H

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vpc/faults.h"
#include "vpc/regs.h"

namespace vpc {

class Pc;

// DOS error codes (AX with carry set).
enum DosError : uint16_t {
    kDosInvalidFunction = 0x01,
    kDosFileNotFound = 0x02,
    kDosPathNotFound = 0x03,
    kDosTooManyOpenFiles = 0x04,
    kDosAccessDenied = 0x05,
    kDosInvalidHandle = 0x06,
    kDosInsufficientMemory = 0x08,
    kDosInvalidBlock = 0x09,
    kDosInvalidAccess = 0x0C,
    kDosInvalidDrive = 0x0F,
    kDosSeekError = 0x19,
    kDosFailOnInt24 = 0x53,  // a critical error the INT 24h handler answered with Fail
};

// A DOS name made canonical as DOS does it for TRUENAME (INT 21h AH=60h) and
// before every open: "C:" or no drive (other drives are refused), relative
// names taken from the current directory, '\' and '/' alike, "." and ".."
// resolved (".." above the root is refused), each component checked (no empty
// components, characters DOS allows, at most one dot, none first or last,
// wildcards in the last only) and cut to 8.3 ('*' becomes '?' to the end of
// its part), upper case. No folder is looked at.
struct DosName {
    uint16_t error = 0;                   // 0, or the DOS error that refuses the name
    std::vector<std::string> components;  // from the root, upper case, cut to 8.3
    std::vector<std::string> given;       // the same in the case the name gave them
    std::string device;                   // NUL, CON, AUX, PRN, COM1-4, LPT1-3, CLOCK$ when the
                                          // last component names one, with any extension
    bool explicitDirectory = false;       // the name had a '\' or '/'
    bool wildcards = false;               // the last component has '?' or '*'
};
DosName ParseDosName(const std::vector<std::string>& currentDir, const std::string& name);
// "C:\DIR\FILE.EXT", "C:\" for the root, and "C:/NUL.TXT" for a device named
// without a directory, as DOS reports it. `n` must have no error.
std::string TrueName(const DosName& n);

// A DOS name resolved against the folder of drive C:.
struct DosPath {
    uint16_t error = 0;    // 0, or the DOS error that refuses the name
    std::string hostPath;  // the entry inside the folder (a file or folder, error 0)
    std::string device;    // or the device it opens (error 0, hostPath empty)
    bool exists = false;   // an entry of that name (any case) is there
    bool isDirectory = false;
};

// Resolves `name` (ParseDosName, against `currentDir`; entries matched
// without regard to case, each directory on the way must exist). Also refused:
// the root itself, wildcards, entries that are neither plain files nor folders (host
// links, pipes), and CLOCK$. A device name in any folder that exists opens the
// device. A name that is not there resolves to the parent folder plus the
// name as given, cut to 8.3 (for creating it).
DosPath ResolveDosPath(const std::string& root, const std::vector<std::string>& currentDir,
                       const std::string& name);
// The same from the root directory.
DosPath ResolveDosPath(const std::string& root, const std::string& name);

class Dos {
public:
    Dos(Pc& pc, std::string diskDir);
    ~Dos();
    Dos(const Dos&) = delete;
    Dos& operator=(const Dos&) = delete;

    // INT 21h. Devices opened by name (AH=3Dh or 3Ch on NUL, CON, AUX, PRN,
    // COM1-4, LPT1-3, in any folder, with any extension): NUL reads as empty
    // and takes every write; CON shows what is written as console text. The
    // virtual PC has no keyboard input, serial line or printer, so a read from
    // CON, or a read or write of the others, is where DOS would wait for ever
    // (for a key, or at its critical-error prompt): the run is stopped there
    // as a time-out that names the device. Seeks on a device give position 0;
    // AX=4400h reports a character device (bit 7 of DX).
    //
    // Breaks: a "ctrl_break" fault of the board is a Ctrl-C that the next
    // INT 21h call that checks for one sees (`after` such calls pass, `count`
    // key presses). The console calls check (AH=01h-0Ch, AH=3Fh/40h on the
    // console), and with BREAK ON (board key dosBreak, AX=3301h) every call
    // but AH=33h, 50h, 51h, 62h and 64h. DOS echoes "^C" CR LF and calls
    // INT 23h before it does the call: the handler the program found (the
    // shell's) ends the program, errorlevel 0; the program's own handler
    // returns, and DOS does the call from the start (IRET, or RETF with carry
    // clear), or ends the program (RETF with carry set).
    //
    // Critical errors: a "disk_error" fault fails a read or write of a file
    // (AH=3Fh/40h) with device error `value` (0: 0Bh read fault, 0Ah write
    // fault) and DOS calls INT 24h. The handler the program found (the
    // shell's) asks "Abort, Retry, Fail?": the run is stopped there as a
    // time-out. The program's own handler answers in AL: fail (03h, and
    // ignore, 00h, which is not allowed) makes the call return carry set,
    // AX = 53h; retry (01h) does the call again; abort (02h) ends the
    // program, errorlevel 0.
    //
    // The program's handler runs as the program's code on the cpu engine (see
    // takeHandlerCall); on the native engine, where there is no such code, the
    // virtual backend tells what it does (setNativeHandler). One call taken
    // round by breaks and retries kMaxRounds times stops the run (a time-out).
    void interrupt(Regs& r);
    static constexpr unsigned kMaxRounds = 1000;

    // As DOS's EXEC starts a program: `psp` becomes the current PSP and its
    // INT 22h, 23h and 24h fields (offsets 0Ah, 0Eh, 12h) take the vectors as
    // they are now. Whenever the program ends, DOS puts them back from there.
    void enterProgram(uint16_t psp);
    // Ends the program as DOS does at AH=4Ch: files closed, INT 22h-24h put
    // back from the PSP, the run stopped with `code`. `why` is empty for the
    // program's own exit, else DOS's reason (kovsim reports it).
    void terminate(uint8_t code, const std::string& why);

    // Native engine: the program's own handler on `vector` (23h or 24h) is
    // at `at` (segment:offset) and answers `answer`: for INT 23h 0 for IRET,
    // 1 for RETF with carry set; for INT 24h the AL it returns.
    void setNativeHandler(uint8_t vector, uint32_t at, uint8_t answer);

    // cpu engine: a call of the program's own INT 23h or INT 24h handler,
    // left by interrupt() (which then returns the call's registers unchanged)
    // for the engine to run as guest code.
    struct HandlerCall {
        uint8_t vector = 0;  // 23h or 24h
        Regs call;           // the INT 21h call as the program made it
        Regs entry;          // the handler's registers on entry (INT 24h: AH, AL, DI, BP:SI)
    };
    void allowHandlerCalls() { handlerCalls_ = true; }
    std::optional<HandlerCall> takeHandlerCall();
    // What DOS does after the program's INT 23h handler returned: `abort` is
    // a RETF with carry set, which ends the program; else the call is done
    // again from the start.
    void breakHandlerReturned(bool abort);
    enum class CriticalAction { Retry, Fail, Abort };
    // What DOS does after the program's INT 24h handler returned `al`; Abort
    // has ended the program already.
    CriticalAction criticalHandlerReturned(uint8_t al);
    // Where the BP:SI of an INT 24h call points: the header of the disk's
    // block device.
    static constexpr uint32_t kDiskDeviceHeader = 0x00F00010;  // 00F0:0010

    // Console text written to handles 0-2 and with AH=02h/09h, in order, with
    // the DOS line end CR LF inside one write shown as "\n" (what a Linux
    // terminal and the tests want); a lone CR stays.
    std::function<void(const std::string&)> onConsole;  // told as text comes (may be empty)
    const std::string& console() const { return console_; }
    // The same text byte for byte as DOS got it.
    const std::string& consoleBytes() const { return consoleBytes_; }

    // The memory arena: segments [arenaStart(), arenaEnd()) of conventional
    // memory. Each block is preceded by one paragraph of bookkeeping (as a DOS
    // memory control block takes), so a block's segment is never an arena edge.
    // Bookkeeping is kept here, not in guest memory. Blocks are not filled: a
    // block holds whatever the memory held before, as on DOS. AH=48h is
    // refused (AX=8, BX=0) whenever a "dos_alloc_fail" fault of the board
    // fires (its `after` and `count` as faults.h counts them); allocate() is
    // the loader's and never refused by a fault.
    uint16_t allocate(uint16_t paragraphs, uint16_t owner);  // segment, or 0 when there is no room
    bool release(uint16_t segment);                          // false: not a block's segment
    uint16_t largest() const;                                // largest block allocate could give
    uint16_t arenaStart() const { return arenaStart_; }
    uint16_t arenaEnd() const { return arenaEnd_; }
    struct Block {
        uint16_t segment;
        uint16_t paragraphs;
        uint16_t owner;
    };
    std::vector<Block> blocks() const;  // in address order
    // Whether [linear, linear + length) lies inside one block allocated now.
    bool insideBlock(uint32_t linear, uint32_t length) const;

    // The running program's PSP segment: owner of the blocks it allocates.
    void setCurrentPsp(uint16_t psp) { psp_ = psp; }
    uint16_t currentPsp() const { return psp_; }

    const std::string& diskDir() const { return diskDir_; }
    // DOS names of the files and devices open now (by handle order), not the
    // standard handles.
    std::vector<std::string> openFiles() const;
    // The current directory of C: (AH=3Bh sets it, AH=47h tells it), from
    // the root: empty for the root. Relative names start there.
    const std::vector<std::string>& currentDirectory() const { return currentDir_; }


private:
    enum class HandleKind { Free, Console, File, Device };
    struct Handle {
        HandleKind kind = HandleKind::Free;
        int fd = -1;
        uint8_t access = 0;  // 0 read, 1 write, 2 read/write
        std::string name;    // as the program gave it
        std::string device;  // Device: NUL, CON, AUX, PRN, COM1-4 or LPT1-3
        // File: where the next read or write starts, and bytes read ahead of
        // the program from `aheadAt` on, good while no file has changed since
        // (`aheadChanges` is fileChanges_ as it was then).
        uint64_t position = 0;
        std::vector<uint8_t> ahead;
        uint64_t aheadAt = 0;
        uint64_t aheadChanges = 0;
    };
    static constexpr int kHandles = 20;
    // A read of a file fetches at least this much from the host at once: the
    // program reads in small pieces. Host files change only through the DOS
    // while it runs.
    static constexpr uint32_t kReadAhead = 0x8000;

    void fail(Regs& r, uint16_t error);
    void log(const Regs& in, const Regs& out, const std::string& name, const std::string& detail);
    void emit(const std::string& text);
    std::string readString(uint16_t seg, uint16_t off, uint32_t max, char terminator, bool* terminated) const;
    Handle* handle(uint16_t h);
    int freeHandle() const;
    void closeAll();
    uint16_t room(uint16_t at) const;  // free paragraphs from `at` to the next block or the arena end
    bool resize(uint16_t segment, uint16_t paragraphs, uint16_t* largestForBlock);

    void open(Regs& r, bool create, std::string& detail);
    void close(Regs& r, std::string& detail);
    void read(Regs& r, std::string& detail);
    int64_t readFile(Handle& h, uint8_t* dst, uint32_t n);  // bytes read, -1 on a host error
    void write(Regs& r, std::string& detail);
    void seek(Regs& r, std::string& detail);
    void ioctl(Regs& r);
    void changeDirectory(Regs& r, std::string& detail);
    void currentDirectoryOf(Regs& r);
    void trueName(Regs& r, std::string& detail);
    void deviceWaits(const Handle& h, const char* what);
    void dispatch(const Regs& in, Regs& r);
    bool checksBreak(const Regs& r);
    bool nextRound();
    uint32_t vectorOf(uint8_t n) const;
    uint32_t programFound(uint8_t n) const;  // the vector as the program found it
    const uint8_t* nativeAnswer(uint8_t n) const;
    void takeBreak(const Regs& in, Regs& r);
    void criticalError(const Regs& in, Regs& r, bool write, uint8_t code, const std::string& file);
    void handOver(uint8_t vector, const Regs& in, const Regs& entry, Regs& r);

    Pc& pc_;
    std::string diskDir_;
    std::string console_;
    std::string consoleBytes_;
    std::array<Handle, kHandles> handles_;
    uint16_t arenaStart_ = 0;
    uint16_t arenaEnd_ = 0;
    std::map<uint16_t, Block> blocks_;  // by segment
    uint16_t psp_ = 0;
    std::vector<std::string> currentDir_;
    FaultPlan faults_;
    // Bytes the program's writes put into files: a "disk_full" fault of the
    // board gives the disk room for `value` of them, and a write beyond gets
    // what fits, carry clear, as DOS answers on a full disk.
    uint64_t written_ = 0;
    std::vector<uint8_t> transfer_;  // a read's bytes on their way from the host file
    uint64_t fileChanges_ = 1;       // writes and truncations of files so far (read-ahead bytes older are stale)
    Regs in_;                    // the call being done, as the program made it
    bool entered_ = false;       // enterProgram filled the PSP's vector fields
    bool breakOn_ = false;       // BREAK ON
    bool restart_ = false;       // do the current call again from the start
    unsigned rounds_ = 0;        // breaks and retries of the current call
    bool handlerCalls_ = false;  // the engine runs the program's handlers
    std::optional<HandlerCall> handlerCall_;
    std::map<uint8_t, std::pair<uint32_t, uint8_t>> nativeHandlers_;  // vector -> at, answer
};

}  // namespace vpc

#endif
