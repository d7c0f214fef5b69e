// The running BIOS's flash service: the tables it publishes below 1 MiB and
// the command port that carries out commands 20h to 25h inside the port write.
//
// Memory layout written by install():
//
//   BIOS segment F000h (physical F0000h-FFFFFh)
//     F0000h-FFFFFh   copy of the flash's top 64 KiB (flash offsets size-10000h up),
//                     as a running BIOS shadows itself; stray service signatures,
//                     "_TG_" and "$FPV" tags in the copy are defaced so that only
//                     the tables below are found (tables stay below FE00h, where
//                     the reset vector and the BIOS's entry points live)
//     at each SignatureSpec offset (default E000h), a 30h-byte table block:
//       +00h  ServiceHeader: signature[4], paramOffset (10h), 3 bytes 0,
//             infoRecordOffset u16, infoTableSegment u16, port u16, 2 bytes 0
//       +10h  ParamBlock: bufferAddress u32, flashAddress u32, length u32,
//             checksum u32, status u8 (writable RAM, declared in writableAreas())
//     markers (after the table blocks, from E100h on, 16-byte aligned, in a
//     free 20h-byte slot):  "_TG_" + 8-byte ROM identifier (when the board has
//     one), then at +10h "$FPV" + write-protect flag (when the board has the marker)
//
//   Info table segment board.infoSegment (physical infoSegment x 16)
//     +0010h  FlashInfo:   deviceOffset u16 (0030h), 2 bytes 0, partialTrim u32,
//                          partialCheck u32
//     +0030h  FlashDevice: maker id u16, device id u16, 2 bytes 0, sizeKiB u16,
//                          erase granularity in KiB u16, blockTableOffset u16 (0100h),
//                          partialTableOffset u16
//     +0100h  BlockTable:  blockCount u16, bootBlockCount u16, {address u32, size u32}...
//     next 16-byte boundary: PartialBlockTable: count u16, {address u32, size u32}...
//
// With several signatures, every header gets its own ParamBlock, but the
// service carries out commands only through the one a correct utility settles
// on: the header of the last signature present in the order $ASA, $AAP, $AAF,
// $FSC, $ASF, at its lowest offset. The other ParamBlocks are never answered:
// their status stays FFh, so a utility that picks a wrong header fails. A
// header that, with its ParamBlock, does not lie inside the 0FFFFh bytes of
// the segment that a utility maps is no service: nothing is answered then.
#ifndef KOVDOS_VPC_FIRMWARE_H
#define KOVDOS_VPC_FIRMWARE_H

#include <cstdint>
#include <string>
#include <vector>

#include "vpc/faults.h"
#include "vpc/flash_chip.h"
#include "vpc/ram_map.h"
#include "vpc/regs.h"

namespace vpc {

class Pc;

// Command bytes.
enum : uint8_t {
    kCmdOpen = 0x20,
    kCmdRead = 0x21,
    kCmdErase = 0x22,
    kCmdWrite = 0x23,
    kCmdClose = 0x24,
    kCmdReset = 0x25,
};

// Values the service leaves in ParamBlock.status.
constexpr uint8_t kStatusOk = 0x00;
constexpr uint8_t kStatusOpenRefused = 0x01;  // open: the service will not open
constexpr uint8_t kStatusBusy = 0x02;  // open: answered, but busy (the service is open)
constexpr uint8_t kStatusNotOpen = 0x03;  // a command before the open or after the close
constexpr uint8_t kStatusBadRange = 0x04;  // address range outside the part, or length 0
constexpr uint8_t kStatusBadAlignment = 0x05;  // erase not aligned to the erase granularity
constexpr uint8_t kStatusBadLength = 0x06;  // read or write with a length other than 1024
constexpr uint8_t kStatusBadChecksum = 0x07;  // write whose checksum does not match the data
constexpr uint8_t kStatusBadBuffer = 0x08;  // bufferAddress not a usable conventional address
constexpr uint8_t kStatusWriteProtected = 0x09;  // the chip's write-protect line is asserted
constexpr uint8_t kStatusNotErased = 0x0A;  // write over bytes that are not erased; nothing written
constexpr uint8_t kStatusDeviceError = 0x0B;  // the chip failed the operation
constexpr uint8_t kStatusBadCommand = 0x0C;  // unknown command byte

// ParamBlock field offsets.
enum : uint32_t {
    kParamBufferAddress = 0,
    kParamFlashAddress = 4,
    kParamLength = 8,
    kParamChecksum = 12,
    kParamStatus = 16,
};

constexpr uint32_t kBiosSegmentBase = 0xF0000;
constexpr uint32_t kTablesEnd = 0xFE00;  // the marker slot stays below this offset
constexpr uint32_t kChunkSize = 1024;
constexpr uint32_t kMappedLength = 0xFFFF;    // what a utility maps of a table segment
constexpr uint32_t kLastSignatureOffset = 0xFFFA;
constexpr uint32_t kHeaderSize = 14;          // signature to port
constexpr uint32_t kParamBlockSize = 17;      // bufferAddress to status

// Whether a header at `offset` of the BIOS segment, with its ParamBlock
// `paramOffset` bytes further on, lies inside the mapped bytes.
bool HeaderInsideMapping(uint32_t offset, uint32_t paramOffset);

// ~(sum of the little-endian u32 words) of 1024 bytes, as the service computes it.
uint32_t ChunkChecksum(const uint8_t* data);

class Firmware {
public:
    Firmware(Pc& pc, FlashChip& chip);

