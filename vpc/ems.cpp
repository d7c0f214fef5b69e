#include "vpc/ems.h"

#include "vpc/pc.h"

namespace vpc {

Ems::Ems(Pc& pc) : pc_(pc) {}

void Ems::int67(Regs& r) {
    switch (r.ah()) {
    case 0x40: r.setAh(0); break;  // status: manager and hardware working
    case 0x41:                     // page frame segment
        r.setAh(0);
        r.setBx(0xD000);
        break;
    case 0x42:  // unallocated and total pages: none to give
        r.setAh(0);
        r.setBx(0);
        r.setDx(0);
        break;
    case 0x46:  // version 4.0
        r.setAh(0);
        r.setAl(0x40);
        break;
    default: r.setAh(0x84); break;  // function not defined
    }
    (void)pc_;
}

}  // namespace vpc
