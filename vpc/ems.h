// The presence of an expanded-memory manager: the "EMMXXXX0" device name at
// offset 0Ah of the INT 67h vector's segment, and the status functions of
// INT 67h. No pages are mapped.
#ifndef KOVDOS_VPC_EMS_H
#define KOVDOS_VPC_EMS_H

#include "vpc/regs.h"

namespace vpc {

class Pc;

class Ems {
public:
    explicit Ems(Pc& pc);
    void int67(Regs& r);

private:
    Pc& pc_;
};

}  // namespace vpc

#endif
