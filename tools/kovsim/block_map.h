// The block map: a picture (SVG) of what a run did to each block of the flash,
// in the words of kovsim's summary. A band on top says at a glance whether the
// update was done; the caption names the board, the program's arguments, the
// image, the ending with the exit code's keyword and meaning, and the
// whole-flash verdict; the block where the run stopped is drawn as the
// failure, whatever stopped it.
#ifndef KOVDOS_TOOLS_KOVSIM_BLOCK_MAP_H
#define KOVDOS_TOOLS_KOVSIM_BLOCK_MAP_H

#include <string>

#include "tools/kovsim/run_summary.h"

namespace kovsim {

struct MapCaption {
    std::string boardName;
    std::string arguments;  // the program's, as typed after KOVDOS: "/q /iDEMO.ROM"
    std::string ending;     // EndingPhrase with the exit code's meaning
    bool done = false;      // UpdateDone
};

std::string BlockMapSvg(const MapCaption& caption, const RunSummary& summary);

// How the map draws a state: a fill, a texture over it (one of the map's
// patterns, "" for none) and the colour of the text on it.
struct MapLook {
    const char* fill;
    const char* pattern;
    const char* ink;
};
MapLook MapLookOf(BlockState state);

}  // namespace kovsim

#endif
