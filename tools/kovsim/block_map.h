// The block map: a picture (SVG) of what a run did to each block of the flash,
// in the words of kovsim's summary, with the run's ending in its title.
#ifndef KOVDOS_TOOLS_KOVSIM_BLOCK_MAP_H
#define KOVDOS_TOOLS_KOVSIM_BLOCK_MAP_H

#include <string>
#include <vector>

#include "tools/kovsim/block_fates.h"

namespace kovsim {

// `ending` names how the run ended ("exit code 43h (status 67)").
std::string BlockMapSvg(const std::string& boardName, const std::vector<BlockFate>& fates, const std::string& ending);

}  // namespace kovsim

#endif
