// What the virtual DOS's files share: the longest name a call takes and the
// hex digits of its log lines. Only vpc/dos*.cpp include it.
#ifndef KOVDOS_VPC_DOS_INTERNAL_H
#define KOVDOS_VPC_DOS_INTERNAL_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace vpc {

constexpr uint32_t kMaxPath = 128;

inline std::string Hex(uint32_t v, int digits) {
    char b[16];
    std::snprintf(b, sizeof b, "%0*X", digits, v);
    return b;
}

}  // namespace vpc

#endif
