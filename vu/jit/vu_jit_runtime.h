#pragma once
// The runtime calls of compiled VU code: operations it does not emit inline. Every
// call takes the VectorUnit (and the pair index where it reads the analysis record)
// and uses the Windows x64 convention, like the code that calls it. A call may move
// `cycle` and change specialMask; compiled code reloads both after a spilling call.
// Results compiled code writes back itself go to `out` (four lanes).

#include <cstdint>

class VectorUnit;

#define VU_JIT_CALL __attribute__((ms_abi))

// Commits the ring slots due at `cycle` (the flag-event routine's target).
VU_JIT_CALL void vuJitFlagEvent(VectorUnit* vu, uint64_t cycle);
// CLIP: judges fs.xyz against |ft.w| and queues the clipping flag 4 cycles ahead.
VU_JIT_CALL void vuJitClip(VectorUnit* vu, uint32_t pair);
VU_JIT_CALL void vuJitFcset(VectorUnit* vu, uint32_t pair);
VU_JIT_CALL void vuJitFsset(VectorUnit* vu, uint32_t pair);
// mode 0 (fast): clamps the lanes of `result` the dest mask selects. Modes 2 (single)
// and 3 (multiply-accumulate): the stored form and MAC/status flags of the result
// (mode 3 also the product flags into the sticky field), queued 4 cycles ahead.
VU_JIT_CALL void vuJitUpperFlags(VectorUnit* vu, uint32_t pair, uint32_t* result, uint32_t mode);
// DIV, SQRT, RSQRT, after waiting for the previous division.
VU_JIT_CALL void vuJitDivOp(VectorUnit* vu, uint32_t pair);
// WAITP and the EFU operations, after waiting for the EFU.
VU_JIT_CALL void vuJitEfuOp(VectorUnit* vu, uint32_t pair);
VU_JIT_CALL void vuJitFtoi(VectorUnit* vu, uint32_t pair, uint32_t* out);
// RNEXT and RGET broadcast R into `out`; RINIT and RXOR change R only.
VU_JIT_CALL void vuJitRandomOp(VectorUnit* vu, uint32_t pair, uint32_t* out);
VU_JIT_CALL void vuJitXgkick(VectorUnit* vu, uint32_t pair);
// Steps an active transfer up to `cycle` and plans the next window.
VU_JIT_CALL void vuJitXgkickCatchUp(VectorUnit* vu);
// Program end: everything in flight lands, the run stops.
VU_JIT_CALL void vuJitSyncAll(VectorUnit* vu);
// P and Q retirement; with wait, cycle first moves (capped at the budget end) to the
// last pending P / the pending Q.
VU_JIT_CALL void vuJitRetireP(VectorUnit* vu, uint32_t wait);
VU_JIT_CALL void vuJitRetirePNoWait(VectorUnit* vu);
VU_JIT_CALL void vuJitRetireQ(VectorUnit* vu, uint32_t wait);
// The waits of a pair before it issues (the division unit, the EFU, P, a running
// transfer), as the interpreters' stall does them; the cycle never passes the budget end.
VU_JIT_CALL void vuJitPairWait(VectorUnit* vu, uint32_t pair);
