#include "vpc/board.h"

#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>

#include <toml++/toml.h>

#include "vpc/flash_chip.h"
#include "vpc/rom_builder.h"

namespace vpc {

uint32_t FlashBase(const BoardProfile& board) {
    uint32_t size = board.flashSizeKiB * 1024u;
    return size <= 0x100000u ? 0x100000u - size : 0;
}

BoardProfile DemoBoard() {
    BoardProfile b;
    b.name = "demo";
    b.flashSizeKiB = 512;
    for (uint32_t a = 0x80000; a < 0x100000; a += 0x10000) b.blocks.push_back({a, 0x10000});
    b.bootBlockCount = 1;
    b.signatures = {SignatureSpec{"$ASF", 0xE000}};
    b.port = 0xB2;
    b.xms = true;
    b.extendedKiB = 16384;
    b.resetKey = static_cast<uint16_t>(KOVDOS_RESET_KEY);
    return b;
}

std::vector<E820Entry> EffectiveE820(const BoardProfile& board) {
    if (!board.e820.empty()) return board.e820;
    std::vector<E820Entry> map;
    map.push_back({0x00000000, 0x0009FC00, 1});  // conventional memory
    map.push_back({0x0009FC00, 0x00000400, 2});  // extended BIOS data area
    map.push_back({0x000E0000, 0x00020000, 2});  // BIOS segments
    if (board.extendedKiB) map.push_back({0x00100000, uint64_t(board.extendedKiB) * 1024u, 1});
    uint64_t flash = uint64_t(board.flashSizeKiB) * 1024u;
    map.push_back({0x100000000ull - flash, flash, 2});  // the flash part below 4 GiB
    return map;
}

namespace {

[[noreturn]] void refuse(const std::string& source, const std::string& key, const std::string& why) {
    throw std::runtime_error(source + ": " + key + ": " + why);
}

template <typename T>
T integer(const toml::node& n, const std::string& source, const std::string& key) {
    auto v = n.as_integer();
    if (!v) refuse(source, key, "expected an integer");
    int64_t x = v->get();
    if (x < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (x > 0 && static_cast<uint64_t>(x) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
        refuse(source, key, "value " + std::to_string(x) + " out of range");
    return static_cast<T>(x);
}

bool boolean(const toml::node& n, const std::string& source, const std::string& key) {
    auto v = n.as_boolean();
    if (!v) refuse(source, key, "expected true or false");
    return v->get();
}

std::string string(const toml::node& n, const std::string& source, const std::string& key) {
    auto v = n.as_string();
    if (!v) refuse(source, key, "expected a string");
    return v->get();
}

const toml::array& array(const toml::node& n, const std::string& source, const std::string& key) {
    auto v = n.as_array();
    if (!v) refuse(source, key, "expected an array");
    return *v;
}

const toml::table& table(const toml::node& n, const std::string& source, const std::string& key) {
    auto v = n.as_table();
    if (!v) refuse(source, key, "expected a table");
    return *v;
}

using FieldSetter = std::function<void(const toml::node&, const std::string& key)>;

// Applies every key of `t` through `fields`; an unknown key is refused.
void apply(const toml::table& t, const std::map<std::string, FieldSetter>& fields, const std::string& source,
           const std::string& prefix) {
    for (const auto& [k, node] : t) {
        std::string key = prefix + std::string(k.str());
        auto it = fields.find(std::string(k.str()));
        if (it == fields.end()) refuse(source, key, "unknown key");
        it->second(node, key);
    }
}

template <typename T>
void requireKeys(const toml::table& t, const std::string& source, const std::string& key,
                 std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (!t.contains(n)) refuse(source, key, std::string("missing \"") + n + "\"");
}

const std::vector<std::string> kE820Modes = {"normal", "carry_end", "fail", "none", "bad_signature", "short_record",
                                             "cycle"};
const std::vector<std::string> kSignatures = {"$ASA", "$AAP", "$AAF", "$FSC", "$ASF"};
// The fault kinds some device of the virtual PC acts on (vpc/faults.h): any
// other name would be a fault that never fires, a rehearsal without its fault.
const std::vector<std::string> kFaultKinds = {
    "erase_fail",    "write_fail",  "read_fail",      "read_bad_checksum", "read_bit_flip", "write_ignored",
    "write_partial", "stuck_bits",  "write_protect",  "no_erase_check",    "open_status",   "close_fail",
    "power_loss",    "ext_mem_flip",  "dos_alloc_fail", "dos_free_fail", "xms_lock_fail", "xms_move_fail", "disk_full",
    "ctrl_break",    "disk_error"};

}  // namespace

BoardProfile ParseBoardProfile(const std::string& tomlText, const std::string& source) {
    toml::table root;
    try {
        root = toml::parse(tomlText, source);
    } catch (const toml::parse_error& e) {
        std::ostringstream msg;
        msg << source << ":" << e.source().begin.line << ":" << e.source().begin.column << ": "
            << e.description();
        throw std::runtime_error(msg.str());
    }

    BoardProfile b = DemoBoard();
    bool blocksGiven = false;
    bool bootBlocksGiven = false;
    bool a20AtStartGiven = false;
    const std::string& src = source;

    auto u32 = [&](uint32_t& f) { return [&f, &src](const toml::node& n, const std::string& k) { f = integer<uint32_t>(n, src, k); }; };
    auto u16 = [&](uint16_t& f) { return [&f, &src](const toml::node& n, const std::string& k) { f = integer<uint16_t>(n, src, k); }; };
    auto u8 = [&](uint8_t& f) { return [&f, &src](const toml::node& n, const std::string& k) { f = integer<uint8_t>(n, src, k); }; };
    auto u64 = [&](uint64_t& f) { return [&f, &src](const toml::node& n, const std::string& k) { f = integer<uint64_t>(n, src, k); }; };
    auto flag = [&](bool& f) { return [&f, &src](const toml::node& n, const std::string& k) { f = boolean(n, src, k); }; };
    auto str = [&](std::string& f) { return [&f, &src](const toml::node& n, const std::string& k) { f = string(n, src, k); }; };
    auto choice = [&](std::string& f, std::vector<std::string> known) {
        return [&f, &src, known](const toml::node& n, const std::string& k) {
            f = string(n, src, k);
            for (const auto& m : known)
                if (m == f) return;
            refuse(src, k, "unknown value \"" + f + "\"");
        };
    };

    std::map<std::string, FieldSetter> fields = {
        {"name", str(b.name)},
        {"flashSizeKiB", u32(b.flashSizeKiB)},
        {"blocks",
         [&](const toml::node& n, const std::string& k) {
             blocksGiven = true;
             b.blocks.clear();
             const auto& a = array(n, src, k);
             for (size_t i = 0; i < a.size(); ++i) {
                 std::string ek = k + "[" + std::to_string(i) + "]";
                 const auto& t = table(a[i], src, ek);
                 BlockSpec s;
                 apply(t, {{"address", u32(s.address)}, {"size", u32(s.size)}}, src, ek + ".");
                 requireKeys<void>(t, src, ek, {"address", "size"});
                 b.blocks.push_back(s);
             }
         }},
        {"bootBlockCount",
         [&](const toml::node& n, const std::string& k) {
             bootBlocksGiven = true;
             b.bootBlockCount = integer<uint16_t>(n, src, k);
         }},
        {"partialBlocks",
         [&](const toml::node& n, const std::string& k) {
             b.partialBlocks.clear();
             const auto& a = array(n, src, k);
             for (size_t i = 0; i < a.size(); ++i)
                 b.partialBlocks.push_back(integer<uint32_t>(a[i], src, k + "[" + std::to_string(i) + "]"));
         }},
        {"partialTrim", u32(b.partialTrim)},
        {"partialCheck", u32(b.partialCheck)},
        {"eraseGranularity", u32(b.eraseGranularity)},
        {"signatures",
         [&](const toml::node& n, const std::string& k) {
             b.signatures.clear();
             const auto& a = array(n, src, k);
             for (size_t i = 0; i < a.size(); ++i) {
                 std::string ek = k + "[" + std::to_string(i) + "]";
                 const auto& t = table(a[i], src, ek);
                 SignatureSpec s;
                 apply(t, {{"signature", str(s.signature)}, {"offset", u16(s.offset)}}, src, ek + ".");
                 bool known = false;
                 for (const auto& sig : kSignatures) known = known || sig == s.signature;
                 if (!known) refuse(src, ek + ".signature", "unknown signature \"" + s.signature + "\"");
                 b.signatures.push_back(s);
             }
         }},
        {"port", u16(b.port)},
        {"infoSegment", u16(b.infoSegment)},
        {"romId",
         [&](const toml::node& n, const std::string& k) {
             b.romId = string(n, src, k);
             if (!b.romId.empty() && b.romId.size() != 8) refuse(src, k, "must be 8 characters or empty");
         }},
        {"writeProtect", flag(b.writeProtect)},
        {"fpvMarker", flag(b.fpvMarker)},
        {"resetKey", u16(b.resetKey)},
        {"flashFile", str(b.flashFile)},
        {"flashBuild", str(b.flashBuild)},
        {"sectorEraseUs", u32(b.sectorEraseUs)},
        {"blockEraseUs", u32(b.blockEraseUs)},
        {"pageProgramUs", u32(b.pageProgramUs)},
        {"extendedKiB", u32(b.extendedKiB)},
        {"e820",
         [&](const toml::node& n, const std::string& k) {
             b.e820.clear();
             const auto& a = array(n, src, k);
             for (size_t i = 0; i < a.size(); ++i) {
                 std::string ek = k + "[" + std::to_string(i) + "]";
                 const auto& t = table(a[i], src, ek);
                 E820Entry e;
                 apply(t, {{"base", u64(e.base)}, {"length", u64(e.length)}, {"type", u32(e.type)}}, src, ek + ".");
                 requireKeys<void>(t, src, ek, {"base", "length"});
                 b.e820.push_back(e);
             }
         }},
        {"e820Mode",
         [&](const toml::node& n, const std::string& k) {
             b.e820Mode = string(n, src, k);
             bool known = false;
             for (const auto& m : kE820Modes) known = known || m == b.e820Mode;
             if (!known) refuse(src, k, "unknown mode \"" + b.e820Mode + "\"");
         }},
        {"e801", flag(b.e801)},
        {"e801KiB", [&](const toml::node& n, const std::string& k) { b.e801KiB = integer<uint16_t>(n, src, k); }},
        {"e801Blocks", [&](const toml::node& n, const std::string& k) { b.e801Blocks = integer<uint16_t>(n, src, k); }},
        {"int88", flag(b.int88)},
        {"int88KiB", [&](const toml::node& n, const std::string& k) { b.int88KiB = integer<uint16_t>(n, src, k); }},
        {"a20Bios", flag(b.a20Bios)},
        {"a20BiosGate", choice(b.a20BiosGate, {"both", "port92", "port92_if_changed"})},
        {"a20Gates", choice(b.a20Gates, {"last", "either"})},
        {"port92", flag(b.port92)},
        {"a20OffThrough", choice(b.a20OffThrough, {"both", "kbc", "port92"})},
        {"a20AtStart",
         [&](const toml::node& n, const std::string& k) {
             a20AtStartGiven = true;
             b.a20AtStart = boolean(n, src, k);
         }},
        {"dosHigh", flag(b.dosHigh)},
        {"dosBreak", flag(b.dosBreak)},
        {"kbcNeverReady", flag(b.kbcNeverReady)},
        {"clockRuns", flag(b.clockRuns)},
        {"clockCarry", flag(b.clockCarry)},
        {"xms", flag(b.xms)},
        {"xmsAnswers",
         [&](const toml::node& n, const std::string& k) {
             b.xmsAnswers.clear();
             const auto& a = array(n, src, k);
             for (size_t i = 0; i < a.size(); ++i) {
                 std::string ek = k + "[" + std::to_string(i) + "]";
                 const auto& t = table(a[i], src, ek);
                 XmsAnswer x;
                 apply(t, {{"function", u8(x.function)}, {"ax", u16(x.ax)}, {"bx", u16(x.bx)}, {"dx", u16(x.dx)}}, src,
                       ek + ".");
                 requireKeys<void>(t, src, ek, {"function"});
                 b.xmsAnswers.push_back(x);
             }
         }},
        {"ems", flag(b.ems)},
        {"dosMajor", u8(b.dosMajor)},
        {"dosMinor", u8(b.dosMinor)},
        {"protectedMode", flag(b.protectedMode)},
        {"firmwareFlags", u16(b.firmwareFlags)},
        {"firmwareFlagService", flag(b.firmwareFlagService)},
        {"ramChecks", flag(b.ramChecks)},
        {"faults",
         [&](const toml::node& n, const std::string& k) {
             b.faults.clear();
             const auto& a = array(n, src, k);
             for (size_t i = 0; i < a.size(); ++i) {
                 std::string ek = k + "[" + std::to_string(i) + "]";
                 const auto& t = table(a[i], src, ek);
                 FaultSpec f;
                 apply(t,
                       {{"kind", str(f.kind)},
                        {"address", [&](const toml::node& v, const std::string& kk) { f.address = integer<uint32_t>(v, src, kk); }},
                        {"count", [&](const toml::node& v, const std::string& kk) { f.count = integer<int32_t>(v, src, kk); }},
                        {"after", u32(f.after)},
                        {"value", u32(f.value)},
                        {"torn", str(f.torn)}},
                       src, ek + ".");
                 if (f.kind.empty()) refuse(src, ek + ".kind", "missing or empty");
                 // A torn cut the firmware does not know would be a plain cut,
                 // and on another kind it would be ignored: both refused.
                 TornMode mode;
                 if (t.contains("torn") && !TornModeFromName(f.torn, &mode))
                     refuse(src, ek + ".torn", "unknown value \"" + f.torn + "\" (known: prefix, random, weak)");
                 if (t.contains("torn") && f.kind != "power_loss")
                     refuse(src, ek + ".torn", "only a power_loss fault can be torn");
                 bool known = false;
                 for (const auto& kind : kFaultKinds) known = known || kind == f.kind;
                 if (!known) {
                     std::string list;
                     for (const auto& kind : kFaultKinds) list += (list.empty() ? "" : ", ") + kind;
                     refuse(src, ek + ".kind", "unknown kind \"" + f.kind + "\" (known: " + list + ")");
                 }
                 b.faults.push_back(f);
             }
         }},
        {"seed", u64(b.seed)},
    };
    apply(root, fields, src, "");

    // Consistency of what the firmware will publish.
    if (b.flashSizeKiB == 0 || (b.flashSizeKiB & 3)) refuse(src, "flashSizeKiB", "must be a non-zero multiple of 4");
    uint32_t size = b.flashSizeKiB * 1024u;
    uint32_t base = FlashBase(b);
    if (!blocksGiven) {
        // Uniform 64 KiB blocks in ascending order (one block for a smaller part).
        b.blocks.clear();
        uint32_t step = size < 0x10000u ? size : 0x10000u;
        for (uint32_t a = 0; a < size; a += step) b.blocks.push_back({base + a, step});
    }
    if (b.blocks.empty()) refuse(src, "blocks", "the part needs at least one block");
    uint64_t total = 0;
    for (size_t i = 0; i < b.blocks.size(); ++i) {
        const BlockSpec& s = b.blocks[i];
        std::string ek = "blocks[" + std::to_string(i) + "]";
        if (s.size == 0) refuse(src, ek + ".size", "must not be 0");
        if (s.address < base || uint64_t(s.address) + s.size > uint64_t(base) + size)
            refuse(src, ek, "lies outside the part");
        for (size_t j = 0; j < i; ++j) {
            const BlockSpec& o = b.blocks[j];
            if (s.address < o.address + o.size && o.address < s.address + s.size)
                refuse(src, ek, "overlaps blocks[" + std::to_string(j) + "]");
        }
        total += s.size;
    }
    if (total != size) refuse(src, "blocks", "do not cover the whole part");
    if (!bootBlocksGiven && b.bootBlockCount > b.blocks.size()) b.bootBlockCount = 1;
    if (b.bootBlockCount > b.blocks.size()) refuse(src, "bootBlockCount", "more boot blocks than blocks");
    for (size_t i = 0; i < b.partialBlocks.size(); ++i) {
        bool found = false;
        for (const auto& s : b.blocks) found = found || s.address == b.partialBlocks[i];
        if (!found) refuse(src, "partialBlocks[" + std::to_string(i) + "]", "is not the address of a block");
    }
    if (b.signatures.empty()) refuse(src, "signatures", "needs at least one signature");
    if (b.eraseGranularity == 0) refuse(src, "eraseGranularity", "must not be 0");
    // All memory must have 32-bit physical addresses.
    if (uint64_t(b.extendedKiB) * 1024u + 0x100000u > 0xFFFFFFFFu)
        refuse(src, "extendedKiB", "more than fits below 4 GiB");
    // DOS loads itself into the HMA only through an XMS driver (DOS 5 and
    // later), and keeps A20 on while it is there.
    if (b.dosHigh) {
        if (!b.xms) refuse(src, "dosHigh", "DOS loads high only with an XMS driver (xms = true)");
        if (b.dosMajor < 5) refuse(src, "dosHigh", "DOS loads high from version 5 on (dosMajor)");
        if (a20AtStartGiven && !b.a20AtStart) refuse(src, "a20AtStart", "must be true when DOS is loaded high");
        b.a20AtStart = true;
    }
    // One gate off while the other reads on holds the line off only where the
    // gate written last decides, and only on a board that has both.
    if (b.a20OffThrough != "both") {
        if (b.a20Gates != "last") refuse(src, "a20OffThrough", "needs a20Gates = \"last\" (with \"either\" the other gate holds A20 on)");
        if (!b.port92) refuse(src, "a20OffThrough", "needs port92 = true");
    }
    if (b.a20BiosGate != "both" && !b.port92) refuse(src, "a20BiosGate", "needs port92 = true");
    if (b.resetKey == 0) b.resetKey = static_cast<uint16_t>(KOVDOS_RESET_KEY);
    if (b.flashFile.empty()) {
        try {
            (void)RomPreset(b.flashBuild, b);
        } catch (const std::exception& e) {
            refuse(src, "flashBuild", e.what());
        }
    }
    return b;
}

std::string FirstDifference(const BoardProfile& a, const BoardProfile& b) {
#define VPC_SAME(field) \
    if (!(a.field == b.field)) return #field;
    VPC_SAME(name)
    VPC_SAME(flashSizeKiB)
    if (a.blocks.size() != b.blocks.size()) return "blocks";
    for (size_t i = 0; i < a.blocks.size(); ++i)
        if (a.blocks[i].address != b.blocks[i].address || a.blocks[i].size != b.blocks[i].size)
            return "blocks[" + std::to_string(i) + "]";
    VPC_SAME(bootBlockCount)
    VPC_SAME(partialBlocks)
    VPC_SAME(partialTrim)
    VPC_SAME(partialCheck)
    VPC_SAME(eraseGranularity)
    if (a.signatures.size() != b.signatures.size()) return "signatures";
    for (size_t i = 0; i < a.signatures.size(); ++i)
        if (a.signatures[i].signature != b.signatures[i].signature || a.signatures[i].offset != b.signatures[i].offset)
            return "signatures[" + std::to_string(i) + "]";
    VPC_SAME(port)
    VPC_SAME(infoSegment)
    VPC_SAME(romId)
    VPC_SAME(writeProtect)
    VPC_SAME(fpvMarker)
    VPC_SAME(resetKey)
    VPC_SAME(flashFile)
    VPC_SAME(flashBuild)
    VPC_SAME(sectorEraseUs)
    VPC_SAME(blockEraseUs)
    VPC_SAME(pageProgramUs)
    VPC_SAME(extendedKiB)
    if (a.e820.size() != b.e820.size()) return "e820";
    for (size_t i = 0; i < a.e820.size(); ++i)
        if (a.e820[i].base != b.e820[i].base || a.e820[i].length != b.e820[i].length || a.e820[i].type != b.e820[i].type)
            return "e820[" + std::to_string(i) + "]";
    VPC_SAME(e820Mode)
    VPC_SAME(e801)
    VPC_SAME(e801KiB)
    VPC_SAME(e801Blocks)
    VPC_SAME(int88)
    VPC_SAME(int88KiB)
    VPC_SAME(a20Bios)
    VPC_SAME(a20BiosGate)
    VPC_SAME(a20Gates)
    VPC_SAME(port92)
    VPC_SAME(a20AtStart)
    VPC_SAME(a20OffThrough)
    VPC_SAME(dosHigh)
    VPC_SAME(dosBreak)
    VPC_SAME(kbcNeverReady)
    VPC_SAME(clockRuns)
    VPC_SAME(clockCarry)
    VPC_SAME(xms)
    if (a.xmsAnswers.size() != b.xmsAnswers.size()) return "xmsAnswers";
    for (size_t i = 0; i < a.xmsAnswers.size(); ++i) {
        const XmsAnswer &x = a.xmsAnswers[i], &y = b.xmsAnswers[i];
        if (x.function != y.function || x.ax != y.ax || x.bx != y.bx || x.dx != y.dx)
            return "xmsAnswers[" + std::to_string(i) + "]";
    }
    VPC_SAME(ems)
    VPC_SAME(dosMajor)
    VPC_SAME(dosMinor)
    VPC_SAME(protectedMode)
    VPC_SAME(firmwareFlags)
    VPC_SAME(firmwareFlagService)
    VPC_SAME(ramChecks)
    if (a.faults.size() != b.faults.size()) return "faults";
    for (size_t i = 0; i < a.faults.size(); ++i) {
        const FaultSpec &x = a.faults[i], &y = b.faults[i];
        if (x.kind != y.kind || x.address != y.address || x.count != y.count || x.after != y.after || x.value != y.value ||
            x.torn != y.torn)
            return "faults[" + std::to_string(i) + "]";
    }
    VPC_SAME(seed)
#undef VPC_SAME
    return "";
}

BoardProfile LoadBoardProfile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    BoardProfile b = ParseBoardProfile(text.str(), path);
    // A flash file named in the profile is relative to the profile's folder.
    if (!b.flashFile.empty() && b.flashFile[0] != '/') {
        auto slash = path.find_last_of('/');
        if (slash != std::string::npos) b.flashFile = path.substr(0, slash + 1) + b.flashFile;
    }
    return b;
}

}  // namespace vpc
