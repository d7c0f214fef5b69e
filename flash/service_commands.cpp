// The flash service's commands and the block operations built on them. Data
// moves through the 1 KiB ioBuffer; checksums, compares and copies work on it
// in place (by dwords, through the machine's string moves).
#include "flash/service_commands.h"

#include "base/build_settings.h"
#include "base/flash_layout.h"
#include "platform/machine.h"
#include "platform/platform_layer.h"

uint16_t servicePort = 0;
FarPtr paramBlock = 0;
FarPtr ioBuffer = 0;
uint32_t ioBufferPhysical = 0;

namespace {

void SetChunkFields(uint32_t flashAddress, uint32_t length) {
    FarWrite32(paramBlock, PARAM_FLASH_ADDRESS, flashAddress);
    FarWrite32(paramBlock, PARAM_LENGTH, length);
}

// Sends one command; 1 when the service reports success.
uint16_t Command(uint8_t command) { return ServiceCommand(command, STATUS_UNANSWERED) == 0 ? 1 : 0; }

}  // namespace

uint8_t ServiceCommand(uint8_t command, uint8_t unanswered) {
    FarWrite8(paramBlock, PARAM_STATUS, unanswered);
    PortWrite8(servicePort, command);
    return FarRead8(paramBlock, PARAM_STATUS);
}

// Ones' complement of the 32-bit sum of the buffer's little-endian dwords.
uint32_t BufferChecksum(FarPtr buffer, uint32_t length) { return ~FarSum32(buffer, 0, length); }

uint16_t FlashEraseBlock(uint32_t address, uint32_t length, ProgressFn progress) {
    SetChunkFields(address, length);
    if (progress) progress(address, flashSize);
    return Command(FLASH_CMD_ERASE);
}

uint16_t FlashWriteBlock(uint32_t address, uint32_t length, FarPtr source, ProgressFn progress) {
    uint32_t chunks = length / FLASH_CHUNK_SIZE;
    for (uint32_t i = 0; i < chunks; i++) {
        uint32_t offset = i * FLASH_CHUNK_SIZE;
        SetChunkFields(address + offset, FLASH_CHUNK_SIZE);
        FarCopy(ioBuffer, 0, source, offset, FLASH_CHUNK_SIZE);
        FarWrite32(paramBlock, PARAM_CHECKSUM, BufferChecksum(ioBuffer, FLASH_CHUNK_SIZE));
        if (progress) progress(address + offset, flashSize);
        if (!Command(FLASH_CMD_WRITE)) return 0;
    }
    return 1;
}

uint16_t FlashReadBlock(uint32_t address, uint32_t length, FarPtr destination, ProgressFn progress) {
    uint32_t chunks = length / FLASH_CHUNK_SIZE;
    for (uint32_t i = 0; i < chunks; i++) {
        uint32_t offset = i * FLASH_CHUNK_SIZE;
        SetChunkFields(address + offset, FLASH_CHUNK_SIZE);
        if (progress) progress(address + offset, flashSize);
        if (!Command(FLASH_CMD_READ)) return 0;
        if (BufferChecksum(ioBuffer, FLASH_CHUNK_SIZE) != FarRead32(paramBlock, PARAM_CHECKSUM)) return 0;
        FarCopy(destination, offset, ioBuffer, 0, FLASH_CHUNK_SIZE);
    }
    return 1;
}

// A byte-for-byte compare decides; the service's checksum is not consulted.
uint16_t FlashVerifyBlock(uint32_t address, uint32_t length, FarPtr expected, ProgressFn progress) {
    uint32_t chunks = length / FLASH_CHUNK_SIZE;
    for (uint32_t i = 0; i < chunks; i++) {
        uint32_t offset = i * FLASH_CHUNK_SIZE;
        SetChunkFields(address + offset, FLASH_CHUNK_SIZE);
        if (!Command(FLASH_CMD_READ)) return 0;
        if (progress) progress(address + offset, flashSize);
        if (FarCompare(expected, offset, ioBuffer, 0, FLASH_CHUNK_SIZE) != FLASH_CHUNK_SIZE) return 0;
    }
    return 1;
}

// The reset key travels in SI with the command byte itself.
void SystemReset(void) { MachinePortOut8Si(servicePort, FLASH_CMD_RESET, resetKey); }
