#include "tools/kovsim/ending.h"

#include <cstdio>

namespace kovsim {

int StatusOf(const vpc::Stop& stop) {
    switch (stop.kind) {
    case vpc::Stop::Exit: return stop.exitCode & 0xFF;
    case vpc::Stop::Reset: return kStatusReset;
    case vpc::Stop::PowerLoss: return kStatusPowerLoss;
    case vpc::Stop::Timeout: return kStatusTimeout;
    case vpc::Stop::Fault: return kStatusFault;
    case vpc::Stop::None: break;
    }
    return kStatusFault;
}

const char* EndingName(vpc::Stop::Kind kind) {
    switch (kind) {
    case vpc::Stop::Exit: return "exit";
    case vpc::Stop::Reset: return "reset";
    case vpc::Stop::PowerLoss: return "power_loss";
    case vpc::Stop::Timeout: return "timeout";
    case vpc::Stop::Fault: return "fault";
    case vpc::Stop::None: break;
    }
    return "none";
}

namespace {

std::string hexCode(int code) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02Xh", code & 0xFF);
    return buf;
}

}  // namespace

std::string EndingText(const vpc::Stop& stop, const std::string& keywords) {
    const std::string status = " (status " + std::to_string(StatusOf(stop)) + ")";
    std::string line;
    switch (stop.kind) {
    case vpc::Stop::Exit:
        // A message says that DOS ended the program, not the program itself.
        if (!stop.message.empty())
            return "the program was ended with code " + hexCode(stop.exitCode) + ": " + stop.message + status;
        return "the program exited with code " + hexCode(stop.exitCode) + (keywords.empty() ? "" : " " + keywords) +
               status;
    case vpc::Stop::Reset: line = "the machine was reset"; break;
    case vpc::Stop::PowerLoss: line = "the machine lost power"; break;
    case vpc::Stop::Timeout: line = "time-out, the run was stopped"; break;
    case vpc::Stop::Fault: line = "the machine faulted"; break;
    case vpc::Stop::None: line = "the program ended without exiting"; break;
    }
    if (!stop.message.empty()) line += ": " + stop.message;
    return line + status;
}

std::string EndingPhrase(const vpc::Stop& stop, const std::string& meaning) {
    std::string words;
    switch (stop.kind) {
    case vpc::Stop::Exit:
        words = "exit code " + hexCode(stop.exitCode);
        if (!stop.message.empty())
            words += ": " + stop.message;
        else if (!meaning.empty())
            words += " " + meaning;
        break;
    case vpc::Stop::Reset: words = "reset"; break;
    case vpc::Stop::PowerLoss: words = "power lost"; break;
    case vpc::Stop::Timeout: words = "time-out"; break;
    case vpc::Stop::Fault: words = "fault"; break;
    case vpc::Stop::None: words = "no ending"; break;
    }
    // The message may say it all already ("power lost after firmware command 700").
    if (stop.kind != vpc::Stop::Exit && !stop.message.empty())
        words = stop.message.compare(0, words.size(), words) == 0 ? stop.message : words + ": " + stop.message;
    return words + " (status " + std::to_string(StatusOf(stop)) + ")";
}

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string EndingJson(const vpc::Stop& stop, const std::string& engine,
                       const std::vector<std::string>& leftBehind, const std::string& fields) {
    std::string out = "{\"ending\":" + JsonString(EndingName(stop.kind));
    if (stop.kind == vpc::Stop::Exit) out += ",\"exit_code\":" + std::to_string(stop.exitCode & 0xFF);
    out += ",\"status\":" + std::to_string(StatusOf(stop));
    out += ",\"engine\":" + JsonString(engine);
    out += ",\"message\":" + JsonString(stop.message);
    out += ",\"left_behind\":[";
    for (size_t i = 0; i < leftBehind.size(); ++i) out += (i ? "," : "") + JsonString(leftBehind[i]);
    return out + "]" + fields + "}";
}

std::string ErrorJson(const std::string& message, const std::string& engine) {
    return "{\"ending\":\"error\",\"status\":" + std::to_string(kStatusError) + ",\"engine\":" +
           JsonString(engine) + ",\"message\":" + JsonString(message) + "}";
}

}  // namespace kovsim
