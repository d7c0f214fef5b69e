// ROM file access: the program's file streams and positioned reads and writes
// in whole 4-byte units.
#ifndef KOVDOS_BASE_ROM_FILE_H
#define KOVDOS_BASE_ROM_FILE_H

#include <stdint.h>

#include "platform/far_pointer.h"
#include "platform/libc/kstdio.h"

extern KFile* romFile;
extern KFile* romInfoFile;
extern KFile* saveFile;

KFile* FileOpenRead(const char* name);  // "rb"
KFile* FileCreate(const char* name);    // "w+b"; null also for a device name
void FileClose(KFile* stream);
uint32_t FileLength(KFile* stream);
uint32_t FileReadAt(KFile* stream, uint32_t offset, uint32_t length, FarPtr buffer);
uint32_t FileWriteAt(KFile* stream, uint32_t offset, uint32_t length, FarPtr buffer);
uint16_t RomFileOpen(void);
uint16_t RomFileClose(void);
uint16_t RomInfoFileOpen(void);
uint16_t RomInfoFileClose(void);

#endif
