// DOS names to entries of the folder that is drive C:.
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

bool IsDeviceName(const std::string& component) {
    std::string base = Upper(component.substr(0, component.find('.')));
    static const char* const kDevices[] = {"CON", "NUL", "AUX", "PRN", "CLOCK$"};
    for (const char* d : kDevices)
        if (base == d) return true;
    return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
           base[3] >= '1' && base[3] <= '9';
}

// 0, or the error that refuses the component.
uint16_t CheckComponent(const std::string& c) {
    if (c.empty() || c[0] == '.') return kDosPathNotFound;  // also "." and ".."
    int dots = 0;
    for (char ch : c) {
        unsigned char u = static_cast<unsigned char>(ch);
        if (ch == '.') {
            ++dots;
            continue;
        }
        if (u >= 0x80 || !(std::isalnum(u) || std::strchr("!#$%&'()-@^_`{}~", ch) != nullptr))
            return kDosPathNotFound;
    }
    if (dots > 1 || c.back() == '.') return kDosPathNotFound;
    if (IsDeviceName(c)) return kDosAccessDenied;
    return 0;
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

DosPath ResolveDosPath(const std::string& root, const std::string& name) {
    DosPath out;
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
    if (p.size() >= 2 && IsSeparator(p[0]) && IsSeparator(p[1])) {
        out.error = kDosPathNotFound;  // a network name
        return out;
    }
    if (!p.empty() && IsSeparator(p[0])) p.erase(0, 1);  // the root of C: is the folder itself
    std::vector<std::string> parts;
    std::string part;
    for (char c : p) {
        if (IsSeparator(c)) {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    parts.push_back(part);
    for (const std::string& c : parts) {
        if (uint16_t e = CheckComponent(c)) {
            out.error = e;
            return out;
        }
    }
    fs::path cur = root;
    for (size_t i = 0; i < parts.size(); ++i) {
        bool last = i + 1 == parts.size();
        std::string entry = FindEntry(cur, parts[i]);
        if (entry.empty()) {
            if (!last) {
                out.error = kDosPathNotFound;
                return out;
            }
            out.hostPath = (cur / parts[i]).string();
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

}  // namespace vpc
