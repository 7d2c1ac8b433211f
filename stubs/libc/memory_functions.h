#pragma once
// Guest memory-block functions and the guest's pseudo-random generator over guest memory.
//
// Arguments are the 32-bit slots a0-a2. Lengths above 32 MiB are cut to 32 MiB with a
// "[name] size clamp from 0x.. to 0x2000000" line (at most 16 lines per name per run).
// memcpy, memset and memclr work in chunks bounded by the end of each pointer's region,
// so a block that runs off the end of RDRAM continues at offset 0 and one that runs off
// the scratchpad continues at 0x70004000 (= RDRAM offset 0). memmove, memchr and memcmp
// treat each byte address on its own. A pointer that does not translate (no RDRAM, no
// scratchpad published) ends the work silently where it stands.

#include <cstdint>

#include "runtime/r5900_context.h"

class PS2Runtime;

namespace ps2_stubs {

inline constexpr uint32_t kGuestMemopMaxSize = 0x2000000u;
inline constexpr uint32_t kGuestMemopClampLines = 16;

// The size clamp of memclr, memcmp, memcpy, memmove and memset (a null name is "memop").
uint32_t clampGuestMemopSize(uint32_t length, const char* operation);

// v0 = guest address of the first byte equal to a1's low byte within a2 bytes, else 0.
void memchr(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
// a0 block, a1 length; v0 = a0.
void memclr(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
// First unequal bytes' difference (unsigned bytes, -255..255); an untranslatable byte of
// block 1 alone gives -1, of block 2 alone 1, of both 0.
void memcmp(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void memcpy(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);   // v0 = a0
void memmove(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);  // v0 = a0, overlap safe
void memset(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);   // v0 = a0

// v0 = host rand() & 0x7FFF; srand seeds the host generator with a0, v0 = 0.
void rand(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void srand(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);

}  // namespace ps2_stubs
