#include "tools/realpc/emulator.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "tools/realpc/disk_format.h"
#include "tools/realpc/disk_image.h"

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteAll(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

bool OnPath(const char* command) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::stringstream dirs(path);
    std::string d;
    while (std::getline(dirs, d, ':'))
        if (!d.empty() && ::access((fs::path(d) / command).c_str(), X_OK) == 0) return true;
    return false;
}

// Bochs: the BIOS and VGA BIOS of Debian's bochsbios and vgabios, the disk as
// the first ATA drive, port E9h to its standard output, no waiting for real
// time, and a triple fault that ends it (reported in its log) instead of a reset.
std::string BochsConfig(const fs::path& image) {
    uint64_t sectors = fs::file_size(image) / REALPC_SECTOR;
    std::ostringstream c;
    c << "megs: 64\n"
      << "romimage: file=/usr/share/bochs/BIOS-bochs-latest\n"
      << "vgaromimage: file=/usr/share/bochs/VGABIOS-lgpl-latest\n"
      << "display_library: term\n"
      << "ata0: enabled=1, ioaddr1=0x1f0, ioaddr2=0x3f0, irq=14\n"
      << "ata0-master: type=disk, path=\"" << image.string() << "\", mode=flat, cylinders="
      << sectors / kRealpcCylinderSectors << ", heads=16, spt=63\n"
      << "boot: disk\n"
      << "clock: sync=none, time0=local\n"
      << "port_e9_hack: enabled=1\n"
      << "cpu: reset_on_triple_fault=0\n"
      << "log: bochs.log\n"
      << "panic: action=fatal\n"
      << "error: action=report\n"
      << "info: action=report\n"
      << "debug: action=ignore\n"
      << "mouse: enabled=0\n"
      << "speaker: enabled=0\n";
    return c.str();
}

struct Child {
    pid_t pid = -1;
    int pty = -1;  // Bochs's terminal, drained while it runs
};

// Starts `argv` in `dir` in a process group of its own, standard output and
// error to files; with `terminal` its standard input is a pseudo-terminal
// (Bochs's term display needs one).
Child Start(const std::vector<std::string>& argv, const fs::path& dir, bool terminal, std::string* error) {
    Child c;
    int slave = -1;
    if (terminal && ::openpty(&c.pty, &slave, nullptr, nullptr, nullptr) != 0) {
        *error = "no pseudo-terminal for Bochs's display";
        return c;
    }
    c.pid = ::fork();
    if (c.pid < 0) {
        *error = "fork failed";
        return c;
    }
    if (c.pid == 0) {
        ::setsid();
        if (::chdir(dir.c_str()) != 0) ::_exit(127);
        int in = terminal ? slave : ::open("/dev/null", O_RDONLY);
        if (terminal) ::ioctl(slave, TIOCSCTTY, 0);
        int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (terminal) {
            ::close(c.pty);
            ::setenv("TERM", "vt100", 1);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    if (slave >= 0) ::close(slave);
    return c;
}

// Waits for the child, draining its terminal; kills its group at the limit.
bool Wait(Child& c, double limitSeconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limitSeconds);
    char buffer[4096];
    for (;;) {
        int status;
        pid_t done = ::waitpid(c.pid, &status, WNOHANG);
        if (done == c.pid) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-c.pid, SIGKILL);
            ::waitpid(c.pid, &status, 0);
            if (c.pty >= 0) ::close(c.pty);
            return false;
        }
        if (c.pty >= 0) {
            pollfd p = {c.pty, POLLIN, 0};
            if (::poll(&p, 1, 5) > 0 && ::read(c.pty, buffer, sizeof buffer) <= 0) {
                ::close(c.pty);
                c.pty = -1;
            }
        } else {
            ::usleep(2000);
        }
    }
    if (c.pty >= 0) ::close(c.pty);
    // Whatever the emulator left running in its group ends with it.
    ::kill(-c.pid, SIGKILL);
    return true;
}

// Bochs's debugger prints on the standard output that carries port E9h: when
// the run starts ("Next at t=0" and the first instruction) and when it stops
// (the instruction it stopped at). A run that ends without the test DOS's end
// record has them among its bytes.
std::string WithoutBochsDebugger(const std::string& bytes) {
    static const std::regex lines(
        R"(Next at t=[0-9]+\r?\n|\([0-9]+\)\.?\[[0-9]+\] \[0x[0-9a-f]+\] [0-9a-f]{4}:[0-9a-f]+ \(unk\. ctxt\): [^\n]*\n)");
    return std::regex_replace(bytes, lines, "");
}

}  // namespace

