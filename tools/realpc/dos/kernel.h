// What the parts of the test DOS share.
#ifndef KOVDOS_TOOLS_REALPC_DOS_KERNEL_H
#define KOVDOS_TOOLS_REALPC_DOS_KERNEL_H

#include <stdint.h>

#include "tools/realpc/disk_format.h"
#include "tools/realpc/dos/names.h"

// --- The debug port ------------------------------------------------------------
void OutProgram(uint8_t byte);  // one byte of the program's output

// One line of the DOS's own, built piece by piece and sent with Send.
class Line {
public:
    Line& Text(const char* s);
    Line& Hex(uint32_t v, uint16_t digits);
    Line& Dec(uint32_t v);
    void Send();

private:
    char text_[200];
    uint16_t length_ = 0;
};

// --- The disk and its files ------------------------------------------------------
extern RealpcHeader header;
extern RealpcEntry entries[REALPC_ENTRIES];
// INT 13h AH=42h (read) or 43h (write) of `count` sectors to or from a linear
// address; 1 on success.
uint16_t DiskTransfer(uint8_t function, uint32_t lba, uint16_t count, uint32_t linear);
uint16_t DiskReadDirectory(void);
void DiskWriteDirectory(void);
int16_t FindEntry(const char* name);
// Reads `length` bytes of entry `e` from byte `offset` to a linear address.
uint16_t EntryRead(const RealpcEntry& e, uint32_t offset, uint32_t linear, uint32_t length);

void FilesInit(void);
uint8_t FileOpen(const DosName& name, uint8_t mode, uint8_t create, uint16_t* handle);
uint8_t FileClose(uint16_t handle);
uint8_t FileRead(uint16_t handle, uint32_t linear, uint16_t count, uint16_t* done);
uint8_t FileWrite(uint16_t handle, uint32_t linear, uint16_t count, uint16_t* done);
uint8_t FileSeek(uint16_t handle, uint8_t whence, int32_t offset, uint32_t* position);
uint8_t FileDeviceInfo(uint16_t handle, uint16_t* info);
// Closes what the program left open, one line for each file.
void FilesCloseAll(void);

// --- The memory arena ------------------------------------------------------------
enum : uint16_t { OWNER_FREE = 0, OWNER_DOS = 8 };
void ArenaInit(uint16_t firstMcb, uint16_t endSegment);
uint8_t ArenaAlloc(uint16_t paragraphs, uint16_t owner, uint16_t* segment, uint16_t* largest);
uint8_t ArenaFree(uint16_t segment);
uint8_t ArenaResize(uint16_t segment, uint16_t paragraphs, uint16_t* largest);
uint16_t ArenaLargest(void);
void ArenaSetOwner(uint16_t segment, uint16_t owner, const char* name);
// Reports the blocks that `owner` still holds and frees them; then checks
// that the arena is back to one free block. Returns the lines reported.
uint16_t ArenaReleaseAndCheck(uint16_t owner, uint16_t keepA, uint16_t keepB);
extern uint16_t arenaFirst;

// --- The machine's state around the program ---------------------------------------
// 1 when addresses in the second megabyte reach their own bytes.
uint16_t A20IsOn(void);
// Sets A20 as the header asks; 0 when it did not turn off.
uint16_t A20SetStart(uint8_t how);
void StateTake(void);
// Reports what differs from StateTake's picture, one line each; the count.
uint16_t StateReport(void);

// --- The run -----------------------------------------------------------------------
extern uint16_t currentPsp;
extern uint8_t breakFlag;
[[noreturn]] void ProgramEnded(uint8_t code);
[[noreturn]] void EndRun(int code);

#endif
