// Scenarios of the release build (build/release/: the program built with the
// engineering switch off), on both engines like every row: its banner, the
// engineering switches /n, /pB and /pN taken without effect (beside what each
// does in the configured build), and the version policy, which in a release
// build refuses an older BIOS or a file that needs a newer utility with the
// "too old" lines and exit 42h, the flash left as it was, also when the boot
// block in the flash is damaged.
#include <functional>
#include <string>
#include <vector>

#include "tests/scenarios/scenario.h"

namespace kovsim_test {
namespace {

constexpr bool kEngineering = KOVDOS_ENGINEERING_BUILD != 0;

const std::string kStart = " WARING!! Do not turn off power during flash BIOS\n Search necessary information\n";
const std::string kUpdated = kStart + "\n Advance Check.........\n" + "\n Please restart your computer ";
const std::string kBiosTooOld =
    "\n The BIOS is too old ,maybe it isn't compatible with this MB .\n"
    "\n Please get the newest BIOS on " KOVDOS_SUPPORT_URL "\n";
const std::string kUtilityTooOld =
    "\n The utility is too old ,maybe it isn't compatible with this MB .\n"
    "\n Please get the newest utility on " KOVDOS_SUPPORT_URL "\n";
const std::string kDamagedNotProgrammed =
    "\nERROR: The boot block in the flash is damaged and this update may not program it.\n\n\n";
const std::string kRomIdRefused = "\nERROR: ROM file ROMID is not compatible with existing BIOS ROMID.\n\n";

LogCheck Commands(const std::string& text, uint32_t address, int count) {
    return {.kind = "flash_cmd", .text = text, .count = count, .values = {{"address", address}}};
}
const std::vector<LogCheck> kNothingProgrammed = {{.kind = "flash_cmd", .text = "erase", .count = 0},
                                                  {.kind = "flash_cmd", .text = "write", .count = 0}};

// The demo board's one boot block, and the main blocks below it.
constexpr uint32_t kBootBlock = 0xF0000;
const FlashRange kBelowBootBlock{0x80000, 0x70000};

// Changes to the demo-new image (its boot-block version is 2, the flash's 1).
void SameBootBlockVersion(vpc::RomSettings& s) { s.bootBlockVersion = 1; }
void LowerComv(vpc::RomSettings& s) {
    SameBootBlockVersion(s);
    s.comvVersion = 0;
}
void NeedsNewerUtility(vpc::RomSettings& s) {
    SameBootBlockVersion(s);
    s.requiredUtilityVersion = 1;
}

DiskFile Rom(std::function<void(vpc::RomSettings&)> edit = {}) {
    return {.name = "DEMO.ROM", .romPreset = "demo-new", .editRom = std::move(edit)};
}

Scenario OnRelease(Scenario s) {
    s.build = Build::Release;
    return s;
}

// A release run of /q /iDEMO.ROM that the version policy refuses: its lines,
// 42h, no erase or write command, the flash as it was.
Scenario Refused(std::string name, DiskFile file, std::string lines) {
    return OnRelease({.name = std::move(name),
                      .files = {std::move(file)},
                      .args = {"/q", "/iDEMO.ROM"},
                      .console = kStart + lines,
                      .exitCode = 0x42,
                      .log = kNothingProgrammed});
}

// A release run of /q /iDEMO.ROM that the version policy allows.
Scenario Allowed(std::string name, DiskFile file) {
    return OnRelease({.name = std::move(name),
                      .files = {std::move(file)},
                      .args = {"/q", "/iDEMO.ROM"},
                      .console = kUpdated,
                      .exitCode = 0x00,
                      .flash = FlashAfter::Image,
                      .flashImage = "DEMO.ROM",
                      .log = {Commands("erase", kBootBlock, 1)}});
}

// An engineering switch: its row where it takes effect (the configured build,
// when that is an engineering build) and where it does not (a release build).
struct EngineeringSwitch {
    std::string configuredName;
    std::string releaseName;
    std::function<Scenario(bool takesEffect)> row;
};

const std::string kPartialBoard = "name = \"partial\"\npartialBlocks = [ 0xE0000 ]\npartialTrim = 0x2000\n";

const EngineeringSwitch kSwitches[] = {
    // /n: the ROM identifier is not required in the file.
    {"slash_n_accepts_a_file_without_rom_id", "release_slash_n_keeps_the_rom_id_check",
     [](bool takesEffect) {
         Scenario r{.files = {Rom([](vpc::RomSettings& s) { s.romId.clear(); })}, .args = {"/q", "/n", "/iDEMO.ROM"}};
         if (takesEffect) {
             r.console = kUpdated;
             r.flash = FlashAfter::Image;
             r.flashImage = "DEMO.ROM";
         } else {
             r.console = kStart + kRomIdRefused;
             r.exitCode = 0xFD;
             r.log = kNothingProgrammed;
         }
         return r;
     }},
    // /pB: the boot block is programmed although its versions are equal.
    {"slash_pb_programs_a_boot_block_of_equal_versions", "release_slash_pb_leaves_a_boot_block_of_equal_versions",
     [](bool takesEffect) {
         Scenario r{.files = {Rom(SameBootBlockVersion)},
                    .args = {"/q", "/pB", "/iDEMO.ROM"},
                    .console = kUpdated,
                    .flashImage = "DEMO.ROM",
                    .log = {Commands("erase", kBootBlock, takesEffect ? 1 : 0)}};
         r.flash = takesEffect ? FlashAfter::Image : FlashAfter::ImageInRanges;
         if (!takesEffect) r.imageRanges = {kBelowBootBlock};
         return r;
     }},
    // /pN: a partial block is erased and written whole, not up to its trim.
    {"slash_pn_programs_a_partial_block_whole", "release_slash_pn_keeps_the_partial_block_rule",
     [](bool takesEffect) {
         Scenario r{.boardToml = kPartialBoard,
                    .files = {Rom()},
                    .args = {"/q", "/pN", "/iDEMO.ROM"},
                    .console = kUpdated,
                    .flashImage = "DEMO.ROM",
                    .log = {{.kind = "flash_cmd",
                             .text = "erase",
                             .count = 1,
                             .values = {{"address", 0xE0000}, {"length", takesEffect ? 0x10000 : 0xE000}}}}};
         r.flash = takesEffect ? FlashAfter::Image : FlashAfter::ImageInRanges;
         if (!takesEffect) r.imageRanges = {{0x80000, 0x6E000}, {0xF0000, 0x10000}};
         return r;
     }},
};

std::vector<Scenario> Rows() {
    std::vector<Scenario> rows;
    for (const EngineeringSwitch& sw : kSwitches) {
        Scenario configured = sw.row(kEngineering);
        configured.name = sw.configuredName;
        rows.push_back(configured);
        Scenario release = OnRelease(sw.row(false));
        release.name = sw.releaseName;
        rows.push_back(release);
    }

    rows.push_back(OnRelease({.name = "release_banner_carries_the_release_tag",
                              .args = {"/h"},
                              .console = BannerText(Build::Release) + UsageText(),
                              .exitCode = 0x00}));

    // The policy allows what is not older: equal COMV versions (demo-new), a
    // higher one; the boot-block versions differ, so the boot block is
    // programmed too.
    rows.push_back(Allowed("release_updates_with_equal_comv_versions", Rom()));
    rows.push_back(Allowed("release_updates_with_a_higher_comv_version",
                           Rom([](vpc::RomSettings& s) { s.comvVersion = 2; })));

    // What it refuses. The required utility version is the higher of the
    // file's and the flash's; a file without boot information has COMV 0.
    rows.push_back(Refused("release_refuses_a_bios_older_than_the_flash", Rom(LowerComv), kBiosTooOld));
    rows.push_back(Refused("release_refuses_a_file_without_boot_information",
                           Rom([](vpc::RomSettings& s) { s.bootInfo = false; }), kBiosTooOld));
    rows.push_back(Refused("release_refuses_a_file_that_needs_a_newer_utility", Rom(NeedsNewerUtility),
                           kUtilityTooOld));
    Scenario flashNeeds = Refused("release_refuses_a_flash_that_needs_a_newer_utility", Rom(SameBootBlockVersion),
                                  kUtilityTooOld);
    flashNeeds.editFlash = [](vpc::RomSettings& s) { s.requiredUtilityVersion = 1; };
    rows.push_back(flashNeeds);
    rows.push_back(Refused("release_refuses_for_both_reasons_with_both_lines",
                           Rom([](vpc::RomSettings& s) {
                               LowerComv(s);
                               s.requiredUtilityVersion = 1;
                           }),
                           kUtilityTooOld + kBiosTooOld));

    // A boot block that fails its check in the flash (an update cut short)
    // would be programmed again, but the refused update may not: the run
    // says so and must not end as if nothing were wrong.
    Scenario damaged =
        Refused("release_refusal_over_a_damaged_boot_block_says_so", Rom(LowerComv), kBiosTooOld + kDamagedNotProgrammed);
    damaged.editFlash = [](vpc::RomSettings& s) { s.bootSumWrong = true; };
    rows.push_back(damaged);
    return rows;
}

const bool added = AddScenarios(Rows());

}  // namespace
}  // namespace kovsim_test
