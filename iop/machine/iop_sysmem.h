#pragma once
// The IOP kernel's memory library ("sysmem") and the heap library ("heaplib"), served on
// the one IOP heap arena (0x120000-0x1F0000) of IopMemory. There is no per-heap
// bookkeeping: a heap is a 16-byte block of the arena and every allocation made "from"
// it is an arena block of its own, so freeing a heap frees none of them. Neither
// library keeps state.

#include <cstdint>

#include "iop/host/iop_host.h"
#include "iop/machine/iop_cpu_state.h"

namespace qorv::iop::detail {

class IopMemory;

class SysmemHle {
public:
    SysmemHle(IopHost& host, IopMemory& memory) : host_(host), memory_(memory) {}
    // Functions 4 to 10, 14 and 15.
    bool handle(uint16_t function, IopCpuState& cpu);

private:
    IopHost& host_;
    IopMemory& memory_;
};

class HeaplibHle {
public:
    explicit HeaplibHle(IopMemory& memory) : memory_(memory) {}
    // Functions 4 to 8, 11 and 15.
    bool handle(uint16_t function, IopCpuState& cpu);

private:
    IopMemory& memory_;
};

}  // namespace qorv::iop::detail
