// Unicorn's saved context, which the engine reads and patches where the API
// has no register for it: the processor's "exception in flight" marker and
// the segment caches (base and limit), both found by calibration runs.
#include "tools/kovsim/cpu_engine_internal.h"

#include <cstring>
#include <vector>

namespace kovsim {

namespace {

// Unicorn 2.0.1 never clears the processor's "exception in flight" marker
// after a fault it hands to the interrupt hook, so the second fault comes in
// as a double fault and the third ends emulation as a triple fault. The
// marker lives in the opaque saved context; a short run with two divide
// errors finds it: it reads -1 before, 0 after the first (#DE) and 8 after
// the second (#DF).
struct Calibration {
    std::vector<std::vector<uint8_t>> snapshots;
};

void calibrationHook(uc_engine* uc, uint32_t, void* user) {
    auto* cal = static_cast<Calibration*>(user);
    size_t size = uc_context_size(uc);
    uc_context* ctx = nullptr;
    if (uc_context_alloc(uc, &ctx) != UC_ERR_OK) return;
    uc_context_save(uc, ctx);
    cal->snapshots.emplace_back(reinterpret_cast<uint8_t*>(ctx), reinterpret_cast<uint8_t*>(ctx) + size);
    uc_context_free(ctx);
    uint32_t ip = 0;
    uc_reg_read(uc, UC_X86_REG_EIP, &ip);
    ip = (ip + 2) & 0xFFFF;  // past the two-byte DIV
    uc_reg_write(uc, UC_X86_REG_EIP, &ip);
    if (cal->snapshots.size() >= 2) uc_emu_stop(uc);
}

// The hidden part of the segment registers (base, limit) in the saved
// context: DS is found by its selector and base after a real-mode load; the
// six caches lie in the order ES, CS, SS, DS, FS, GS, 24 bytes apart.
long calibrateSegments() {
    uc_engine* uc = nullptr;
    if (uc_open(UC_ARCH_X86, UC_MODE_16, &uc) != UC_ERR_OK) return -1;
    long found = -1;
    uint32_t ds = 0x1234, es = 0x2345;
    uc_reg_write(uc, UC_X86_REG_DS, &ds);
    uc_reg_write(uc, UC_X86_REG_ES, &es);
    size_t size = uc_context_size(uc);
    uc_context* ctx = nullptr;
    if (uc_context_alloc(uc, &ctx) == UC_ERR_OK) {
        uc_context_save(uc, ctx);
        const uint8_t* b = reinterpret_cast<const uint8_t*>(ctx);
        auto cacheAt = [&](size_t off, uint32_t sel) {
            uint32_t s, limit;
            uint64_t base;
            std::memcpy(&s, b + off, 4);
            std::memcpy(&base, b + off + 8, 8);
            std::memcpy(&limit, b + off + 16, 4);
            return s == sel && base == uint64_t(sel) * 16u && limit == 0xFFFF;
        };
        for (size_t off = 72; off + 24 <= size; off += 4)
            if (cacheAt(off, 0x1234) && cacheAt(off - 72, 0x2345)) {
                found = found == -1 ? static_cast<long>(off) - 72 : -2;
            }
        uc_context_free(ctx);
    }
    uc_close(uc);
    return found >= 0 ? found : -1;
}

long calibrate() {
    uc_engine* uc = nullptr;
    if (uc_open(UC_ARCH_X86, UC_MODE_16, &uc) != UC_ERR_OK) return -1;
    long found = -1;
    std::vector<uint8_t> page(0x1000, 0xF4);
    // xor ax,ax; xor bl,bl; div bl; div bl; hlt
    const uint8_t code[] = {0x31, 0xC0, 0x30, 0xDB, 0xF6, 0xF3, 0xF6, 0xF3, 0xF4};
    std::memcpy(page.data() + 0x100, code, sizeof code);
    Calibration cal;
    uc_hook hook;
    if (uc_mem_map_ptr(uc, 0, page.size(), UC_PROT_ALL, page.data()) == UC_ERR_OK &&
        uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(calibrationHook), &cal, 1, 0) ==
            UC_ERR_OK) {
        size_t size = uc_context_size(uc);
        uc_context* ctx = nullptr;
        if (uc_context_alloc(uc, &ctx) == UC_ERR_OK) {
            uc_context_save(uc, ctx);
            std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(ctx), reinterpret_cast<uint8_t*>(ctx) + size);
            uc_context_free(ctx);
            uint32_t sp = 0x0F00;
            uc_reg_write(uc, UC_X86_REG_ESP, &sp);
            uc_emu_start(uc, 0x100, ~0ull, 1000000, 0);
            if (cal.snapshots.size() == 2) {
                for (size_t off = 0; off + 4 <= size; off += 4) {
                    int32_t a, b, c;
                    std::memcpy(&a, &before[off], 4);
                    std::memcpy(&b, &cal.snapshots[0][off], 4);
                    std::memcpy(&c, &cal.snapshots[1][off], 4);
                    if (a == -1 && b == 0 && c == 8) {
                        found = found == -1 ? static_cast<long>(off) : -2;
                    }
                }
            }
        }
    }
    uc_close(uc);
    return found >= 0 ? found : -1;
}

}  // namespace

