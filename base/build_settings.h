// Build settings, fixed when the program is built (CMake cache values).
#ifndef KOVDOS_BASE_BUILD_SETTINGS_H
#define KOVDOS_BASE_BUILD_SETTINGS_H

#include <stdint.h>

// Engineering build: /n, /pB and /pN take effect, the banner shows the
// engineering tag, and the version policy always allows the update. A variable
// initialised from the build setting, so that tests can exercise both values.
extern uint16_t engineeringBuild;
// This utility's own compatibility number, compared with the images' records.
extern const uint16_t utilityVersion;
// The banner's notice line (ends in "\n\n").
extern const char bannerNotice[];
// The board maker's support web address that ends the "Please get the newest" lines.
extern const char supportWebAddress[];
// The key that the firmware's reset handler expects in SI.
extern const uint16_t resetKey;

#endif
