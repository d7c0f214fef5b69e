// DOS names: made canonical the way DOS makes them (the drive, the current
// directory, "." and "..", upper case, each component cut to 8.3, device
// names), and resolved to entries of the folder that is drive C:.
#include <cctype>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "vpc/dos.h"

namespace vpc {

namespace fs = std::filesystem;

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The device a (cut, upper-case) component names, whatever its extension: ""
// for a file name. COM5 and LPT4 are file names: DOS has no such devices.
std::string DeviceOf(const std::string& component) {
    std::string base = component.substr(0, component.find('.'));
    static const char* const kDevices[] = {"NUL",  "CON",  "AUX",  "PRN",  "COM1", "COM2", "COM3",
                                           "COM4", "LPT1", "LPT2", "LPT3", "CLOCK$"};
    for (const char* d : kDevices)
        if (base == d) return d;
    return "";
}

// 0, or the error that refuses the component as DOS reads names. Wildcards
// ('?', '*') only where `wildcards` allows them.
uint16_t CheckComponent(const std::string& c, bool wildcards) {
    if (c.empty() || c[0] == '.') return kDosPathNotFound;
    int dots = 0;
    for (char ch : c) {
        unsigned char u = static_cast<unsigned char>(ch);
        if (ch == '.') {
            ++dots;
            continue;
        }
        if (wildcards && (ch == '?' || ch == '*')) continue;
        if (u >= 0x80 || !(std::isalnum(u) || std::strchr("!#$%&'()-@^_`{}~", ch) != nullptr))
            return kDosPathNotFound;
    }
    if (dots > 1 || c.back() == '.') return kDosPathNotFound;
    return 0;
}

// DOS keeps the first 8 characters of a name and the first 3 of its
// extension; a '*' stands for '?' up to the end of its part.
std::string CutPart(const std::string& part, size_t length) {
    std::string out;
    for (char c : part) {
        if (out.size() == length) break;
        if (c == '*') return out + std::string(length - out.size(), '?');
        out += c;
    }
    return out;
}

std::string Cut83(const std::string& c) {
    size_t dot = c.find('.');
    std::string base = CutPart(c.substr(0, dot), 8);
    if (dot == std::string::npos) return base;
    return base + "." + CutPart(c.substr(dot + 1), 3);
}

// The entry of `dir` named `name` in any case: the exact spelling first, else
// the first in sorted order. Empty when there is none.
std::string FindEntry(const fs::path& dir, const std::string& name) {
    std::error_code ec;
    if (fs::symlink_status(dir / name, ec).type() != fs::file_type::not_found && !ec) return name;
    std::string want = Upper(name);
    std::string best;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string entry = it->path().filename().string();
        if (Upper(entry) == want && (best.empty() || entry < best)) best = entry;
    }
    return best;
}

}  // namespace

DosName ParseDosName(const std::vector<std::string>& currentDir, const std::string& name) {
    DosName out;
    std::string p = name;
    if (p.size() >= 2 && p[1] == ':') {
        if (!std::isalpha(static_cast<unsigned char>(p[0]))) {
            out.error = kDosPathNotFound;
            return out;
        }
        if (std::toupper(static_cast<unsigned char>(p[0])) != 'C') {
            out.error = kDosInvalidDrive;
            return out;
        }
        p.erase(0, 2);
    }
    if (p.empty()) {
        out.error = kDosPathNotFound;  // no name, at most a drive
        return out;
    }
    if (p.size() >= 2 && IsSeparator(p[0]) && IsSeparator(p[1])) {
        out.error = kDosPathNotFound;  // a network name
        return out;
    }
    for (char c : p)
        if (IsSeparator(c)) out.explicitDirectory = true;
    if (IsSeparator(p[0])) {
        p.erase(0, 1);  // from the root
    } else {
        out.components = currentDir;
        out.given = currentDir;
    }
    if (p.empty()) return out;  // the root itself
    std::vector<std::string> parts(1);
    for (char c : p) {
        if (IsSeparator(c))
            parts.emplace_back();
        else
            parts.back() += c;
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string& c = parts[i];
        if (c == ".") continue;
        if (c == "..") {
            if (out.components.empty()) {
                out.error = kDosPathNotFound;  // above the root
                return out;
            }
            out.components.pop_back();
            out.given.pop_back();
            continue;
        }
        // Also empty components: a doubled or a trailing separator.
        if (uint16_t e = CheckComponent(c, i + 1 == parts.size())) {
            out.error = e;
            return out;
        }
        if (c.find_first_of("?*") != std::string::npos) out.wildcards = true;
        out.given.push_back(Cut83(c));
        out.components.push_back(Upper(out.given.back()));
    }
    if (!out.components.empty()) out.device = DeviceOf(out.components.back());
    return out;
}

std::string TrueName(const DosName& n) {
    // A device named without a directory is reported as DOS reports it: the
    // drive, a forward slash, the name.
    if (!n.device.empty() && !n.explicitDirectory) return "C:/" + n.components.back();
    if (n.components.empty()) return "C:\\";
    std::string out = "C:";
    for (const std::string& c : n.components) out += "\\" + c;
    return out;
}

DosPath ResolveDosPath(const std::string& root, const std::vector<std::string>& currentDir,
                       const std::string& name) {
    DosPath out;
    DosName n = ParseDosName(currentDir, name);
    if (n.error) {
        out.error = n.error;
        return out;
    }
    if (n.components.empty() || n.wildcards) {
        out.error = kDosPathNotFound;  // the root itself is no file, nor a pattern
        return out;
    }
    if (n.device == "CLOCK$") {
        out.error = kDosAccessDenied;  // a DOS device this DOS does not offer
        return out;
    }
    fs::path cur = root;
    for (size_t i = 0; i < n.components.size(); ++i) {
        bool last = i + 1 == n.components.size();
        if (last && !n.device.empty()) {
            out.device = n.device;  // in any folder that exists
            return out;
        }
        std::string entry = FindEntry(cur, n.given[i]);
        if (entry.empty()) {
            if (!last) {
                out.error = kDosPathNotFound;
                return out;
            }
            out.hostPath = (cur / n.given[i]).string();
            return out;
        }
        std::error_code ec;
        fs::file_status st = fs::symlink_status(cur / entry, ec);
        // Links could lead out of the folder; pipes and devices would block or worse.
        if (ec || (st.type() != fs::file_type::regular && st.type() != fs::file_type::directory)) {
            out.error = kDosAccessDenied;
            return out;
        }
        if (!last) {
            if (st.type() != fs::file_type::directory) {
                out.error = kDosPathNotFound;
                return out;
            }
            cur /= entry;
            continue;
        }
        out.hostPath = (cur / entry).string();
        out.exists = true;
        out.isDirectory = st.type() == fs::file_type::directory;
    }
    return out;
}

DosPath ResolveDosPath(const std::string& root, const std::string& name) {
    return ResolveDosPath(root, {}, name);
}

}  // namespace vpc
