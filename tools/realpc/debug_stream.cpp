#include "tools/realpc/debug_stream.h"

#include <cstdlib>

#include "tools/realpc/disk_format.h"

DebugStream DecodeDebugStream(const std::string& bytes) {
    DebugStream s;
    size_t i = 0;
    const char dle = static_cast<char>(REALPC_DLE);
    while (i < bytes.size() && !s.started) {
        if (bytes[i] == dle && i + 1 < bytes.size() && bytes[i + 1] == 'S') s.started = true;
        i += bytes[i] == dle ? 2 : 1;
    }
    while (i < bytes.size()) {
        char c = bytes[i++];
        if (c != dle) {
            s.output += c;
            continue;
        }
        if (i >= bytes.size()) break;
        char kind = bytes[i++];
        if (kind == dle) {
            s.output += dle;
        } else if (kind == 'E') {
            s.ended = true;
            break;
        } else if (kind == 'M' || kind == 'X') {
            size_t end = bytes.find('\n', i);
            std::string text = bytes.substr(i, end == std::string::npos ? std::string::npos : end - i);
            i = end == std::string::npos ? bytes.size() : end + 1;
            if (kind == 'M') s.lines.push_back(text);
            else if (!text.empty()) s.exitCode = std::atoi(text.c_str());
        }
    }
    return s;
}
