// The event log: every firmware command, port access and interrupt, in order,
// so that tests can say what the program did and not only what it printed.
#ifndef KOVDOS_VPC_EVENT_LOG_H
#define KOVDOS_VPC_EVENT_LOG_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vpc {

struct Event {
    std::string kind;  // "int", "port_in", "port_out", "flash_cmd", "far_call", ...
    std::vector<std::pair<std::string, uint64_t>> values;
    std::string text;  // optional detail

    uint64_t value(const std::string& name, uint64_t fallback = 0) const;
    bool has(const std::string& name) const;
    std::string toJson() const;  // one JSON object, no newline
};

class EventLog {
public:
    // Which kinds the log keeps: every kind (as a new log does), or only the
    // kinds named (none at all for an empty list), for a reader that needs no
    // more and would rather not pay for the rest. The devices ask keeps()
    // before they build an event of a kind they make often.
    void keepAll() { all_ = true; }
    void keepOnly(std::vector<std::string> kinds) {
        all_ = false;
        kept_ = std::move(kinds);
    }
    bool keeps(const char* kind) const;

    void add(Event e) {
        if (all_ || keeps(e.kind.c_str())) events_.push_back(std::move(e));
    }
    const std::vector<Event>& events() const { return events_; }
    std::vector<Event> ofKind(const std::string& kind) const;
    std::string toJsonLines() const;
    void clear() { events_.clear(); }

private:
    std::vector<Event> events_;
    bool all_ = true;
    std::vector<std::string> kept_;
};

}  // namespace vpc

#endif
