// The flash service's commands and the block operations built on them. Data
// moves through the 1 KiB ioBuffer; checksums and compares run on near copies
// of each chunk.
#include "flash/service_commands.h"

#include "driver/build_settings.h"
#include "flash/service_discovery.h"
#include "platform/libc/kstring.h"
#include "platform/machine.h"
#include "platform/platform_layer.h"

namespace {

enum { CHUNK_WORDS = FLASH_CHUNK_SIZE / 4 };

// Near copies of one chunk: what the service holds, and what it should hold.
uint32_t chunkData[CHUNK_WORDS];
uint32_t chunkExpected[CHUNK_WORDS];

// Ones' complement of the 32-bit sum of `words` little-endian dwords.
uint32_t NearChecksum(const uint32_t* data, uint32_t words) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < words; i++) sum += data[i];
    return ~sum;
}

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

uint32_t BufferChecksum(FarPtr buffer, uint32_t length) {
    uint32_t sum = 0;
    for (uint32_t done = 0; done < length; done += FLASH_CHUNK_SIZE) {
        uint32_t part = length - done < FLASH_CHUNK_SIZE ? length - done : FLASH_CHUNK_SIZE;
        FarCopyToNear(chunkData, buffer, done, part);
        sum += ~NearChecksum(chunkData, part / 4);
    }
    return ~sum;
}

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
        FarCopyToNear(chunkData, source, offset, FLASH_CHUNK_SIZE);
        FarCopyFromNear(ioBuffer, 0, chunkData, FLASH_CHUNK_SIZE);
        FarWrite32(paramBlock, PARAM_CHECKSUM, NearChecksum(chunkData, CHUNK_WORDS));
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
        FarCopyToNear(chunkData, ioBuffer, 0, FLASH_CHUNK_SIZE);
        if (NearChecksum(chunkData, CHUNK_WORDS) != FarRead32(paramBlock, PARAM_CHECKSUM)) return 0;
        FarCopyFromNear(destination, offset, chunkData, FLASH_CHUNK_SIZE);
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
        FarCopyToNear(chunkData, ioBuffer, 0, FLASH_CHUNK_SIZE);
        FarCopyToNear(chunkExpected, expected, offset, FLASH_CHUNK_SIZE);
        if (kmemcmp(chunkData, chunkExpected, FLASH_CHUNK_SIZE) != 0) return 0;
    }
    return 1;
}

// The reset key travels in SI with the command byte itself.
void SystemReset(void) { MachinePortOut8Si(servicePort, FLASH_CMD_RESET, resetKey); }
