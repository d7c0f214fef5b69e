// The virtual clock: microseconds since the virtual PC was switched on. Nothing
// in the virtual PC waits for real time; services that take time on a real
// machine (an erase, a clock read) advance this clock instead.
#ifndef KOVDOS_VPC_CLOCK_H
#define KOVDOS_VPC_CLOCK_H

#include <cstdint>

namespace vpc {

class Clock {
public:
    // The time of day at power-on: 09:59:57, three seconds before a minute,
    // hour and tens-of-seconds carry, so a wait of a few seconds crosses them.
    static constexpr uint32_t kStartSecondOfDay = 9 * 3600 + 59 * 60 + 57;

    uint64_t now() const { return now_; }
    void advance(uint64_t us) { now_ += us; }

    // Time of day (24-hour) at virtual time `us`.
    static void timeOfDay(uint64_t us, uint8_t& hours, uint8_t& minutes, uint8_t& seconds);

private:
    uint64_t now_ = 0;
};

inline uint8_t ToBcd(unsigned v) { return static_cast<uint8_t>(((v / 10) % 10) << 4 | (v % 10)); }

}  // namespace vpc

#endif
