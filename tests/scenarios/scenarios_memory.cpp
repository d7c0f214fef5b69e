// Scenarios of the extended-memory paths on both engines: the XMS driver, the
// flat path with the memory size from E820h (whole, with a reserved hole, too
// small for the image), from E801h when E820h ends with carry or fails, from
// AH=88h when E801h fails too, by probing when that fails as well or when
// E801h adds up to 64 MiB (with and without memory there); A20 through the
// keyboard controller when the BIOS refuses, through port 92h when the BIOS
// says done and memory disagrees, A20 left as the program found it on both
// paths and from each start state of the gates, and no A20 calls at all
// under DOS 8.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/scenarios/scenario.h"

namespace kovsim_test {
namespace {

const std::string kQuietUpdate =
    " WARING!! Do not turn off power during flash BIOS\n Search necessary information\n"
    "\n Advance Check.........\n\n Please restart your computer ";

constexpr uint64_t kInt15 = 0x15;
constexpr uint64_t kE820 = 0xE820;

// INT 15h calls with this AX (the whole EAX for E820h, whose upper half counts).
LogCheck Int15(uint64_t eax, int count = -1) {
    return {.kind = "int", .count = count, .values = {{"vector", kInt15}, {"eax", eax}}};
}

LogCheck PortOut(uint64_t port, uint64_t value, int count = -1) {
    return {.kind = "port_out", .count = count, .values = {{"port", port}, {"value", value}}};
}

// Writes of port 92h that leave its A20 bit so.
LogCheck Port92(uint64_t a20, int count = -1) {
    return {.kind = "port92", .count = count, .values = {{"a20", a20}}};
}

// XMS driver calls with this function in AH.
LogCheck Xms(uint64_t ah, int count = -1) {
    return {.kind = "far_call", .text = "xms", .count = count, .values = {{"eax", ah << 8}}};
}

Scenario Update(std::string name, std::string board, std::vector<LogCheck> log,
                std::vector<LogCheck> inOrder = {}) {
    return {.name = std::move(name),
            .boardToml = std::move(board),
            .files = {{.name = "NEW.ROM", .romPreset = "demo-new"}},
            .args = {"/q", "/iNEW.ROM"},
            .console = kQuietUpdate,
            .exitCode = 0x00,
            .flash = FlashAfter::Image,
            .flashImage = "NEW.ROM",
            .log = std::move(log),
            .logInOrder = std::move(inOrder)};
}

const char* const kNoXms = "name = \"no-xms\"\nxms = false\n";
// INT 15h AX=2400h/2401h as SeaBIOS does them, on gates that drive one line.
const char* const kPort92Bios = "a20BiosGate = \"port92_if_changed\"\n";

// Usable memory below the reserved hole is too small for the 512 KiB image;
// the image has to go above it.
const char* const kSmallBelowHole =
    "name = \"small-below-hole\"\n"
    "xms = false\n"
    "extendedKiB = 31744\n"
    "e820 = [\n"
    "  { base = 0x00000000, length = 0x0009FC00, type = 1 },\n"
    "  { base = 0x00100000, length = 0x00040000, type = 1 },\n"
    "  { base = 0x00140000, length = 0x00EC0000, type = 2 },\n"
    "  { base = 0x01000000, length = 0x01000000, type = 1 },\n"
    "]\n";

// The only usable memory above 1 MiB is 256 KiB.
const char* const kTooSmall =
    "name = \"too-small\"\n"
    "xms = false\n"
    "e820 = [\n"
    "  { base = 0x00000000, length = 0x0009FC00, type = 1 },\n"
    "  { base = 0x00100000, length = 0x00040000, type = 1 },\n"
    "  { base = 0x00140000, length = 0x00EC0000, type = 2 },\n"
    "]\n";

const char* const kAbove4GiB =
    "name = \"above-4gib\"\n"
    "xms = false\n"
    "e820 = [\n"
    "  { base = 0x00000000, length = 0x0009FC00, type = 1 },\n"
    "  { base = 0x00100000, length = 0x01000000, type = 1 },\n"
    "  { base = 0xFFF80000, length = 0x00080000, type = 2 },\n"
    "  { base = 0x100000000, length = 0x100000000, type = 1 },\n"
    "]\n";

std::string NoXms(const std::string& more) { return std::string(kNoXms) + more; }

// The BIOS answers of an input that fuzz_ext_mem found: an expanded-memory
// manager, E820h failing, no AH=88h, and E801h reporting 41 KiB below 16 MiB
// and 64 MiB above it, which add up to a top of exactly 64 MiB, a value that
// the probe must confirm. Memory on the board as E801h says below 16 MiB,
// a hole up to 16 MiB, and then `above`.
std::string E801Of64MiB(const char* name, const char* above) {
    return std::string("name = \"") + name +
           "\"\n"
           "xms = false\nems = true\ne820Mode = \"fail\"\nint88 = false\n"
           "e801KiB = 0x0029\ne801Blocks = 0x0400\n"
           "e820 = [\n"
           "  { base = 0x00000000, length = 0x0009FC00, type = 1 },\n"
           "  { base = 0x00100000, length = 0x0000A400, type = 1 },\n" +
           above + "]\n";
}

std::vector<Scenario> Rows() {
    std::vector<Scenario> rows = {
        // The XMS path asks the BIOS nothing about memory. Two blocks, locked
        // and freed: the image, and the copy of the flash for its main-BIOS check.
        Update("xms_driver_holds_the_image", "",
               {Xms(0x08, 1), Xms(0x09, 2), Xms(0x0C, 2), Xms(0x0B), Xms(0x0D, 2), Xms(0x0A, 2),
                Int15(kE820, 0), Int15(0xE801, 0), Int15(0x8800, 0)}),
        // A complete E820h map: no fallback is asked; the BIOS's A20 calls
        // succeed, so the keyboard controller is left alone.
        Update("no_xms_derived_e820_map", kNoXms,
               {Int15(kE820), Int15(0xE801, 0), Int15(0x8800, 0), PortOut(0x64, 0xD1, 0)}),
        Update("no_xms_image_above_a_reserved_hole", kSmallBelowHole, {Int15(kE820), Int15(0xE801, 0)}),
        Update("e820_ending_with_carry_falls_back_to_e801", NoXms("e820Mode = \"carry_end\"\n"),
               {Int15(0xE801, 1), Int15(0x8800, 0)}),
        Update("e801_failing_falls_back_to_int88", NoXms("e820Mode = \"fail\"\ne801 = false\n"),
               {Int15(0xE801, 1), Int15(0x8800, 1)}),
        // Usable memory at 4 GiB and above cannot be reached: it neither ends
        // the managed range early nor wraps it.
        Update("no_xms_usable_memory_above_4_gib_left_out", kAbove4GiB, {Int15(kE820)}),
        // A20 on through the keyboard controller's output port, and off again.
        Update("a20_through_the_keyboard_controller", NoXms("a20Bios = false\n"),
               {Int15(0x2401, 1), Int15(0x2400, 1), PortOut(0x64, 0xD1, 2), PortOut(0x64, 0xFF, 2)},
               {Int15(0x2401), PortOut(0x64, 0xD1), PortOut(0x60, 0xDF), PortOut(0x64, 0xFF), Int15(0x2400),
                PortOut(0x64, 0xD1), PortOut(0x60, 0xDD), PortOut(0x64, 0xFF)}),
        // DOS 8 looks after A20 itself: neither the BIOS nor the controller is asked.
        Update("dos_8_leaves_a20_alone", "name = \"dos8\"\ndosMajor = 8\na20Bios = false\n",
               {Int15(0x2401, 0), Int15(0x2400, 0), PortOut(0x64, 0xD1, 0), PortOut(0x60, 0xDF, 0)}),
        // A20 as the program found it, on both paths. With an XMS driver the
        // gate is the driver's: when it reports A20 on (DOS loaded high holds
        // it, or it was on anyway) nothing more is asked, else A20 is borrowed
        // with a local enable and given back with a local disable; the BIOS is
        // not asked. Without a driver the state is learnt from memory (the
        // wrap-around compare; AX=2402h tells only what the BIOS's own gate
        // says): A20 found on is left alone, A20 found off is switched on and
        // off again at the end.
        Update("xms_path_borrows_a20_and_gives_it_back", "",
               {Xms(0x07, 1), Xms(0x05, 1), Xms(0x06, 1), Int15(0x2401, 0), Int15(0x2400, 0)}),
        Update("xms_path_with_dos_high_leaves_a20_to_dos", "name = \"dos-high\"\ndosHigh = true\n",
               {Xms(0x07, 1), Xms(0x05, 0), Xms(0x06, 0), Int15(0x2401, 0), Int15(0x2400, 0)}),
        Update("xms_path_with_a20_on_at_start_leaves_it_on", "name = \"a20-on\"\na20AtStart = true\n",
               {Xms(0x05, 0), Xms(0x06, 0), Int15(0x2400, 0)}),
        Update("flat_path_with_a20_on_at_start_leaves_it_on", NoXms("a20AtStart = true\n"),
               {Int15(0x2402, 0), Int15(0x2401, 0), Int15(0x2400, 0), Port92(1, 0), Port92(0, 0)}),
        Update("flat_path_a20_on_at_start_through_the_controller", NoXms("a20Bios = false\na20AtStart = true\n"),
               {Int15(0x2401, 0), PortOut(0x60, 0xDF, 0), PortOut(0x60, 0xDD, 0), Int15(0x2400, 0)}),
        // A chipset whose two gates, the 8042's and port 92h's, drive one line
        // (the gate written last decides), behind a BIOS whose AX=2401h and
        // 2400h write port 92h only, and only when its bit reads otherwise
        // (as SeaBIOS does). Each start state: A20 off through both gates; off
        // through the 8042 while port 92h reads on (the BIOS says done and
        // changes nothing: the program confirms by the wrap-around and turns
        // A20 on through port 92h itself); off through port 92h while the
        // 8042 reads on; on. Each switch is confirmed, A20 is off again at the
        // end where it was off, and nothing wraps.
        Update("a20_port92_bios_off_through_both_gates", NoXms(kPort92Bios),
               {Int15(0x2402, 0), Int15(0x2401, 1), Int15(0x2400, 1), Port92(1, 1), Port92(0, 1),
                PortOut(0x64, 0xD1, 0)}),
        Update("a20_port92_bios_off_through_the_controller", NoXms(std::string(kPort92Bios) + "a20OffThrough = \"kbc\"\n"),
               {Int15(0x2401, 1), Int15(0x2400, 1), Port92(1, 1), Port92(0, 1), PortOut(0x64, 0xD1, 0)},
               // (an interrupt is logged when it returns: the BIOS's own write comes before it)
               {Int15(0x2401), Port92(1), Port92(0), Int15(0x2400)}),
        Update("a20_port92_bios_off_through_port92", NoXms(std::string(kPort92Bios) + "a20OffThrough = \"port92\"\n"),
               {Int15(0x2401, 1), Int15(0x2400, 1), Port92(1, 1), Port92(0, 1), PortOut(0x64, 0xD1, 0)}),
        Update("a20_port92_bios_on_at_start", NoXms(std::string(kPort92Bios) + "a20AtStart = true\n"),
               {Int15(0x2401, 0), Int15(0x2400, 0), Port92(1, 0), Port92(0, 0), PortOut(0x64, 0xD1, 0)}),
        // Bochs's BIOS writes port 92h at every call: A20 held off by the 8042
        // comes on with the BIOS's own write.
        Update("a20_bochs_bios_off_through_the_controller",
               NoXms("a20BiosGate = \"port92\"\na20OffThrough = \"kbc\"\n"),
               {Int15(0x2401, 1), Int15(0x2400, 1), Port92(1, 1), Port92(0, 1), PortOut(0x64, 0xD1, 0)}),
        // Gates that add up (A20 on while either is) behind a BIOS that
        // refuses: the 8042, confirmed; port 92h is never needed.
        Update("a20_either_gate_chipset_through_the_controller",
               NoXms("a20Gates = \"either\"\na20Bios = false\n"),
               {Int15(0x2401, 1), PortOut(0x60, 0xDF, 1), PortOut(0x60, 0xDD, 1), Port92(1, 0)}),
        // No size from any BIOS function: with an expanded-memory manager the
        // program measures the memory by writing and reading it back.
        Update("int88_failing_with_ems_probes_the_memory",
               NoXms("e820Mode = \"fail\"\ne801 = false\nint88 = false\nems = true\n"),
               {Int15(0x8800, 1), {.kind = "int", .count = 1, .values = {{"vector", 0x67}, {"eax", 0x4000}}}}),
        // The probe finds memory at 64 MiB and on to 80 MiB; the hole that
        // E801h reports from 1 MiB + 41 KiB to 16 MiB stays out of the free
        // list, so the image goes to 16 MiB (a write into the hole stops the run).
        Update("e801_top_of_64_mib_keeps_the_hole_the_probe_walks_past",
               E801Of64MiB("e801-64-mib-hole",
                           "  { base = 0x01000000, length = 0x04000000, type = 1 },\n") +
                   "extendedKiB = 80896\n",
               {Int15(0xE801, 1)}),
    };
    // No block for the image, and nothing sent to the flash: the XMS driver
    // has too little free; the only usable memory is too small; no BIOS
    // function gives a size and there is no manager to justify a probe; A20
    // stays off (the BIOS refuses, the board has no port 92h and the
    // controller never takes a byte), so a block in an odd megabyte would
    // land on conventional memory.
    const std::pair<const char*, std::string> tooSmall[] = {
        {"xms_driver_with_too_little_free_memory", "name = \"small-xms\"\nextendedKiB = 256\n"},
        {"image_larger_than_the_usable_memory", kTooSmall},
        {"int88_failing_without_ems_leaves_no_memory",
         NoXms("e820Mode = \"fail\"\ne801 = false\nint88 = false\n")},
        {"a20_that_stays_off_gives_no_extended_memory", NoXms("a20Bios = false\nport92 = false\nkbcNeverReady = true\n")},
        // Nor is the memory probed with A20 off: its patterns would land on
        // the vector table and conventional memory (a wrap-around fails the row).
        {"a20_that_stays_off_is_not_probed",
         NoXms("e820Mode = \"fail\"\ne801 = false\nint88 = false\nems = true\na20Bios = false\n"
               "port92 = false\nkbcNeverReady = true\n")},
        // The same answers as above on a board with nothing above 16 MiB: the
        // probe finds no memory at 64 MiB, and the only memory the walk from
        // 1 MiB may confirm is E801h's 41 KiB.
        {"e801_top_of_64_mib_that_is_not_installed_is_not_taken",
         E801Of64MiB("e801-64-mib-not-installed", "") + "extendedKiB = 41\n"},
    };
    for (const auto& [name, board] : tooSmall)
        rows.push_back({.name = name,
                        .boardToml = board,
                        .files = {{.name = "NEW.ROM", .romPreset = "demo-new"}},
                        .args = {"/q", "/iNEW.ROM"},
                        .consoleContains = {"\nERROR: Out of memory\n\n"},
                        .exitCode = 0x22,
                        .log = {{.kind = "flash_cmd", .text = "erase", .count = 0},
                                {.kind = "flash_cmd", .text = "write", .count = 0}}});
    // The XMS driver refuses a move (the demo board's update moves the file in
    // 128 chunks, then for each of the 8 blocks that the read of the flash
    // takes its copy for the flash's main-BIOS check and the image's block it
    // compares, then 4 portions for the image's main-BIOS checksum and 4 for
    // the flash's, then one block for every write or verify of a block). The
    // program never goes on with bytes it did not get: before any erase the
    // run ends; in a pass the attempt fails as a refused write would, and the
    // blocks written are the image's.
    const char* const kMoveRefused = "\nERROR: Unable to move the image in extended memory\n\n";
    const struct {
        const char* name;
        const char* fault;
        const char* console;
        int exitCode;
        FlashAfter flash;
    } moves[] = {
        {"xms_move_of_a_file_chunk_refused", "after = 100, count = 1", kMoveRefused, 0x22, FlashAfter::Unchanged},
        {"xms_move_for_the_flash_compare_refused", "after = 133, count = 1", kMoveRefused, 0x22,
         FlashAfter::Unchanged},
        {"xms_move_for_the_checksum_refused", "after = 145, count = 1", kMoveRefused, 0x22, FlashAfter::Unchanged},
        {"xms_move_for_a_write_refused_once_is_retried", "after = 152, count = 1", "Please restart", 0x00,
         FlashAfter::Image},
        {"xms_moves_refused_from_the_second_write_on", "after = 153", "\nERROR: Unable to write block: 0x00090000\n",
         0x44, FlashAfter::Unchecked},
    };
    for (const auto& m : moves)
        rows.push_back({.name = m.name,
                        .boardToml = std::string("name = \"xms-move\"\nfaults = [ { kind = \"xms_move_fail\", ") +
                                     m.fault + " } ]\n",
                        .files = {{.name = "NEW.ROM", .romPreset = "demo-new"}},
                        .args = {"/q", "/iNEW.ROM"},
                        .consoleContains = {m.console},
                        .exitCode = m.exitCode,
                        .flash = m.flash,
                        .flashImage = "NEW.ROM"});
    // Every way E820h can fail leads to E801h.
    for (const char* mode : {"fail", "bad_signature", "short_record"})
        rows.push_back(Update(std::string("e820_") + mode + "_falls_back_to_e801",
                              NoXms(std::string("e820Mode = \"") + mode + "\"\n"),
                              {Int15(0xE801, 1), Int15(0x8800, 0)}));
    // A bit of the image in extended memory flips (byte 20005h: block A0000h).
    // Every block brought back for the flash is checked against the sum the
    // file's read took: before the flash is touched (the flip before the
    // read of the flash, command 3) the run ends with 22h and the flash as it
    // was; in the write pass (before command 522, the first write) the block
    // is not written and the run ends with 44h, the main group's first KiB put
    // back first.
    const std::string notTheFile = "\nERROR: The image in memory no longer matches the file: block 0x000A0000\n\n\n";
    for (const auto& [path, board] : {std::pair<const char*, std::string>{"xms", ""}, {"flat", NoXms("")}}) {
        rows.push_back({.name = std::string("image_bit_flipped_before_the_flash_read_through_") + path,
                        .boardToml = board + "faults = [ { kind = \"ext_mem_flip\", address = 0x20005, after = 2, "
                                             "count = 1 } ]\n",
                        .files = {{.name = "NEW.ROM", .romPreset = "demo-new"}},
                        .args = {"/q", "/iNEW.ROM"},
                        .console = " WARING!! Do not turn off power during flash BIOS\n Search necessary information\n" +
                                   notTheFile,
                        .exitCode = 0x22,
                        .log = {{.kind = "ext_mem_flip", .count = 1},
                                {.kind = "flash_cmd", .text = "erase", .count = 0}}});
        rows.push_back({.name = std::string("image_bit_flipped_before_the_writes_through_") + path,
                        .boardToml = board + "faults = [ { kind = \"ext_mem_flip\", address = 0x20005, after = 521, "
                                             "count = 1 } ]\n",
                        .files = {{.name = "NEW.ROM", .romPreset = "demo-new"}},
                        .args = {"/q", "/iNEW.ROM"},
                        .consoleContains = {notTheFile},
                        .exitCode = 0x44,
                        .flash = FlashAfter::Unchecked,
                        .log = {{.kind = "ext_mem_flip", .count = 1},
                                {.kind = "flash_cmd", .text = "write", .values = {{"address", 0x90000}}},
                                {.kind = "flash_cmd", .text = "write", .count = 0, .values = {{"address", 0xA0000}}}}});
    }
    // A 2 MiB image spans odd megabytes: on the flat path only with A20 on.
    const std::string twoMiB = "name = \"two-mib\"\nflashSizeKiB = 2048\n";
    rows.push_back(Update("two_mib_image_through_xms", twoMiB, {Xms(0x09, 1)}));
    rows.push_back(Update("two_mib_image_through_flat_mode", twoMiB + "xms = false\n", {Int15(0x2401, 1)}));
    return rows;
}

const bool added = AddScenarios(Rows());

}  // namespace
}  // namespace kovsim_test
