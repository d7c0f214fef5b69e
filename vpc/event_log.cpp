#include "vpc/event_log.h"

#include <cstdio>

namespace vpc {

uint64_t Event::value(const std::string& name, uint64_t fallback) const {
    for (const auto& kv : values)
        if (kv.first == name) return kv.second;
    return fallback;
}

bool Event::has(const std::string& name) const {
    for (const auto& kv : values)
        if (kv.first == name) return true;
    return false;
}

namespace {

void appendJsonString(std::string& out, const std::string& s) {
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

}  // namespace

std::string Event::toJson() const {
    std::string out = "{\"kind\":";
    appendJsonString(out, kind);
    for (const auto& kv : values) {
        out += ',';
        appendJsonString(out, kv.first);
        out += ':';
        out += std::to_string(kv.second);
    }
    if (!text.empty()) {
        out += ",\"text\":";
        appendJsonString(out, text);
    }
    out += '}';
    return out;
}

bool EventLog::keeps(const char* kind) const {
    if (all_) return true;
    for (const std::string& k : kept_)
        if (k == kind) return true;
    return false;
}

std::vector<Event> EventLog::ofKind(const std::string& kind) const {
    std::vector<Event> out;
    for (const auto& e : events_)
        if (e.kind == kind) out.push_back(e);
    return out;
}

std::string EventLog::toJsonLines() const {
    std::string out;
    for (const auto& e : events_) {
        out += e.toJson();
        out += '\n';
    }
    return out;
}

}  // namespace vpc
