#include "vpc/firmware.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "vpc/flash_chip.h"
#include "vpc/pc.h"
#include "vpc/rom_builder.h"

namespace vpc {

namespace {

const char* const kSignatureOrder[] = {"$ASA", "$AAP", "$AAF", "$FSC", "$ASF"};

constexpr uint32_t kFlashInfoOffset = 0x0010;
constexpr uint32_t kFlashDeviceOffset = 0x0030;
constexpr uint32_t kBlockTableOffset = 0x0100;
constexpr uint32_t kMarkerSlotSize = 0x20;
constexpr uint32_t kMarkerFirst = 0xE100;

int SignatureRank(const std::string& s) {
    for (int i = 0; i < 5; i++)
        if (s == kSignatureOrder[i]) return i;
    return -1;
}

const char* CommandName(uint8_t cmd) {
    switch (cmd) {
        case kCmdOpen: return "open";
        case kCmdRead: return "read";
        case kCmdErase: return "erase";
        case kCmdWrite: return "write";
        case kCmdClose: return "close";
        case kCmdReset: return "reset";
        default: return "unknown";
    }
}

// The four bytes of a tag; compared byte by byte, since a scan of a whole
// segment calls this for every position.
bool SameTag(const uint8_t* p, const char* tag) {
    return p[0] == uint8_t(tag[0]) && p[1] == uint8_t(tag[1]) && p[2] == uint8_t(tag[2]) && p[3] == uint8_t(tag[3]);
}

void Note(std::string& note, const std::string& what) {
    if (!note.empty()) note += ",";
    note += what;
}

}  // namespace

bool HeaderInsideMapping(uint32_t offset, uint32_t paramOffset) {
    return offset + kHeaderSize <= kMappedLength && offset + paramOffset + kParamBlockSize <= kMappedLength;
}

uint32_t ChunkChecksum(const uint8_t* data) {
    // Whole words where the host is little-endian, as the chunk's are.
    uint32_t words[kChunkSize / 4];
    std::memcpy(words, data, kChunkSize);
    uint32_t sum = 0;
    for (uint32_t w : words) {
        if constexpr (__BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__) w = __builtin_bswap32(w);
        sum += w;
    }
    return ~sum;
}

Firmware::Firmware(Pc& pc, FlashChip& chip) : pc_(pc), chip_(chip), faults_(pc.board().seed) {
    faults_.addAll(pc.board().faults);
    resetKey_ = pc.board().resetKey ? pc.board().resetKey : static_cast<uint16_t>(KOVDOS_RESET_KEY);
}

void Firmware::install() {
    const BoardProfile& board = pc_.board();
    Memory& m = pc_.memory();

    // Shadow of the flash's top 64 KiB (a part smaller than that ends at FFFFFh).
    const std::vector<uint8_t>& flash = chip_.contents();
    uint32_t shadow = std::min<uint32_t>(static_cast<uint32_t>(flash.size()), 0x10000);
    m.write(0x100000 - shadow, flash.data() + flash.size() - shadow, shadow);
    // Every place where a tag starts loses its first byte; that byte is in no
    // other tag's start, so the order of the defacing does not matter.
    const uint8_t* seg = static_cast<const Memory&>(m).data() + kBiosSegmentBase;
    const char* const stray[] = {"$ASA", "$AAP", "$AAF", "$FSC", "$ASF", "_TG_", "$FPV"};
    std::vector<uint32_t> starts;
    for (const int first : {'$', '_'})
        for (uint32_t i = 0; i + 4 <= 0x10000;) {
            const void* at = std::memchr(seg + i, first, 0x10000 - 3 - i);
            if (at == nullptr) break;
            i = uint32_t(static_cast<const uint8_t*>(at) - seg);
            for (const char* tag : stray)
                if (SameTag(seg + i, tag)) starts.push_back(i);
            i++;
        }
    for (uint32_t i : starts) m.write8(kBiosSegmentBase + i, 0);

    // Table blocks: header + ParamBlock at each signature's offset; colliding
    // offsets move up by one block.
    std::vector<uint32_t> used;
    int bestRank = -1;
    uint32_t bestOffset = 0;
    for (const SignatureSpec& s : board.signatures) {
        uint32_t off = s.offset;
        for (bool moved = true; moved;) {
            moved = false;
            for (uint32_t u : used)
                if (off < u + kTableBlockSize && u < off + kTableBlockSize) {
                    off = u + kTableBlockSize;
                    moved = true;
                }
        }
        used.push_back(off);
        uint8_t block[kTableBlockSize] = {};
        std::memcpy(block, s.signature.data(), std::min<size_t>(4, s.signature.size()));
        block[4] = static_cast<uint8_t>(kParamOffset);
        block[8] = uint8_t(kFlashInfoOffset);
        block[9] = uint8_t(kFlashInfoOffset >> 8);
        block[10] = uint8_t(board.infoSegment);
        block[11] = uint8_t(board.infoSegment >> 8);
        block[12] = uint8_t(board.port);
        block[13] = uint8_t(board.port >> 8);
        block[kParamOffset + kParamStatus] = 0xFF;  // never answered unless served
        uint32_t n = std::min<uint32_t>(kTableBlockSize, 0x10000 - std::min<uint32_t>(off, 0x10000));
        m.write(kBiosSegmentBase + off, block, n);
        if (n > kParamOffset)
            writable_.push_back({kBiosSegmentBase + off + kParamOffset,
                                 std::min<uint32_t>(kParamStatus + 1, n - kParamOffset)});
        int rank = SignatureRank(s.signature);
        if (rank > bestRank || (rank == bestRank && rank >= 0 && off < bestOffset)) {
            bestRank = rank;
            bestOffset = off;
        }
    }
    paramOffset_ = kParamOffset;
    headerAddress_ = bestRank >= 0 && HeaderInsideMapping(bestOffset, kParamOffset) ? kBiosSegmentBase + bestOffset : 0;
    if (headerAddress_) m.write8(paramBlockAddress() + kParamStatus, 0);

    // Markers in the first free slot from E100h on.
    uint32_t slot = kMarkerFirst;
    for (bool moved = true; moved;) {
        moved = false;
        for (uint32_t u : used)
            if (slot < u + kTableBlockSize && u < slot + kMarkerSlotSize) {
                slot = (u + kTableBlockSize + 15) & ~15u;
                moved = true;
            }
    }
    if (slot + kMarkerSlotSize > kTablesEnd) throw std::runtime_error("no room for the firmware markers");
    markerAddress_ = kBiosSegmentBase + slot;
    m.fill(markerAddress_, 0, kMarkerSlotSize);
    if (!board.romId.empty()) {
        char id[8] = {};
        std::memcpy(id, board.romId.data(), std::min<size_t>(8, board.romId.size()));
        m.write(markerAddress_, "_TG_", 4);
        m.write(markerAddress_ + 4, id, 8);
    }
    if (board.fpvMarker) {
        m.write(markerAddress_ + 0x10, "$FPV", 4);
        m.write8(markerAddress_ + 0x14, board.writeProtect ? 1 : 0);
    }

    // Info table segment.
    std::vector<BlockSpec> blocks = board.blocks.empty() ? DefaultBlocks(chip_.size()) : board.blocks;
    uint32_t partialOffset = (kBlockTableOffset + 4 + 8 * uint32_t(blocks.size()) + 15) & ~15u;
    if (partialOffset + 2 + 8 * board.partialBlocks.size() > 0xFFFF)
        throw std::runtime_error("block tables do not fit in the info table segment");
    infoTableAddress_ = uint32_t(board.infoSegment) << 4;
    uint32_t t = infoTableAddress_;
    m.write16(t + kFlashInfoOffset + 0, uint16_t(kFlashDeviceOffset));
    m.write16(t + kFlashInfoOffset + 2, 0);
    m.write32(t + kFlashInfoOffset + 4, board.partialTrim);
    m.write32(t + kFlashInfoOffset + 8, board.partialCheck);
    uint32_t d = t + kFlashDeviceOffset;
    m.write16(d + 0, 0x4B56);  // maker id
    m.write16(d + 2, 0x0001);  // device id
    m.write16(d + 4, 0);
    m.write16(d + 6, static_cast<uint16_t>(board.flashSizeKiB));
    m.write16(d + 8, static_cast<uint16_t>(chip_.eraseGranularity() / 1024));
    m.write16(d + 10, uint16_t(kBlockTableOffset));
    m.write16(d + 12, uint16_t(partialOffset));
    uint32_t b = t + kBlockTableOffset;
    m.write16(b, static_cast<uint16_t>(blocks.size()));
    m.write16(b + 2, board.bootBlockCount);
    for (size_t i = 0; i < blocks.size(); i++) {
        m.write32(b + 4 + 8 * uint32_t(i), blocks[i].address);
        m.write32(b + 8 + 8 * uint32_t(i), blocks[i].size);
    }
    uint32_t p = t + partialOffset;
    m.write16(p, static_cast<uint16_t>(board.partialBlocks.size()));
    for (size_t i = 0; i < board.partialBlocks.size(); i++) {
        uint32_t a = board.partialBlocks[i];
        int bi = chip_.blockIndexOf(a);
        m.write32(p + 2 + 8 * uint32_t(i), a);
        m.write32(p + 6 + 8 * uint32_t(i), bi >= 0 ? chip_.counters()[size_t(bi)].size : 0);
    }
}

void Firmware::settleOnHeader() {
    const uint8_t* seg = static_cast<const Memory&>(pc_.memory()).data() + kBiosSegmentBase;
    // The first offset of each signature, in one pass over the segment's '$'s.
    int64_t first[5] = {-1, -1, -1, -1, -1};
    for (uint32_t off = 0; off <= kLastSignatureOffset; off++) {
        const void* at = std::memchr(seg + off, '$', kLastSignatureOffset + 1 - off);
        if (at == nullptr) break;
        off = uint32_t(static_cast<const uint8_t*>(at) - seg);
        for (int i = 0; i < 5; i++)
            if (first[i] < 0 && SameTag(&seg[off], kSignatureOrder[i])) first[i] = off;
    }
    headerAddress_ = 0;
    paramOffset_ = kParamOffset;
    for (int i = 4; i >= 0; i--) {
        if (first[i] < 0) continue;
        uint32_t off = uint32_t(first[i]), param = seg[off + 4];
        if (HeaderInsideMapping(off, param)) {
            headerAddress_ = kBiosSegmentBase + off;
            paramOffset_ = param;
            // The firmware keeps the parameter block of the header it serves writable.
            writable_.push_back({paramBlockAddress(), kParamStatus + 1});
            pc_.refreshRamMap();
        }
        return;
    }
}

bool Firmware::ownsPort(uint16_t port) const { return port == pc_.board().port; }

uint8_t Firmware::portIn(uint16_t port) { return lastStatus_; }

bool Firmware::BufferUsable(uint32_t physical) {
    // Conventional memory above the interrupt vectors and the BIOS data area.
    return physical >= 0x500 && uint64_t(physical) + kChunkSize <= 0xA0000;
}

// Asserts the chip's write-protect line as the board and the faults say.
// Returns whether it is asserted; `reported` tells whether the firmware
// notices (and so answers with a status).
bool Firmware::protectLine(bool& reported) {
    const FaultSpec* f = faults_.active("write_protect");
    bool on = pc_.board().writeProtect || f != nullptr;
    chip_.setWriteProtect(on);
    reported = !(f && f->value != 0 && !pc_.board().writeProtect);
    return on;
}

void Firmware::portOut(uint16_t port, uint8_t value, const Regs& r) {
    if (!ownsPort(port)) return;
    commands_++;
    Memory& m = pc_.memory();
    if (const FaultSpec* f = faults_.fire("ext_mem_flip", false, 0, 0)) flipExtendedMemory(*f);
    const bool logged = pc_.log().keeps("flash_cmd");
    Event e;
    e.kind = "flash_cmd";
    if (logged) e.values.push_back({"cmd", value});
    std::string note;
    const FaultSpec* cut = nullptr;  // power_loss: the power goes after (or, torn, inside) this command

    if (value == kCmdReset) {
        bool accepted = r.si() == resetKey_;
        e.values.push_back({"si", r.si()});
        e.values.push_back({"accepted", accepted ? 1u : 0u});
        e.text = accepted ? "reset" : "reset,wrong key";
        pc_.log().add(std::move(e));
        if (accepted) {
            pc_.setStop(Stop{Stop::Reset, 0, "firmware reset"});
            return;
        }
        cut = faults_.fire("power_loss", false, 0, 0);
    } else if (!headerAddress_) {
        e.text = std::string(CommandName(value)) + ",no service";
        pc_.log().add(std::move(e));
        cut = faults_.fire("power_loss", false, 0, 0);
    } else {
        uint32_t pb = paramBlockAddress();
        uint32_t buffer = m.read32(pb + kParamBufferAddress);
        uint32_t address = m.read32(pb + kParamFlashAddress);
        uint32_t length = m.read32(pb + kParamLength);
        uint32_t checksum = m.read32(pb + kParamChecksum);
        const bool hasRange = value == kCmdRead || value == kCmdErase || value == kCmdWrite;
        cut = faults_.fire("power_loss", hasRange, address, length);
        // A cut inside an erase or a write carries it out in part; the seed
        // differs from command to command.
        TornCut torn;
        if (cut && (value == kCmdErase || value == kCmdWrite) && TornModeFromName(cut->torn, &torn.mode))
            torn.seed = pc_.board().seed * 0x9E3779B97F4A7C15ull + commands_;
        uint8_t status;
        switch (value) {
            case kCmdOpen: status = doOpen(); break;
            case kCmdClose: status = doClose(); break;
            case kCmdRead:
                status = doRead(address, length, buffer, checksum, note);
                if (status == kStatusOk) m.write32(pb + kParamChecksum, checksum);
                break;
            case kCmdErase:
                status = doErase(address, length, torn, note);
                break;
            case kCmdWrite:
                status = doWrite(address, length, buffer, checksum, torn, note);
                break;
            default: status = kStatusBadCommand; break;
        }
        m.write8(pb + kParamStatus, status);
        lastStatus_ = status;
        if (logged) {
            if (hasRange) {
                e.values.push_back({"address", address});
                e.values.push_back({"length", length});
            }
            e.values.push_back({"status", status});
            if (value == kCmdRead || value == kCmdWrite)
                e.values.push_back({"checksum", value == kCmdRead ? m.read32(pb + kParamChecksum) : checksum});
            e.text = CommandName(value);
            if (!note.empty()) e.text += "," + note;
            pc_.log().add(std::move(e));
        }
    }

    if (cut) {
        const bool inside = !cut->torn.empty() && (value == kCmdErase || value == kCmdWrite) && headerAddress_;
        Event p;
        p.kind = "flash_cmd_power_loss";
        p.values.push_back({"command", commands_});
        if (inside) p.text = "torn," + cut->torn;
        pc_.log().add(std::move(p));
        pc_.setStop(Stop{Stop::PowerLoss, 0,
                         std::string(inside ? "power lost inside" : "power lost after") + " firmware command " +
                             std::to_string(commands_)});
    }
}

// The program's extended-memory block loses a bit: on the XMS path the
// driver's first block, on the flat path the program's first block, which
// begins at 1 MiB. `address` is the offset into the block, `value` the bits.
void Firmware::flipExtendedMemory(const FaultSpec& f) {
    uint32_t base = 0x100000;
    if (pc_.board().xms && !pc_.xms().blocks().empty()) base = pc_.xms().blocks().begin()->second.address;
    const uint32_t at = base + static_cast<uint32_t>(f.address.value_or(0));
    const uint8_t bits = static_cast<uint8_t>(f.value ? f.value : 0x01);
    Memory& m = pc_.memory();
    m.write8(at, static_cast<uint8_t>(m.read8(at) ^ bits));
    Event e;
    e.kind = "ext_mem_flip";
    e.values = {{"address", at}, {"bits", bits}, {"command", commands_}};
    pc_.log().add(std::move(e));
}

uint8_t Firmware::doOpen() {
    if (const FaultSpec* f = faults_.fire("open_status", false, 0, 0)) {
        uint8_t status = f->value ? static_cast<uint8_t>(f->value) : kStatusOpenRefused;
        open_ = status != kStatusOpenRefused;
        return status;
    }
    open_ = true;
    return kStatusOk;
}

uint8_t Firmware::doClose() {
    if (!open_) return kStatusNotOpen;
    if (const FaultSpec* f = faults_.fire("close_fail", false, 0, 0))
        return f->value ? static_cast<uint8_t>(f->value) : kStatusDeviceError;
    open_ = false;
    return kStatusOk;
}

uint8_t Firmware::doRead(uint32_t address, uint32_t length, uint32_t buffer, uint32_t& checksum,
                         std::string& note) {
    if (!open_) return kStatusNotOpen;
    if (length != kChunkSize) return kStatusBadLength;
    if (!chip_.contains(address, length)) return kStatusBadRange;
    if (!BufferUsable(buffer)) return kStatusBadBuffer;
    if (const FaultSpec* f = faults_.fire("read_fail", true, address, length)) {
        Note(note, "read_fail");
        return f->value ? static_cast<uint8_t>(f->value) : kStatusDeviceError;
    }
    uint8_t data[kChunkSize];
    chip_.read(address, data, kChunkSize);
    if (const FaultSpec* f = faults_.fire("read_bit_flip", true, address, length)) {
        Note(note, "read_bit_flip");
        uint32_t flips = std::min<uint32_t>(f->value ? f->value : 1, kChunkSize * 8);
        std::vector<bool> done(kChunkSize * 8);
        for (uint32_t i = 0; i < flips;) {
            uint64_t bit = faults_.rng()() % (kChunkSize * 8);
            if (done[bit]) continue;  // distinct positions, so no flip undoes another
            done[bit] = true;
            data[bit / 8] ^= uint8_t(1u << (bit % 8));
            i++;
        }
    }
    if (readReference_.size() == chip_.size()) {
        const uint8_t* want = readReference_.data() + (address - chip_.base());
        if (std::memcmp(data, want, kChunkSize) != 0) readsDiffering_++;
    }
    checksum = ChunkChecksum(data);
    if (const FaultSpec* f = faults_.fire("read_bad_checksum", true, address, length)) {
        Note(note, "read_bad_checksum");
        checksum += f->value ? f->value : 1;
    }
    pc_.memory().write(buffer, data, kChunkSize);
    return kStatusOk;
}

uint8_t Firmware::doErase(uint32_t address, uint32_t length, const TornCut& torn, std::string& note) {
    if (!open_) return kStatusNotOpen;
    if (length == 0 || !chip_.contains(address, length)) return kStatusBadRange;
    uint32_t g = chip_.eraseGranularity();
    if ((address - chip_.base()) % g != 0 || length % g != 0) return kStatusBadAlignment;
    bool reported;
    if (protectLine(reported)) {
        Note(note, "write_protect");
        return reported ? kStatusWriteProtected : kStatusOk;
    }
    if (const FaultSpec* f = faults_.fire("erase_fail", true, address, length)) {
        Note(note, "erase_fail");
        return f->value ? static_cast<uint8_t>(f->value) : kStatusDeviceError;
    }
    if (torn.mode != TornMode::None) Note(note, std::string("torn ") + TornModeName(torn.mode));
    return chip_.erase(address, length, torn) == FlashChip::Result::Ok ? kStatusOk : kStatusDeviceError;
}

uint8_t Firmware::doWrite(uint32_t address, uint32_t length, uint32_t buffer, uint32_t checksum,
                          const TornCut& torn, std::string& note) {
    if (!open_) return kStatusNotOpen;
    if (length != kChunkSize) return kStatusBadLength;
    if (!chip_.contains(address, length)) return kStatusBadRange;
    if (!BufferUsable(buffer)) return kStatusBadBuffer;
    uint8_t data[kChunkSize];
    pc_.memory().read(buffer, data, kChunkSize);
    if (ChunkChecksum(data) != checksum) return kStatusBadChecksum;
    bool reported;
    if (protectLine(reported)) {
        Note(note, "write_protect");
        return reported ? kStatusWriteProtected : kStatusOk;
    }
    if (const FaultSpec* f = faults_.fire("write_fail", true, address, length)) {
        Note(note, "write_fail");
        return f->value ? static_cast<uint8_t>(f->value) : kStatusDeviceError;
    }
    if (faults_.fire("write_ignored", true, address, length)) {
        Note(note, "write_ignored");
        return kStatusOk;
    }
    const uint8_t* old = chip_.contents().data() + (address - chip_.base());
    if (!faults_.active("no_erase_check")) {
        for (uint32_t i = 0; i < kChunkSize; i++)
            if (data[i] & ~old[i]) return kStatusNotErased;
    }
    uint32_t n = kChunkSize;
    if (const FaultSpec* f = faults_.fire("write_partial", true, address, length)) {
        Note(note, "write_partial");
        n = std::min<uint32_t>(f->value ? f->value : 512, kChunkSize);
    }
    uint8_t keep[kChunkSize] = {};
    bool stuck = false;
    if (const FaultSpec* f = faults_.fire("stuck_bits", true, address, length)) {
        Note(note, "stuck_bits");
        uint32_t at = f->address ? *f->address - address : uint32_t(faults_.rng()() % kChunkSize);
        keep[at] = static_cast<uint8_t>(f->value ? f->value : 0x01);
        stuck = true;
    }
    if (torn.mode != TornMode::None) Note(note, std::string("torn ") + TornModeName(torn.mode));
    return chip_.program(address, data, n, stuck ? keep : nullptr, torn) == FlashChip::Result::Ok
               ? kStatusOk
               : kStatusDeviceError;
}

}  // namespace vpc
