#pragma once
// The EE kernel calls of the SIF (118-122 and their negative forms) and the OSD word
// normaliser the kernel's configuration calls share with the SIF RPC layer.

#include <cstdint>

#include "runtime/r5900_context.h"

class PS2Runtime;

namespace ps2_syscalls {

// v0 = -1 (low 64 bits all ones): every transfer completes at once.
void SifDmaStat(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
// a0 = array of 16-byte descriptors {EE source, IOP destination, size, attributes},
// a1 = their count (1..32). Copies every transfer into IOP memory now, raises DMAC
// cause 5 and answers a transfer id (never 0). Sizes of 0 or below are skipped. 0 and
// nothing copied for a0 = 0, a bad count, or any descriptor that does not translate, is
// larger than 32 MiB, reads unmapped EE bytes or writes outside IOP RAM.
void SifSetDma(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
// a0 = register number, a1 = value; answers the previous value (0 when never written).
void SifSetReg(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
// a0 = register number; answers its value (0 when never written).
void SifGetReg(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);

// The SIF command state as after start-up, registers included
// (ps2_stubs::sifCommandTableResetLocked).
void resetSifRegisters();

// Bits 16-31 and 0-12 kept, except bits 1-2 cleared when both are set; the version
// field (bits 13-15) becomes 1 when it is above 2.
uint32_t sanitizeOsdConfigParam(uint32_t word);
// The same rule under its older name.
inline uint32_t normalizeOsdConfigParam(uint32_t word) { return sanitizeOsdConfigParam(word); }

}  // namespace ps2_syscalls
