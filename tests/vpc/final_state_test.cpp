// What the final-state check finds that the devices keep after a program's
// exit: NMI masked, the flash interface open, the buffer the firmware was
// given still a block of the program, A20 changed from how the program found
// it, and flat accesses that wrapped while A20 was off.
#include <functional>
#include <string>
#include <vector>

#include "pc_fixture.h"
#include "vpc/dos.h"
#include "vpc/firmware.h"

namespace {

struct LeftCase {
    const char* name;
    std::function<void(vpc::BoardProfile&)> board;
    std::function<void(vpc::Pc&)> act;
    std::vector<std::string> expected;  // the whole report, in order
};

class FinalState : public PcTest, public ::testing::WithParamInterface<LeftCase> {};

// A block of conventional memory for the program (owned by its PSP), whose
// linear address goes into the firmware's parameter block as the buffer.
uint32_t giveFirmwareABuffer(vpc::Pc& pc) {
    const uint16_t psp = pc.dos().allocate(0x10, 0);
    pc.dos().setCurrentPsp(psp);
    const uint16_t seg = pc.dos().allocate(0x41, psp);
    pc.memory().write32(pc.firmware().paramBlockAddress() + vpc::kParamBufferAddress, uint32_t(seg) * 16u);
    return uint32_t(seg) * 16u;
}

// A flat DS/ES limit, so that checkFlatAccess lets accesses above 1 MiB pass.
void flatLimits(vpc::Pc& pc) {
    pc.cpu().dsLimit = 0xFFFFFFFFu;
    pc.cpu().esLimit = 0xFFFFFFFFu;
}

TEST_P(FinalState, NamesWhatIsLeft) {
    const LeftCase& c = GetParam();
    boot(c.board);
    c.act(pc());
    EXPECT_EQ(pc().finalStateProblems(), c.expected);
}

const char* const kLimits = "DS/ES limits left at FFFFFFFFh/FFFFFFFFh";

INSTANTIATE_TEST_SUITE_P(
    Table, FinalState,
    ::testing::Values(
        LeftCase{"nothing", {}, [](vpc::Pc&) {}, {}},
        // Port 70h cannot be read back: only the last index write counts.
        LeftCase{"nmi_masked", {}, [](vpc::Pc& pc) { pc.portOut(0x70, 0x8D, {}); },
                 {"NMI left masked (port 70h bit 7)"}},
        LeftCase{"nmi_lifted_again", {},
                 [](vpc::Pc& pc) {
                     pc.portOut(0x70, 0x8D, {});
                     pc.portOut(0x70, 0x0D, {});
                 },
                 {}},
        LeftCase{"interface_open_and_its_buffer_held", {},
                 [](vpc::Pc& pc) {
                     giveFirmwareABuffer(pc);
                     pc.portOut(pc.board().port, vpc::kCmdOpen, {});
                 },
                 {vpc::kLeftInterfaceOpen, vpc::kLeftFirmwareBuffer}},
        // A refused close keeps the interface; a buffer freed after a close
        // leaves nothing, though the parameter block still names it.
        LeftCase{"closed_and_freed", {},
                 [](vpc::Pc& pc) {
                     const uint32_t buffer = giveFirmwareABuffer(pc);
                     pc.portOut(pc.board().port, vpc::kCmdOpen, {});
                     pc.portOut(pc.board().port, vpc::kCmdClose, {});
                     pc.dos().release(static_cast<uint16_t>(buffer >> 4));
                 },
                 {}},
        LeftCase{"closed_but_buffer_kept", {},
                 [](vpc::Pc& pc) {
                     giveFirmwareABuffer(pc);
                     pc.portOut(pc.board().port, vpc::kCmdOpen, {});
                     pc.portOut(pc.board().port, vpc::kCmdClose, {});
                 },
                 {vpc::kLeftFirmwareBuffer}},
        // Another program's block at that address is not this program's.
        LeftCase{"buffer_in_a_block_of_another_owner", {},
                 [](vpc::Pc& pc) {
                     const uint32_t buffer = giveFirmwareABuffer(pc);
                     pc.dos().release(static_cast<uint16_t>(buffer >> 4));
                     pc.dos().allocate(0x41, 0x0008);
                 },
                 {}},
        LeftCase{"a20_on_at_start_left_off", [](vpc::BoardProfile& b) { b.a20AtStart = true; },
                 [](vpc::Pc& pc) { pc.memory().setA20(false); }, {"A20 left off"}},
        LeftCase{"dos_high_left_off", [](vpc::BoardProfile& b) { b.dosHigh = true; },
                 [](vpc::Pc& pc) { pc.memory().setA20(false); },
                 {"A20 left off, with DOS loaded high in the HMA"}},
        LeftCase{"a20_on_at_start_kept", [](vpc::BoardProfile& b) { b.a20AtStart = true; },
                 [](vpc::Pc& pc) {
                     pc.memory().setA20(false);
                     pc.memory().setA20(true);
                 },
                 {}},
        // The first wrapped byte of the first such access: a copy that starts
        // below 1 MiB wraps from 1 MiB on.
        LeftCase{"flat_copy_into_the_first_odd_megabyte", {},
                 [](vpc::Pc& pc) {
                     flatLimits(pc);
                     pc.checkFlatAccess(0x000FF000, 0x2000, "flat copy destination");
                     pc.checkFlatAccess(0x00300000, 4, "flat read");
                 },
                 {kLimits, "A20 off during a flat access: 00100000h reached the megabyte below"}},
        LeftCase{"flat_accesses_in_even_megabytes_or_with_a20_on", {},
                 [](vpc::Pc& pc) {
                     flatLimits(pc);
                     pc.checkFlatAccess(0x00200000, 0x100000, "flat read");
                     pc.memory().setA20(true);
                     pc.checkFlatAccess(0x00100000, 4, "flat write");
                     pc.memory().setA20(false);
                 },
                 {kLimits}}),
    [](const ::testing::TestParamInfo<LeftCase>& i) { return std::string(i.param.name); });

}  // namespace
