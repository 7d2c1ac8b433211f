/*
 * Cuts MPEG program-stream bytes into packets, feeds video payloads to the handle's decoder and
 * turns payloads into events for stream callbacks or direct playback. Bytes enter through
 * mpegAppendInput, which mpegDemuxGuestRange calls piece by piece for guest memory, gather in
 * state.input and are scanned at once by mpegDemuxProgramStream. A packet cut off at the end stays
 * in the input until more bytes arrive. The global stream generation decides whether a handle's
 * old state is kept or replaced before bytes are added.
 */
#include "movie/mpeg_demux.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <numeric>
#include <string>

#include "audio/host_audio.h"
#include "runtime/guest_memory_access.h"
#include "runtime/memory_map.h"
#include "runtime/ps2_runtime.h"

namespace {

// Joins 3 + 8 + 7 + 8 + 7 bits from five bytes and leaves out the marker bits between them. Bytes
// 21 00 05 BF 21 give 2 << 15 | 191 << 7 | 16 = 90000, one second at 90 kHz. The caller makes sure
// that five bytes are there.
int64_t timestamp33(const uint8_t* b) {
    return int64_t((uint64_t((b[0] >> 1) & 7) << 30) | (uint64_t(b[1]) << 22) | (uint64_t(b[2] >> 1) << 15) |
                   (uint64_t(b[3]) << 7) | (uint64_t(b[4]) >> 1));
}

// Streams such as the system header, the stream map and padding, which are stepped over by their
// length field without a look for time stamps or payload.
bool skippedStream(uint8_t id) {
    switch (id) {
        case 0xBB: case 0xBC: case 0xBE: case 0xBF: case 0xF0: case 0xF1: case 0xF2: case 0xF8: case 0xFF:
            return true;
        default:
            return false;
    }
}

// The first 00 00 01 at or after `from`, or npos.
size_t findStartCode(const std::vector<uint8_t>& in, size_t from) {
    // The search reports the input's size for "none"; npos keeps that apart from every real
    // position, also when the input is empty.
    const size_t at = mpegFindStartCode(in.data(), in.size(), from);
    return at == in.size() ? std::string::npos : at;
}

}  // namespace

MpegPesTimestamps parsePesTimestamps(const uint8_t* p, size_t length) {
    MpegPesTimestamps out;
    out.payloadOffset = length;
    if (length <= 6) return out;
    // The top bits 10 mark the MPEG-2 form, whose byte 8 counts the header bytes after it. With
    // p[8] = 5 the header ends at 14, just enough for a PTS in bytes 9 to 13; a DTS in bytes 14 to
    // 18 needs an end of at least 19. The end is capped at the packet's length, so a cut header
    // gives no payload.
    if (length > 8 && (p[6] >> 6) == 2) {
        const size_t end = std::min<size_t>(9 + p[8], length);
        const uint8_t flags = p[7];
        if ((flags & 0x80) && end > 13) out.pts = timestamp33(p + 9);
        if (flags >= 0xC0 && end > 18) out.dts = timestamp33(p + 14);
        out.payloadOffset = end;
        return out;
    }
    // MPEG-1 form: stuffing bytes of FF, an optional two-byte buffer size with top bits 01, then a
    // nibble of 2 for a PTS or 3 for a PTS and a DTS.
    size_t i = 6;
    while (i < length && p[i] == 0xFF) ++i;
    if (i + 1 < length && (p[i] >> 6) == 1) i += 2;
    if (i >= length) return out;
    const uint8_t b = p[i];
    if ((b >> 4) == 2 && i + 5 <= length) {
        out.pts = timestamp33(p + i);
        out.payloadOffset = i + 5;
    } else if ((b >> 4) == 3 && i + 10 <= length) {
        out.pts = timestamp33(p + i);
        out.dts = timestamp33(p + i + 5);
        out.payloadOffset = i + 10;
    } else if (b == 0x0F) {
        out.payloadOffset = i + 1;
    } else {
        out.payloadOffset = i;
    }
    return out;
}

std::vector<MpegRegisteredCallback> mpegFindStreamCallbacks(uint32_t handle, int32_t streamType) {
    std::vector<MpegRegisteredCallback> out;
    const auto& all = mpegGlobalState().callbacks;
    // Looked up with find, so asking about an unknown handle adds no entry to the map.
    const auto it = all.find(handle);
    if (it == all.end()) return out;
    for (const MpegRegisteredCallback& c : it->second)
        if (c.isStream && c.type == streamType) out.push_back(c);
    return out;
}