long ExceptionInFlightOffset() {
    static const long offset = calibrate();
    return offset;
}

long SegmentCacheOffset() {
    static const long offset = calibrateSegments();
    return offset;
}

namespace cpu {

void Engine::readSegments() {
    if (segmentCaches_ < 0) return;
    uc_context* ctx = nullptr;
    if (uc_context_alloc(uc_, &ctx) != UC_ERR_OK) return;
    if (uc_context_save(uc_, ctx) == UC_ERR_OK) {
        const uint8_t* b = reinterpret_cast<const uint8_t*>(ctx) + segmentCaches_;
        for (size_t i = 0; i < segments_.size(); ++i) {
            uint32_t selector, limit;
            uint64_t base;
            std::memcpy(&selector, b + i * 24, 4);
            std::memcpy(&base, b + i * 24 + 8, 8);
            std::memcpy(&limit, b + i * 24 + 16, 4);
            segments_[i] = {static_cast<uint16_t>(selector), static_cast<uint32_t>(base), limit};
        }
    }
    uc_context_free(ctx);
}

void Engine::setSeg(int id, uint16_t v) {
    int cache = -1;
    switch (id) {
    case UC_X86_REG_ES: cache = kES; break;
    case UC_X86_REG_SS: cache = kSS; break;
    case UC_X86_REG_DS: cache = kDS; break;
    case UC_X86_REG_FS: cache = kFS; break;
    case UC_X86_REG_GS: cache = kGS; break;
    default: break;
    }
    const uint32_t keep = cache >= 0 ? segments_[cache].limit : 0xFFFF;
    uint32_t wide = v;
    uc_reg_write(uc_, id, &wide);
    if (cache < 0 || segmentCaches_ < 0) return;
    segments_[cache].selector = v;
    segments_[cache].base = uint32_t(v) * 16u;
    if (keep == 0xFFFF) return;
    uc_context* ctx = nullptr;
    if (uc_context_alloc(uc_, &ctx) != UC_ERR_OK) return;
    if (uc_context_save(uc_, ctx) == UC_ERR_OK) {
        std::memcpy(reinterpret_cast<uint8_t*>(ctx) + segmentCaches_ + cache * 24 + 16, &keep, 4);
        uc_context_restore(uc_, ctx);
    }
    uc_context_free(ctx);
}

void Engine::clearExceptionInFlight() {
    if (inFlightOffset_ < 0) return;
    uc_context* ctx = nullptr;
    if (uc_context_alloc(uc_, &ctx) != UC_ERR_OK) return;
    if (uc_context_save(uc_, ctx) == UC_ERR_OK) {
        const int32_t none = -1;
        std::memcpy(reinterpret_cast<uint8_t*>(ctx) + inFlightOffset_, &none, sizeof none);
        uc_context_restore(uc_, ctx);
    }
    uc_context_free(ctx);
}

}  // namespace cpu

}  // namespace kovsim