    // Writes the shadow and the tables into pc.memory() (layout above).
    void install();
    // Settles anew on the header to serve, from the BIOS segment as it is in
    // memory now (raw tables that a test or fuzz target wrote there): by the
    // rule above, among signatures at offsets 0 to FFFAh; the ParamBlock is
    // where that header's paramOffset puts it. No header: nothing is served.
    void settleOnHeader();

    bool ownsPort(uint16_t port) const;
    // One command byte; r.esi holds SI (the reset key for 25h).
    void portOut(uint16_t port, uint8_t value, const Regs& r);
    // The status of the last command.
    uint8_t portIn(uint16_t port);

    FaultPlan& faults() { return faults_; }
    bool isOpen() const { return open_; }
    uint16_t resetKey() const { return resetKey_; }
    uint32_t commandCount() const { return commands_; }

    // Reads compared with `reference` (the part's size: a ROM image): how many
    // reads the service answered with data that differs from it somewhere,
    // as the program received the data (after any read_bit_flip).
    void watchReads(const std::vector<uint8_t>& reference) { readReference_ = reference; }
    uint32_t readsDiffering() const { return readsDiffering_; }

    // Physical addresses, valid after install().
    uint32_t headerAddress() const { return headerAddress_; }       // the served header
    uint32_t paramBlockAddress() const { return headerAddress_ + paramOffset_; }
    uint32_t infoTableAddress() const { return infoTableAddress_; }
    uint32_t markerAddress() const { return markerAddress_; }       // "_TG_" slot
    // Memory of the BIOS segment that the program writes: every header's
    // ParamBlock (the shadow around them is not RAM).
    const std::vector<RamMap::Area>& writableAreas() const { return writable_; }

    static constexpr uint32_t kParamOffset = 0x10;
    static constexpr uint32_t kTableBlockSize = 0x30;

private:
    void flipExtendedMemory(const FaultSpec& f);
    uint8_t doOpen();
    uint8_t doClose();
    uint8_t doRead(uint32_t address, uint32_t length, uint32_t buffer, uint32_t& checksum,
                   std::string& note);
    uint8_t doErase(uint32_t address, uint32_t length, const TornCut& torn, std::string& note);
    uint8_t doWrite(uint32_t address, uint32_t length, uint32_t buffer, uint32_t checksum,
                    const TornCut& torn, std::string& note);
    bool protectLine(bool& reported);
    static bool BufferUsable(uint32_t physical);

    Pc& pc_;
    FlashChip& chip_;
    FaultPlan faults_;
    bool open_ = false;
    uint8_t lastStatus_ = 0;
    uint32_t commands_ = 0;
    uint16_t resetKey_ = 0;
    uint32_t headerAddress_ = 0;
    uint32_t paramOffset_ = kParamOffset;
    uint32_t infoTableAddress_ = 0;
    uint32_t markerAddress_ = 0;
    std::vector<RamMap::Area> writable_;
    std::vector<uint8_t> readReference_;
    uint32_t readsDiffering_ = 0;
};

}  // namespace vpc

#endif
