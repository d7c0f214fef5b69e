// Why a run on the virtual PC ended. The virtual PC never throws: a service
// that ends the run records it here and the engine stops the program.
#ifndef KOVDOS_VPC_STOP_H
#define KOVDOS_VPC_STOP_H

#include <string>

namespace vpc {

struct Stop {
    enum Kind { None, Exit, Reset, PowerLoss, Fault, Timeout };
    Kind kind = None;
    int exitCode = 0;      // Exit: the process exit status (low 8 bits)
    std::string message;   // Fault, Timeout: what went wrong
};

}  // namespace vpc

#endif
