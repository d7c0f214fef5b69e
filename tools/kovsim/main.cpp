// kovsim: the kovdos program on a virtual board (see docs/kovsim.md).
#include "tools/kovsim/command_line.h"

int main(int argc, char** argv) { return kovsim::Main(argc, argv); }
