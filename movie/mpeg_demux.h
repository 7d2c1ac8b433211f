#pragma once
// PSS demultiplexing: a PSS movie is an MPEG program stream of pack headers, one MPEG-2
// video stream and private-stream audio. Video goes to the handle's decoder; audio (and,
// for bytes from guest memory, video too) becomes MpegStreamCallbackEvents for the
// guest's stream callbacks. Bytes that came from guest memory give events that point
// into the guest's buffer; host copies (the CD-stream feed) give events that carry their
// payload. Callers hold the MPEG mutex.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "movie/mpeg_state.h"

class PS2Runtime;

struct MpegPesTimestamps {
    size_t payloadOffset = 0;   // the packet's length when it has no payload
    int64_t pts = -1;
    int64_t dts = -1;
};

// The PES header of a packet (from its start code on) in the MPEG-2 or MPEG-1 form.
MpegPesTimestamps parsePesTimestamps(const uint8_t* packet, size_t length);

// Appends program-stream bytes to a handle (restarting a state of an older stream
// generation, dropping bytes for an ended one) and demultiplexes what is complete.
void mpegAppendInput(uint32_t handle, MpegHandleState& state, const uint8_t* bytes, size_t length,
                     uint32_t firstGuestAddress, std::vector<MpegStreamCallbackEvent>& events, bool recordAddresses);

// Feeds a guest range in pieces that each lie inside RDRAM or the scratchpad; stops at
// the first piece that does not translate. Returns the bytes taken.
uint32_t mpegDemuxGuestRange(uint32_t handle, MpegHandleState& state, uint8_t* rdram, uint32_t guestAddress,
                             uint32_t size, std::vector<MpegStreamCallbackEvent>& events);

// The demultiplexer over the handle's input; `final` takes incomplete tails as they are.
void mpegDemuxProgramStream(uint32_t handle, MpegHandleState& state, std::vector<MpegStreamCallbackEvent>& events,
                            bool final);

void mpegRecordGuestEvent(uint32_t handle, int32_t streamType, uint32_t guestAddress, uint32_t length,
                          std::vector<MpegStreamCallbackEvent>& events, int64_t pts, int64_t dts);
void mpegRecordHostEvent(uint32_t handle, int32_t streamType, const uint8_t* bytes, uint32_t length,
                         std::vector<MpegStreamCallbackEvent>& events, int64_t pts, int64_t dts);
// Copies of the handle's stream callbacks of that type, in registration order.
std::vector<MpegRegisteredCallback> mpegFindStreamCallbacks(uint32_t handle, int32_t streamType);

// Plays the PCM of type-1 packets longer than 4 bytes, from their fifth byte on, through
// `play`; returns how many packets it played.
size_t mpegPlayDemuxedAudio(const std::vector<MpegStreamCallbackEvent>& events,
                            const std::function<void(const uint8_t*, uint32_t)>& play);
// The same through the runtime's host audio, with its diagnostic line.
void mpegForwardDemuxedAudio(PS2Runtime& runtime, const std::vector<MpegStreamCallbackEvent>& events,
                             const char* stageName);

// One contiguous host piece of a guest range: from `address` up to the end of RDRAM or
// the scratchpad (at most `want` bytes); null when the start does not translate.
struct MpegGuestPiece {
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
};
MpegGuestPiece mpegGuestPiece(uint8_t* rdram, uint32_t address, uint32_t want);
