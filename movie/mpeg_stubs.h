/*
 * Declares twenty handlers that share one signature, so a single function-pointer type fits them
 * all. None returns a value: whatever a handler reports has to go back through the memory pointer,
 * the CPU context or the runtime it is given. The declarations hold no state of their own and fix
 * no order of calls.
 */
#pragma once
// The guest's movie library, answered on the host: one MpegHandleState per guest
// handle, decoding through FFmpeg. Bound like every stub (stubs/guest_stub.h).

#include "runtime/guest_stub.h"

namespace ps2_stubs {

void sceMpegInit(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceMpegCreate(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceMpegDelete(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceMpegAddBs(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceMpegAddCallback(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceMpegAddStrCallback(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceMpegDemuxPss(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceMpegDemuxPssRing(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceMpegGetPictureRAW8(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceMpegGetPictureRAW8xy(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceMpegIsEnd(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceMpegIsRefBuffEmpty(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
// These eight go by names of their own instead of sceMpeg ones. They keep the same three
// parameters and void result, so they can be bound the same way as the handlers above.
void mpegStubPictureHeight(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void mpegStubPictureWidth(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void mpegStubGetOption(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void mpegStubSetOption(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void mpegStubAcceptValue(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void mpegStubDrainDecoder(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void mpegStubResetHandle(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void mpegStubClearRecords(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);

}  // namespace ps2_stubs
