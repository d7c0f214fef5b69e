// The sample boards of boards/ updated with a newer image of their own: the
// XMS path and the flat real-mode path (no XMS driver), small blocks over a
// 1 MiB part, and a write-protected part that refuses the update.
#include <fstream>
#include <iterator>

#include "tests/scenarios/scenario.h"

namespace kovsim_test {
namespace {

std::string board(const char* name) {
    std::ifstream in(std::string(KOVDOS_SOURCE_DIR) + "/boards/" + name);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const bool added = AddScenarios({
    {.name = "board_without_xms_updates_through_flat_mode",
     .boardToml = board("no-xms-hole.toml"),
     .files = {{.name = "NEW.ROM", .romPreset = "demo-new"}},
     .args = {"/iNEW.ROM"},
     .consoleContains = {"\n Please restart your computer "},
     .exitCode = 0x00,
     .flash = FlashAfter::Image,
     .flashImage = "NEW.ROM"},
    {.name = "board_with_small_blocks_updates_every_block",
     .boardToml = board("small-blocks-1m.toml"),
     .files = {{.name = "NEW.ROM", .romPreset = "demo-new"}},
     .args = {"/iNEW.ROM"},
     .consoleContains = {"\n Please restart your computer "},
     .exitCode = 0x00,
     .flash = FlashAfter::Image,
     .flashImage = "NEW.ROM"},
    {.name = "write_protected_board_refuses",
     .boardToml = board("write-protected.toml"),
     .files = {{.name = "NEW.ROM", .romPreset = "demo-new"}},
     .args = {"/iNEW.ROM"},
     .exitCode = 0xFD,
     .log = {{.kind = "flash_cmd", .text = "erase", .count = 0}}},
});

}  // namespace
}  // namespace kovsim_test
