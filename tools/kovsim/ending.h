// How a kovsim run ended, as an exit status, a line for standard error and a
// JSON summary (--status-file).
//
// A program that exits gives its own exit code (0-255) as kovsim's status.
// Other endings have statuses of their own; since a program can end with any
// byte (its codes can be remapped), they can collide with program codes: the
// status file tells them apart without doubt.
#ifndef KOVDOS_TOOLS_KOVSIM_ENDING_H
#define KOVDOS_TOOLS_KOVSIM_ENDING_H

#include <string>
#include <vector>

#include "vpc/stop.h"

namespace kovsim {

enum Status : int {
    kStatusReset = 192,      // the machine was reset (the firmware's reset command)
    kStatusPowerLoss = 193,  // the power was lost (an injected fault)
    kStatusTimeout = 194,    // the run reached its time or instruction bound
    kStatusFault = 195,      // the machine faulted: an exception without handler, a bad access...
    kStatusError = 196,      // kovsim itself: a bad option, a file it cannot read or write
};

int StatusOf(const vpc::Stop& stop);
// "exit", "reset", "power_loss", "fault", "timeout" (or "none").
const char* EndingName(vpc::Stop::Kind kind);
// What kovsim says on standard error of the ending (after "kovsim: "):
// "the program exited with code 43h ERROR_ERASE_FLASH (status 67)",
// "the machine lost power: ... (status 193)". `keywords`: the outcomes the
// exit code stands for, "" when none.
std::string EndingText(const vpc::Stop& stop, const std::string& keywords = "");
// The ending in a few words: "exit code 43h ERROR_ERASE_FLASH: a block cannot
// be erased (status 67)", "power lost: ... (status 193)". `meaning`: what the
// exit code stands for (MeaningOf), "" when nothing.
std::string EndingPhrase(const vpc::Stop& stop, const std::string& meaning = "");
// {"ending":"exit","exit_code":1,"status":1,"engine":"cpu","message":"...","left_behind":[...]}
// left_behind: what the program left in a bad state at its exit (see
// vpc::Pc::finalStateProblems). `fields`: more fields, each with its leading
// comma (the run's summary), put after these.
std::string EndingJson(const vpc::Stop& stop, const std::string& engine,
                       const std::vector<std::string>& leftBehind = {}, const std::string& fields = "");
// A JSON string literal, quotes and escapes included.
std::string JsonString(const std::string& s);

// {"ending":"error","status":196,"engine":"cpu","message":"..."}: kovsim's own error.
std::string ErrorJson(const std::string& message, const std::string& engine);

}  // namespace kovsim

#endif
