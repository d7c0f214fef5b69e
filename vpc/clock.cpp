#include "vpc/clock.h"

namespace vpc {

void Clock::timeOfDay(uint64_t us, uint8_t& hours, uint8_t& minutes, uint8_t& seconds) {
    uint64_t s = (kStartSecondOfDay + us / 1000000u) % 86400u;
    hours = static_cast<uint8_t>(s / 3600);
    minutes = static_cast<uint8_t>(s / 60 % 60);
    seconds = static_cast<uint8_t>(s % 60);
}

}  // namespace vpc
