// Saving the flash contents to the /o file.
#ifndef KOVDOS_FLASH_SAVE_BIOS_H
#define KOVDOS_FLASH_SAVE_BIOS_H

void SaveBiosToFile(void);

#endif
