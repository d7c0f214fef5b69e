// The check of the version records on the update path: every flash block is
// read through the service and handed to the record search, the block plan
// and the flash boot-block check; then the file's records are read, shown
// with /pV, and the update policy decides.
#ifndef KOVDOS_DRIVER_ROM_INFO_CHECK_H
#define KOVDOS_DRIVER_ROM_INFO_CHECK_H

// Closes romFile (the image is loaded by then) and reads the file's records
// through romInfoFile. Ends the program itself when a block cannot be read or
// the file cannot be opened again.
void CompareRomInfo(void);

#endif