const char* EmulatorCommand(Emulator e) { return e == Emulator::Bochs ? "bochs" : "qemu-system-i386"; }

bool EmulatorInstalled(Emulator e) {
    if (e == Emulator::Qemu) return OnPath("qemu-system-i386");
    return OnPath("bochs") && fs::exists("/usr/share/bochs/BIOS-bochs-latest") &&
           fs::exists("/usr/share/bochs/VGABIOS-lgpl-latest");
}

std::optional<std::string> TripleFaultIn(Emulator e, const std::string& log) {
    auto field = [&](size_t from, const std::string& key, size_t width, bool backwards) -> std::string {
        size_t at = backwards ? log.rfind(key, from) : log.find(key, from);
        if (at == std::string::npos) return "";
        return log.substr(at + key.size(), width);
    };
    if (e == Emulator::Qemu) {
        // "Triple fault", then the state before the reset: "EIP=0000xxxx" and "CS =xxxx".
        size_t at = log.find("Triple fault");
        if (at == std::string::npos) return std::nullopt;
        std::string eip = field(at, "EIP=", 8, false), cs = field(at, "CS =", 4, false);
        if (eip.size() != 8 || cs.size() != 4) return std::string("?");
        return cs + ":" + eip.substr(4);
    }
    // Bochs: ">>PANIC<< exception(): 3rd (13) exception with no resolution",
    // after the state: "| EIP=0000xxxx" and "|  CS:xxxx(".
    size_t at = log.find("exception with no resolution");
    if (at == std::string::npos) return std::nullopt;
    std::string eip = field(at, "EIP=", 8, true), cs = field(at, " CS:", 4, true);
    if (eip.size() != 8 || cs.size() != 4) return std::string("?");
    for (char& ch : cs)
        if (ch >= 'a' && ch <= 'f') ch = static_cast<char>(ch - 'a' + 'A');
    for (char& ch : eip)
        if (ch >= 'a' && ch <= 'f') ch = static_cast<char>(ch - 'a' + 'A');
    return cs + ":" + eip.substr(4);
}

EmulatorRun RunEmulator(Emulator e, const fs::path& image, const fs::path& dir, double timeLimitSeconds) {
    EmulatorRun run;
    if (!EmulatorInstalled(e)) {
        run.error = e == Emulator::Bochs ? "bochs is not installed (Debian packages bochs, bochsbios, vgabios, bochs-term)"
                                         : "qemu-system-i386 is not installed (Debian package qemu-system-x86)";
        return run;
    }
    std::vector<std::string> argv;
    fs::path logFile;
    fs::path debugFile;
    if (e == Emulator::Bochs) {
        WriteAll(dir / "bochsrc", BochsConfig(image));
        // Its debugger stops at a prompt: go on, and quit when the run stops.
        WriteAll(dir / "bochs.rc", "c\nq\n");
        argv = {"bochs", "-q", "-f", "bochsrc", "-rc", "bochs.rc"};
        logFile = dir / "bochs.log";
        debugFile = dir / "stdout.txt";
    } else {
        argv = {"qemu-system-i386", "-nodefaults", "-display", "none", "-vga", "std", "-accel", "tcg", "-m", "64",
                "-drive", "file=" + fs::absolute(image).string() + ",format=raw,if=ide,index=0,media=disk",
                "-boot", "c", "-debugcon", "file:debugcon.txt",
                "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04", "-d", "cpu_reset", "-D", "qemu.log"};
        logFile = dir / "qemu.log";
        debugFile = dir / "debugcon.txt";
    }
    Child c = Start(argv, dir, e == Emulator::Bochs, &run.error);
    if (c.pid < 0) return run;
    run.timedOut = !Wait(c, timeLimitSeconds);
    run.debugPort = ReadAll(debugFile);
    if (e == Emulator::Bochs) run.debugPort = WithoutBochsDebugger(run.debugPort);
    run.log = ReadAll(logFile) + ReadAll(dir / "stderr.txt");
    run.tripleFault = TripleFaultIn(e, run.log);
    return run;
}
