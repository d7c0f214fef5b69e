// Whether the /i file may be used at all: size, ROM identifier, boot block.
#ifndef KOVDOS_IMAGE_ROM_ACCEPTANCE_H
#define KOVDOS_IMAGE_ROM_ACCEPTANCE_H

#include <stdint.h>

#include "base/exit_codes.h"

ExitCode CheckRomFile(void);
uint16_t CheckRomFileSize(void);
ExitCode CheckBootBlock(void);

#endif
