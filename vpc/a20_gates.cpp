#include "vpc/a20_gates.h"

#include "vpc/memory.h"

namespace vpc {

A20Gates::A20Gates(Memory& memory, Rule rule, bool kbc, bool port92, bool line)
    : memory_(memory), rule_(rule), kbc_(kbc), port92_(port92) {
    memory_.setA20(line);
}

void A20Gates::apply(bool lastWritten) {
    memory_.setA20(rule_ == Rule::Last ? lastWritten : (kbc_ || port92_));
}

void A20Gates::writeKbc(bool on) {
    kbc_ = on;
    apply(on);
}

void A20Gates::writePort92(bool on) {
    port92_ = on;
    apply(on);
}

void A20Gates::writeBoth(bool on) {
    kbc_ = port92_ = on;
    apply(on);
}

}  // namespace vpc
