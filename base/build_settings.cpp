/*
 * Turns the KOVDOS_ build macros into linkable objects that other units read through externs.
 */
#include "base/build_settings.h"

uint16_t engineeringBuild = KOVDOS_ENGINEERING_BUILD;
const uint16_t utilityVersion = KOVDOS_UTILITY_VERSION;
const char bannerNotice[] = KOVDOS_BANNER_NOTICE "\n\n";
const char supportWebAddress[] = KOVDOS_SUPPORT_URL;
const uint16_t resetKey = KOVDOS_RESET_KEY;
