// The flash service's commands and the block operations built on them.
// Block operations: 1 = success, 0 = failure; data moves in 1 KiB chunks.
#ifndef KOVDOS_FLASH_SERVICE_COMMANDS_H
#define KOVDOS_FLASH_SERVICE_COMMANDS_H

#include <stdint.h>

#include "base/console.h"
#include "platform/far_pointer.h"

enum : uint8_t {
    FLASH_CMD_OPEN = 0x20,
    FLASH_CMD_READ = 0x21,
    FLASH_CMD_ERASE = 0x22,
    FLASH_CMD_WRITE = 0x23,
    FLASH_CMD_CLOSE = 0x24,
    FLASH_CMD_RESET = 0x25
};
enum : uint32_t { FLASH_CHUNK_SIZE = 1024 };
// What the status reads as when no service answers a command.
enum : uint8_t { STATUS_UNANSWERED = 0xFF, STATUS_OPEN_REFUSED = 1 };

// ParamBlock fields.
enum {
    PARAM_BUFFER_ADDRESS = 0,
    PARAM_FLASH_ADDRESS = 4,
    PARAM_LENGTH = 8,
    PARAM_CHECKSUM = 12,
    PARAM_STATUS = 16
};

// The service that discovery found and opened: its command port, its
// ParamBlock, and the 1 KiB buffer through which data moves (with its
// physical address, which the firmware is given).
extern uint16_t servicePort;
extern FarPtr paramBlock;
extern FarPtr ioBuffer;
extern uint32_t ioBufferPhysical;

// Sends one command and returns the status the service left. The status is
// set to `unanswered` first, a value that stands for a failure of this
// command, so that a command nobody carries out never reads as the success of
// the command before it.
uint8_t ServiceCommand(uint8_t command, uint8_t unanswered);

uint32_t BufferChecksum(FarPtr buffer, uint32_t length);
uint16_t FlashEraseBlock(uint32_t address, uint32_t length, ProgressFn progress);
uint16_t FlashWriteBlock(uint32_t address, uint32_t length, FarPtr source, ProgressFn progress);
uint16_t FlashReadBlock(uint32_t address, uint32_t length, FarPtr destination, ProgressFn progress);
uint16_t FlashVerifyBlock(uint32_t address, uint32_t length, FarPtr expected, ProgressFn progress);
void SystemReset(void);

#endif
