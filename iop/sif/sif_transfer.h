#pragma once
// The SIF library's transfer and IOP-service stubs on the EE side. The IOP runs in this
// process, so every transfer is a synchronous copy between EE memory and IOP RAM,
// finished before the stub returns, with the IOP core ticked before and after it.
// (SifSetDma and SifDmaStat are EE kernel calls: kernel/sif_syscalls.h.)

#include <cstdint>

#include "runtime/r5900_context.h"

class PS2Runtime;

namespace ps2_stubs {

// a0 record, a1 IOP source, a2 EE destination, a3 size (signed). Copies IOP to EE and
// writes source, destination and size at record + 16/20/24. v0 0, or -1 on failure; a
// size of 0 or below does nothing and answers 0.
void sceSifGetOtherData(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
// a0 size: an IOP heap block aligned to 64, 0 when there is none.
void sceSifAllocIopHeap(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
// a1 size (a0 and a2 ignored): as sceSifAllocIopHeap.
void sceSifAllocSysMemory(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
// a0 block start: 0 when freed, -1 otherwise.
void sceSifFreeIopHeap(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
// Resets the IOP core; v0 1.
void sceSifResetIop(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
// v0 = a0, v0 = a1.
void sifEchoA0(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sifEchoA1(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);

}  // namespace ps2_stubs