void mpegRecordGuestEvent(uint32_t handle, int32_t streamType, uint32_t guestAddress, uint32_t length,
                          std::vector<MpegStreamCallbackEvent>& events, int64_t pts, int64_t dts) {
    std::vector<MpegRegisteredCallback> callbacks = mpegFindStreamCallbacks(handle, streamType);
    // Without a registered callback there is no event at all. The callbacks are copied into the
    // event, so later changes to the registration do not alter it.
    if (callbacks.empty()) return;
    MpegStreamCallbackEvent e;
    e.handle = int32_t(handle);
    e.streamType = streamType;
    e.guestData = guestAddress;
    e.length = length;
    e.pts = pts < 0 ? -1 : pts;
    e.dts = dts < 0 ? -1 : dts;
    e.callbacks = std::move(callbacks);
    events.push_back(std::move(e));
}

void mpegRecordHostEvent(uint32_t handle, int32_t streamType, const uint8_t* bytes, uint32_t length,
                         std::vector<MpegStreamCallbackEvent>& events, int64_t pts, int64_t dts) {
    if (!bytes || length == 0) return;
    MpegStreamCallbackEvent e;
    e.handle = int32_t(handle);
    e.streamType = streamType;
    e.length = length;
    e.pts = pts < 0 ? -1 : pts;
    e.dts = dts < 0 ? -1 : dts;
    // The payload is copied because the bytes can lie in the handle's input, which is consumed
    // when the demultiplexer returns. No callbacks are attached here, unlike in the guest form.
    e.payload.assign(bytes, bytes + length);
    events.push_back(std::move(e));
}

void mpegDemuxProgramStream(uint32_t handle, MpegHandleState& state, std::vector<MpegStreamCallbackEvent>& events,
                            bool final) {
    std::vector<uint8_t>& in = state.input;
    // Consumed bytes are counted here and dropped once at the end: a call can hold
    // megabytes of small packets.
    size_t pos = 0;
    auto finish = [&](size_t consumed) { state.consumeInput(consumed); };
    if (state.streamEnded) return finish(in.size());
    while (!state.streamEnded) {
        const size_t start = findStartCode(in, pos);
        if (start == std::string::npos) {
            const size_t held = in.size() - pos;
            if (final) return finish(in.size());
            // The last three bytes stay, since a start code may be split between this call and the
            // next. Of 10 held bytes without one, 7 are dropped.
            return finish(held >= 4 ? in.size() - 3 : pos);
        }
        pos = start;
        const size_t held = in.size() - pos;
        if (held < 4) return finish(pos);
        const uint8_t* p = in.data() + pos;
        const uint8_t id = p[3];
        if (id == 0xB9) {
            state.streamEnded = 1;
            // The end code ties the ended state to the current generation: mpegAppendInput drops
            // further bytes until the generation changes. The flush moves the pictures still
            // inside the decoder to the queue.
            state.generation = mpegGlobalState().generation;
            if (state.decoder) state.decoder->flush(state.frames);
            return finish(in.size());
        }
        if (id == 0xBA) {
            size_t need = 12;
            // An MPEG-1 pack header has 12 bytes; the MPEG-2 form has 14 plus the stuffing count
            // in the low three bits of byte 13. A last byte of FA means 14 + 2 = 16.
            if (held >= 5 && (p[4] >> 6) == 1) need = held >= 14 ? 14 + (p[13] & 7) : 14;
            if (held < 5 || held < need) return finish(final ? in.size() : pos);
            pos += need;
            continue;
        }
        if (held < 6) return finish(final ? in.size() : pos);
        size_t length = 6 + ((size_t(p[4]) << 8) | p[5]);
        if (skippedStream(id)) {
            if (held < length) return finish(final ? in.size() : pos);
            pos += length;
            continue;
        }
        // A zero length field leaves the end open, so the packet runs to the next start code.
        // Without one it waits for more input, or takes all that is held when final is set.
        if (length == 6) {
            const size_t next = findStartCode(in, pos + 6);
            if (next == std::string::npos) {
                if (!final) return finish(pos);
                length = held;
            } else {
                length = next - pos;
            }
        } else if (held < length) {
            if (!final) return finish(pos);
            length = held;
        }
        const bool video = id >= 0xE0 && id <= 0xEF;
        const bool audio = id == 0xBD || (id >= 0xC0 && id <= 0xDF);
        if (video || audio) {
            const MpegPesTimestamps t = parsePesTimestamps(p, length);
            if (t.payloadOffset < length) {
                const size_t at = pos + t.payloadOffset;
                const uint32_t payloadLength = uint32_t(length - t.payloadOffset);
                // inputAddresses runs parallel to input, so an entry at this index means that the
                // payload came from guest memory.
                const bool guest = state.inputAddresses.size() > at;
                if (video) {
                    if (guest) mpegRecordGuestEvent(handle, 0, state.inputAddresses[at], payloadLength, events, t.pts, t.dts);
                    // The pointer leads into state.input, which is why consumed bytes are not
                    // erased inside the loop.
                    mpegFeedVideo(state, in.data() + at, payloadLength, t.pts, t.dts);
                } else {
                    // Audio is recorded under both types because a callback may be registered for
                    // either one. Playback takes only type 1, so the same sound is not heard
                    // twice.
                    for (int32_t type : {1, 2}) {
                        if (guest)
                            mpegRecordGuestEvent(handle, type, state.inputAddresses[at], payloadLength, events, t.pts,
                                                 t.dts);
                        else
                            mpegRecordHostEvent(handle, type, in.data() + at, payloadLength, events, t.pts, t.dts);
                    }
                }
            }
        }
        pos += length;
    }
    finish(pos);
}

