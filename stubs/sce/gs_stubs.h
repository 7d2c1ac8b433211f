#pragma once
// The guest graphics library: display and draw environments, the double buffer, the GS
// setting record, reset, image uploads, path and vertical-blank sync.
//
// Display environments go straight into the privileged registers of PS2Memory (relaxed
// atomic stores, read by the main thread's display build); draw environments go one
// register at a time into the GS core under its register lock. Every GS change is
// skipped while PS2Runtime::syncCoreSubsystems is false; the guest records are still
// filled and the usual results returned.
//
// Records (little-endian, in guest memory; each read or written whole through the
// length-checked guest pointer, so none reaches past RDRAM or the scratchpad):
//   GsDisplayEnv 40 bytes: PMODE, SMODE2, DISPFB, DISPLAY, BGCOLOR (u64 each)
//   GsDrawEnv 128 bytes: eight A+D pairs (FRAME_1, ZBUF_1, XYOFFSET_1, SCISSOR_1,
//     PRMODECONT, COLCLAMP, DTHE, TEST_1)
//   GsClearPacket 96 bytes: six A+D pairs drawing one sprite over the frame
//   GsDoubleBuffer 560 bytes: two display environments, then per buffer a GIF tag, a
//     draw environment and a clear packet (or zeros)
//   GsLoadImage 12 bytes: x, y, width, height, buffer base (u16), buffer width, psm (u8)
// The GS setting record (interlace, video mode, field mode, spare) is process-wide and
// published as the word at scratchpad offset 0x100 (guest 0x70000100).

#include <cstdint>
#include <vector>

#include "platform/state_limits.h"
#include "runtime/r5900_context.h"

class PS2Runtime;

namespace ps2_stubs {

struct GsSettingRecord {
    uint8_t interlace = 0;
    uint8_t videoMode = 0;
    uint8_t fieldMode = 0;
    uint8_t spare = 0;
};

GsSettingRecord gsSettingRecord();
void gsSetSettingRecord(const GsSettingRecord& record);

// Fills 128 bytes / 96 bytes in host memory.
void gsBuildDrawEnv(uint8_t* out, int32_t w, int32_t h, uint32_t fbp, uint32_t fbw, uint32_t psm, uint32_t zbp,
                    uint32_t zpsm, uint32_t ztest, uint32_t dither);
void gsBuildClearPacket(uint8_t* out, int32_t w, int32_t h, uint32_t colour, uint32_t ztest, uint32_t context);

struct GsArgs3 {
    uint32_t a, b, c;
};
// Arguments after a3: (t0, t1[, t2]) when any of them is non-zero or the stack words
// are all zero; otherwise the words at sp + 16, sp + 20[, sp + 24].
GsArgs3 gsFetchArgs2(const uint8_t* rdram, const R5900Context& ctx);
GsArgs3 gsFetchArgs3(const uint8_t* rdram, const R5900Context& ctx);

// Bytes per image row; 0xFFFFFFFF when the width overflows the count.
uint32_t gsImageRowBytes(uint32_t psm, uint32_t width);

// The GS setting piece of the kernel save-state chunk: u32 version 1, the four bytes.
void gsStubStateSave(std::vector<uint8_t>& out);
bool gsStubStateRestore(const uint8_t* data, uint64_t length, uint64_t& cursor, StateCommits* later = nullptr);

void sceGsGetGParam(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceGsPutDispEnv(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceGsPutDrawEnv(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceGsSetDefDispEnv(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceGsSetDefDrawEnv(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceGsSetDefDBuff(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceGsSwapDBuff(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceGsZbufAddr(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);

void sceGsResetGraph(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceGsSetDefLoadImage(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceGsExecLoadImage(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceGsSyncPath(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceGsSyncV(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceGsSyncVCallback(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);

}  // namespace ps2_stubs
