#pragma once
// IOP memory as the interpreter's bus: aligned accesses inside RAM go straight to it
// (stores mark the written map and test the code word), the rest through the map. It is
// a header so the executor's run loop inlines the whole step instead of calling it.

#include <cstdint>
#include <cstring>

#include "iop/machine/iop_interpreter.h"
#include "iop/machine/iop_memory.h"

namespace qorv::iop::detail {

struct IopMemoryBus {
    IopMemory& m;
    static uint32_t phys(uint32_t a) { return a & IopMemory::kAddressMask; }

    uint32_t fetch(uint32_t pc) { return load32(pc); }
    uint8_t load8(uint32_t a) { return m.read8(a); }
    uint16_t load16(uint32_t a) {
        const uint32_t p = phys(a);
        if (p < IopMemory::kRamSize) {
            uint16_t v;
            std::memcpy(&v, m.ram() + p, 2);
            return v;
        }
        return m.read16(a, p);
    }
    uint32_t load32(uint32_t a) { return readIopWord(m, a); }
    void store8(uint32_t a, uint8_t v) { m.write8(a, v); }
    void store16(uint32_t a, uint16_t v) { m.write16(a, phys(a), v); }
    void store32(uint32_t a, uint32_t v) {
        const uint32_t p = phys(a);
        if (!m.ramWrite32(p, v)) m.write32(a, p, v);
    }
};

inline bool iopInterpretStepInline(IopMemory& memory, IopCpuState& cpu) {
    IopMemoryBus bus{memory};
    return iopInterpretStepOn(bus, cpu);
}

}  // namespace qorv::iop::detail