void mpegAppendInput(uint32_t handle, MpegHandleState& state, const uint8_t* bytes, size_t length,
                     uint32_t firstGuestAddress, std::vector<MpegStreamCallbackEvent>& events, bool recordAddresses) {
    if (!bytes || length == 0) return;
    const uint64_t current = mpegGlobalState().generation;
    // Input of a newer generation belongs to another stream: leftover bytes, pictures and timing
    // must not mix with it, so the whole state starts afresh.
    if (state.sawInput && state.generation != current) {
        state.dropDecoder();
        state = mpegFreshHandleState();
    }
    if (state.streamEnded) {
        if (state.generation == current) {
            state.sawInput = 1;
            return;
        }
        state.dropDecoder();
        state = mpegFreshHandleState();
    }
    if (!state.sawInput) state.generation = current;
    state.sawInput = 1;
    state.input.insert(state.input.end(), bytes, bytes + length);
    if (recordAddresses) {
        const size_t at = state.inputAddresses.size();
        // One address for each byte keeps the two arrays in step.
        state.inputAddresses.resize(at + length);
        std::iota(state.inputAddresses.begin() + ptrdiff_t(at), state.inputAddresses.end(), firstGuestAddress);
    }
    mpegDemuxProgramStream(handle, state, events, false);
}

MpegGuestPiece mpegGuestPiece(uint8_t* rdram, uint32_t address, uint32_t want) {
    MpegGuestPiece piece;
    if (!rdram || want == 0) return piece;
    uint32_t n = std::min(want, kGuestRdramSize - (address & kGuestRdramMask));
    // The unsigned subtraction wraps for addresses below the scratchpad, so one comparison tests
    // both of its ends. For RDRAM, 16 bytes before its end with want = 100 gives a piece of 16.
    const uint32_t scratch = (address & 0x7FFFFFFFu) - memory_map::kScratchpadBase;
    if (scratch < memory_map::kScratchpadSize) n = std::min(n, memory_map::kScratchpadSize - scratch);
    piece.bytes = guestToHostPointer(rdram, address, n);
    piece.length = piece.bytes ? n : 0;
    return piece;
}

uint32_t mpegDemuxGuestRange(uint32_t handle, MpegHandleState& state, uint8_t* rdram, uint32_t guestAddress,
                             uint32_t size, std::vector<MpegStreamCallbackEvent>& events) {
    uint32_t taken = 0;
    while (taken < size) {
        const uint32_t address = guestAddress + taken;
        const MpegGuestPiece piece = mpegGuestPiece(rdram, address, size - taken);
        if (!piece.bytes) break;
        // A packet that crosses two pieces waits in the handle's input and is completed by the
        // next round.
        mpegAppendInput(handle, state, piece.bytes, piece.length, address, events, true);
        taken += piece.length;
    }
    return taken;
}

size_t mpegPlayDemuxedAudio(const std::vector<MpegStreamCallbackEvent>& events,
                            const std::function<void(const uint8_t*, uint32_t)>& play) {
    size_t played = 0;
    for (const MpegStreamCallbackEvent& e : events) {
        // Guest events carry no payload and drop out here too; a payload of 5 bytes plays 1.
        if (e.streamType != 1 || e.payload.size() <= 4) continue;
        play(e.payload.data() + 4, uint32_t(e.payload.size() - 4));
        ++played;
    }
    return played;
}

void mpegForwardDemuxedAudio(PS2Runtime& runtime, const std::vector<MpegStreamCallbackEvent>& events,
                             const char* stageName) {
    uint64_t pcmBytes = 0;
    HostAudio& audio = runtime.hostAudio();
    const size_t packets = mpegPlayDemuxedAudio(events, [&](const uint8_t* bytes, uint32_t length) {
        audio.submitMovieAudio(bytes, length);
        pcmBytes += length;
    });
    static std::atomic<uint32_t> lines{0};
    if (packets == 0 || !mpegVerboseLogs()) return;
    const uint32_t n = lines.fetch_add(1, std::memory_order_relaxed) + 1;
    // Only the log stops after 256 lines; the sound was already submitted above.
    if (n > 256) return;
    std::fprintf(stderr, "[lumbrel:boot170-demux-audio] n=%u stage=%s packets=%zu pcmBytes=%llu\n", n,
                 stageName ? stageName : "unknown", packets, static_cast<unsigned long long>(pcmBytes));
}
