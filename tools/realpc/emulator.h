// Bochs or QEMU, booted from a realpc disk image, headless, until the test
// DOS powers it off or the time limit runs out.
#ifndef KOVDOS_TOOLS_REALPC_EMULATOR_H
#define KOVDOS_TOOLS_REALPC_EMULATOR_H

#include <filesystem>
#include <optional>
#include <string>

enum class Emulator { Bochs, Qemu };

struct EmulatorRun {
    std::string error;        // the emulator could not be started
    std::string debugPort;    // what came out of port E9h (with Bochs: its debugger's lines around it)
    std::string log;          // the emulator's own log
    bool timedOut = false;
    // "CS:IP" of a triple fault, as the emulator's log gives it.
    std::optional<std::string> tripleFault;
};

// The command that starts the emulator, for the messages: "bochs" or "qemu-system-i386".
const char* EmulatorCommand(Emulator e);
bool EmulatorInstalled(Emulator e);

// Runs the emulator on `image` (its size a whole number of cylinders) with
// its files in `dir`.
EmulatorRun RunEmulator(Emulator e, const std::filesystem::path& image, const std::filesystem::path& dir,
                        double timeLimitSeconds);

// The CS:IP of the triple fault in an emulator's log, if it shows one.
std::optional<std::string> TripleFaultIn(Emulator e, const std::string& log);

#endif
