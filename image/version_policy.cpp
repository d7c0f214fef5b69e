#include "image/version_policy.h"

#include "base/build_settings.h"
#include "base/command_line.h"
#include "base/console.h"
#include "base/update_state.h"
#include "platform/libc/kstdio.h"

void ApplyVersionPolicy(uint16_t romVersionStr, const BootInfo* rom, const BootInfo* file,
                        uint16_t bootBlockDamaged) {
    if (romVersionStr > requiredUtilityVersion) requiredUtilityVersion = romVersionStr;
    // /pR: the file as it is, boot blocks included, whatever the versions say;
    // the way back to a saved BIOS.
    if (optPR) {
        updateAllowed = 1;
        optBootBlock = 1;
        kprintf("\n Every block that differs from the file is programmed, whatever the versions say.\n");
        kprintf("\n Advance Check.........\n");
        return;
    }
    if (rom->comvVersion < file->comvVersion) optBootBlock = 1;
    if ((rom->comvVersion <= file->comvVersion && requiredUtilityVersion <= utilityVersion) ||
        engineeringBuild) {
        updateAllowed = 1;
    } else {
        if (requiredUtilityVersion > utilityVersion) {
            kprintf("\n The utility is too old ,maybe it isn't compatible with this MB .\n");
            kprintf("\n Please get the newest utility on %s\n", supportWebAddress);
        }
        if (rom->comvVersion > file->comvVersion) {
            kprintf("\n The BIOS is too old ,maybe it isn't compatible with this MB .\n");
            kprintf("\n Please get the newest BIOS on %s\n", supportWebAddress);
        }
    }
    // A boot block that an interrupted update left erased or half-written
    // carries no trustworthy versions: it is programmed again in any case.
    if (updateAllowed) {
        if (rom->bootBlockVersion != file->bootBlockVersion) optBootBlock = 1;
        if (bootBlockDamaged) {
            optBootBlock = 1;
            kprintf("\n The boot block in the flash is damaged: it will be programmed again.\n");
        }
        kprintf("\n Advance Check.........\n");
    } else if (bootBlockDamaged) {
        ErrorLine("The boot block in the flash is damaged and this update may not program it.\n");
    }
}
