#pragma once
// Guest heap entry points: allocations come from the runtime's guest heap
// (PS2Runtime::guestMalloc / guestCalloc / guestFree, 16-byte aligned), so guest memory
// handed out here is the same heap the kernel's and the other stubs' allocations use.
// A failed allocation answers 0, as the guest library does.

#include <cstdint>

#include "runtime/r5900_context.h"

class PS2Runtime;

namespace ps2_stubs {

void malloc(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);     // a0 size
void free(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);       // a0 address; v0 unchanged
void _malloc_r(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);  // a0 reent (ignored), a1 size
void _calloc_r(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);  // a0 reent, a1 count, a2 size
void _free_r(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);    // a0 reent, a1 address
// Single-byte locale: a0 reent, a1 wide-character destination (may be 0), a2 source,
// a3 count. v0 = 0 for count <= 0, a null source or a zero byte; 1 for any other byte
// (stored zero-extended as a 32-bit word at a1); -1 when the source does not translate.
void _mbtowc_r(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);

}  // namespace ps2_stubs
