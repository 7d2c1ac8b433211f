#pragma once
// Movie playback on top of the handle state: the CD-stream feed (stream start, reads,
// end, the host's live refill and the start-up prefetch), the guest's stream callbacks
// (packets in guest memory passed by address, host packets placed into the guest's ring
// for the length of the call), and picture delivery paced by the vertical blank and,
// once the movie's sound plays, by its clock.

#include <cstdint>
#include <vector>

#include "movie/mpeg_state.h"
#include "runtime/guest_stub.h"

class CdvdMovieHooks;

// --- the CD stream -----------------------------------------------------------------------
void mpegOnCdStreamStart(PS2Runtime* runtime);
// The stream start's state work (caller holds the mutex).
void mpegStartStreamLocked();
void mpegOnCdStreamRead(uint64_t bytes, bool reachedEnd);
void mpegOnCdStreamEnd(PS2Runtime* runtime);
// Movie bytes the host read from the disc: to every handle of the current stream, or to
// the prefetch while none exists. Returns the bytes accepted (all of them, 0 before any
// stream or after its end).
uint64_t mpegLiveRefill(const uint8_t* bytes, uint64_t length, PS2Runtime* runtime);
// Caller holds the mutex: ends every live handle (the rest of its input taken as final,
// its decoder drained) and lists every handle.
void mpegFinishAllHandles(std::vector<uint32_t>& finished, bool& changed);
// The CD layer's view of the above.
CdvdMovieHooks& mpegCdvdHooks();

// --- stream callbacks ----------------------------------------------------------------------
inline constexpr uint32_t kMpegRingBytes = 0x50000;
// Caller holds the mutex: moves up to maxCount staged packets of the handle that have
// stream callbacks for their type to out, oldest first (none while one is in flight).
void mpegTakeStagedEvents(uint32_t handle, std::vector<MpegStreamCallbackEvent>& out, size_t maxCount);

// Writes a picture into a guest buffer as 16x16 macroblocks of RGBA, column after
// column, alpha 0x80 and the padding 00 00 00 80; false when the buffer does not lie
// inside one region of guest memory.
bool mpegWriteMacroblocks(uint8_t* rdram, uint32_t image, const MpegDecodedFrame& picture);
// Opaque black in the same layout: (width + 15) / 16 columns (20 for 0) of the height
// rounded up to 16 (240 for 0).
void mpegFillBlackPicture(uint8_t* rdram, uint32_t image, int32_t width, int32_t height);
// Pictures to drop so the pictures keep up with the movie's sound (0 unless armed, the
// clock has passed its base and more than one picture waits); `expected` the picture
// count the clock asks for.
size_t mpegCatchUpCount(const MpegHandleState& state, double clock, uint64_t& expected);
// A picture's duration in 32.32 vsyncs.
uint64_t mpegPictureDuration(const MpegHandleState& state, const MpegDecodedFrame& picture);
// The vsync a time stamp is due at, from the state's anchor (33-bit wrap forward).
uint64_t mpegDueVsync(const MpegHandleState& state, int64_t pts);

// Caller holds the mutex: the final synchronisation report of a handle that ended.
void mpegFinalSyncReport(uint32_t handle, MpegHandleState& state, double audioClock);

namespace ps2_stubs {
void sceMpegGetPicture(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void dispatchGuestStreamCallback(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime,
                                 const MpegStreamCallbackEvent& event, const MpegRegisteredCallback& callback);
}  // namespace ps2_stubs
