#pragma once
// VU0 macro mode from the EE side: copying the VU0 registers between an
// R5900Context and VU0, and the VCALLMS / VCALLMSR microprogram call
// (PS2Runtime::vu0CallMicroProgram, defined in vu0_macro.cpp).

#include <atomic>
#include <cstdint>

#include "runtime/r5900_context.h"

class VectorUnit;

// Loads VU0's register file from the context: integer registers sign-extended, R
// kept to its mantissa with the value in [1, 2), flags, TOP and the D/T-bit enables
// from FBRST bits 2 and 3; vf0/vi0 forced to their constants and the stop state cleared.
void syncVu0FromContext(const R5900Context& ctx, VectorUnit& vu0);

// Copies VU0's state after a microprogram back into the context (both clip-flag
// copies, TPC and vuPc, VPU-STAT stop bits with bits 8-15 kept).
void copyVu0ToContext(const VectorUnit& vu0, R5900Context& ctx);

// Profiling statistics of VCALLMS (only counted while LUMBREL_PROFILE was on at the
// first call): all calls, and calls split by whether VU0 was idle afterwards.
struct Vu0CallCounters {
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> idleAfter{0};
    std::atomic<uint64_t> busyAfter{0};
};
Vu0CallCounters& vu0CallCounters();
