// realpc: runs a DOS program on Bochs or QEMU, each with its own BIOS, under
// the project's test DOS (docs/realpc.md).
//
//   realpc --emulator bochs|qemu [--file HOSTFILE]... [--a20-off bios|port92|kbc]
//          [--time-limit SECONDS] [--out DIR] [--keep DIR] PROGRAM [ARGS...]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/realpc/debug_stream.h"
#include "tools/realpc/disk_format.h"
#include "tools/realpc/disk_image.h"
#include "tools/realpc/emulator.h"

namespace fs = std::filesystem;

namespace {

const char kUsage[] =
    "usage: realpc --emulator bochs|qemu [--file HOSTFILE]... [--a20-off bios|port92|kbc]\n"
    "              [--time-limit SECONDS] [--out DIR] [--keep DIR] PROGRAM [ARGS...]\n"
    "Runs the DOS program PROGRAM (.EXE or .COM) with ARGS under realpc's test DOS on Bochs or\n"
    "QEMU. Its output goes to standard output, the DOS's lines to standard error; the files it\n"
    "writes are copied to DIR (--out, default: the current folder); the exit code is the program's.\n"
    "  --file HOSTFILE     put the file on the DOS's drive C: (under its name in capitals)\n"
    "  --a20-off GATE      turn A20 off before the program starts: INT 15h (bios), port 92h, the 8042 (kbc)\n"
    "  --time-limit S      stop the emulator after S seconds (default 60)\n"
    "  --out DIR           where the files the program created or wrote go (default: .)\n"
    "  --keep DIR          keep the disk image and the emulator's files in DIR\n";

int Usage(const std::string& problem) {
    std::cerr << "realpc: " << problem << "\n" << kUsage;
    return 2;
}

bool ReadHostFile(const fs::path& p, std::string* bytes) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    *bytes = s.str();
    return true;
}

int Say(int code, const std::string& line) {
    std::cerr << "realpc: " << line << "\n";
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    std::string emulatorName, keep, out = ".";
    std::vector<std::string> hostFiles;
    uint8_t a20 = REALPC_A20_AS_BOOTED;
    double limit = 60;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string* to) {
            if (i + 1 >= argc) return false;
            *to = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--emulator") {
            if (!value(&emulatorName)) return Usage("--emulator needs bochs or qemu");
        } else if (a == "--file") {
            if (!value(&v)) return Usage("--file needs a host file");
            hostFiles.push_back(v);
        } else if (a == "--a20-off") {
            if (!value(&v)) return Usage("--a20-off needs bios, port92 or kbc");
            if (v == "bios") a20 = REALPC_A20_OFF_BIOS;
            else if (v == "port92") a20 = REALPC_A20_OFF_PORT92;
            else if (v == "kbc") a20 = REALPC_A20_OFF_KBC;
            else return Usage("--a20-off " + v + ": not bios, port92 or kbc");
        } else if (a == "--time-limit") {
            if (!value(&v)) return Usage("--time-limit needs a number of seconds");
            char* end = nullptr;
            limit = std::strtod(v.c_str(), &end);
            if (end == v.c_str() || *end != 0 || !(limit > 0)) return Usage("--time-limit " + v + ": not a number of seconds above 0");
        } else if (a == "--out") {
            if (!value(&out)) return Usage("--out needs a folder");
        } else if (a == "--keep") {
            if (!value(&keep)) return Usage("--keep needs a folder");
        } else if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (a.rfind("--", 0) == 0) {
            return Usage("unknown option " + a);
        } else {
            break;
        }
    }
    if (emulatorName != "bochs" && emulatorName != "qemu")
        return Usage(emulatorName.empty() ? "--emulator bochs|qemu is missing" : "--emulator " + emulatorName + ": not bochs or qemu");
    if (i >= argc) return Usage("no PROGRAM");
    Emulator emulator = emulatorName == "bochs" ? Emulator::Bochs : Emulator::Qemu;

    DiskSpec disk;
    disk.a20Start = a20;
    if (!ReadHostFile(REALPC_BIN_PATH, &disk.bootImage) || disk.bootImage.empty())
        return Say(REALPC_NO_END, std::string("the test DOS ") + REALPC_BIN_PATH + " is missing (built with the DOS programs)");
    hostFiles.insert(hostFiles.begin(), argv[i]);
    for (size_t k = 0; k < hostFiles.size(); ++k) {
        DiskFile f;
        f.dosName = DosNameFor(fs::path(hostFiles[k]).filename().string());
        if (f.dosName.empty()) return Usage(hostFiles[k] + ": its name is no DOS 8.3 name");
        for (const DiskFile& other : disk.files)
            if (other.dosName == f.dosName) return Usage(hostFiles[k] + ": a second file named " + f.dosName);
        if (!ReadHostFile(hostFiles[k], &f.bytes)) return Usage("cannot read " + hostFiles[k]);
        disk.files.push_back(std::move(f));
    }
    disk.program = disk.files[0].dosName;
    // As COMMAND.COM passes it: a blank, then the arguments with one blank between.
    for (int k = i + 1; k < argc; ++k) disk.tail += std::string(" ") + argv[k];

    fs::path dir;
    if (!keep.empty()) {
        dir = keep;
        fs::create_directories(dir);
    } else {
        char pattern[] = "/tmp/realpc-XXXXXX";
        if (!::mkdtemp(pattern)) return Say(REALPC_NO_END, "cannot make a temporary folder");
        dir = pattern;
    }
    fs::path image = fs::absolute(dir) / "disk.img";
    std::string problem = WriteDiskImage(disk, image);
    if (!problem.empty()) return Usage(problem);

    EmulatorRun run = RunEmulator(emulator, image, dir, limit);
    int code = REALPC_NO_END;
    if (!run.error.empty()) {
        code = Say(REALPC_NO_END, run.error);
    } else {
        DebugStream s = DecodeDebugStream(run.debugPort);
        std::cout << s.output << std::flush;
        for (const std::string& line : s.lines) std::cerr << "realpc: " << line << "\n";
        if (run.tripleFault) {
            code = Say(REALPC_TRIPLE_FAULT, "triple fault (the processor shut down) at CS:IP " + *run.tripleFault);
        } else if (s.exitCode) {
            code = *s.exitCode;
        } else if (run.timedOut) {
            std::ostringstream t;
            t << "no end within the time limit of " << limit << " s: the emulator was stopped";
            code = Say(REALPC_TIME_LIMIT, t.str());
        } else {
            code = Say(REALPC_NO_END, std::string(s.started ? "the machine stopped without an exit code from the DOS"
                                                            : "the test DOS did not start") +
                                          " (keep its files with --keep DIR: " + EmulatorCommand(emulator) + "'s log)");
        }
        DiskReadBack back = ReadWrittenFiles(image);
        if (!back.error.empty()) Say(0, back.error);
        for (const DiskFile& f : back.written) {
            fs::path to = fs::path(out) / f.dosName;
            std::ofstream o(to, std::ios::binary | std::ios::trunc);
            o.write(f.bytes.data(), static_cast<std::streamsize>(f.bytes.size()));
            if (!o) Say(0, "cannot write " + to.string());
        }
    }
    if (keep.empty()) fs::remove_all(dir);
    return code;
}
