// The tag rule and the save's verdict of TAGCHECK.EXE.
#include "tools/tagcheck/tag_rule.h"

#include "platform/libc/kstring.h"

bool TagNamesFilesOfItsOwn(const char* tag) {
    uint32_t length = 0;
    for (const char* p = tag; *p; ++p, ++length) {
        int c = ktoupper(*p);
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    if (length == 0 || length > 8) return false;
    return !(length == 3 && ktoupper(tag[0]) == 'N' && ktoupper(tag[1]) == 'E' && ktoupper(tag[2]) == 'W');
}

uint8_t SaveVerdict(bool saveExists, uint32_t saveSize, bool imageExists, uint32_t imageSize) {
    if (!saveExists) return TAG_NO_SAVE;
    if (imageExists && imageSize != 0 && saveSize == imageSize) return TAG_SAVE_KEPT;
    return TAG_SAVE_PARTIAL;
}
