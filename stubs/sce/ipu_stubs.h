#pragma once
// The guest's IPU initialisation. sceIpuInit first lets the game's own routine at
// 0x126428 run (a nested guest call with a0 = 1 on a stack of the scheduler's), when the
// function tables hold one, then performs the library's register sequence: reset, clear
// the bit stream, preload the intra and non-intra quantiser matrices, the colour look-up
// table and the thresholds through the input FIFO, reset again. The table quadwords come
// from fixed addresses in the game's executable; ten FIFO writes a call.

#include <cstdint>

#include "runtime/r5900_context.h"

class PS2Runtime;

namespace ps2_stubs {

// The register sequence; v0 of ctx = 0 (all 128 bits). A refused register write throws.
void ipuResetAndLoadTables(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);

void sceIpuInit(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);

// Test seam: every quadword fed to the input FIFO is also handed to this observer, in
// order; nullptr removes it.
using IpuFifoObserver = void (*)(const uint8_t quad[16]);
void setIpuFifoObserverForTest(IpuFifoObserver observer);

}  // namespace ps2_stubs
