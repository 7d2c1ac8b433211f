/*
 * Turns MPEG video bytes into RGBA pictures queued on a handle. mpegFeedVideo holds bytes back
 * until a usable sequence header appears, then passes them to MpegDecoder::feed, where the FFmpeg
 * parser cuts packets, sendParsed decodes them, receiveFrames drains the results and convertFrame
 * makes the pictures. A false return travels back up the same path and makes mpegFeedVideo drop
 * the decoder and wait for another header. Beside this, mpegTrackSequenceHeader derives the
 * display time of a frame, and picture buffers are reused through a shared spare list.
 */
#include "movie/mpeg_decoder.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "movie/mpeg_state.h"

namespace {

constexpr size_t kResyncLimit = 0x200000;
constexpr size_t kHistoryBytes = 4096;
constexpr int kMessageCap = 32;

// Rejected packets and flush failures share one cap; receive failures have their own.
std::atomic<int> gRejectMessages{0};

// Shown pictures' memory, newest last: as many as a refill decodes at once (a megabyte of
// movie is about 30 pictures), so a steady stream allocates nothing.
constexpr size_t kSparePictures = 32;
std::vector<std::vector<uint8_t>>& sparePictures() {
    static std::vector<std::vector<uint8_t>> spare;
    return spare;
}

// Looks from the newest spare down and discards those that do not fit, so a change of picture size
// clears out old memory. The upper bound stops a small picture from holding a large block: 640 x
// 448 needs 1146880 bytes and accepts a capacity up to 2293760.
std::vector<uint8_t> pictureBuffer(size_t bytes) {
    std::vector<std::vector<uint8_t>>& spare = sparePictures();
    while (!spare.empty()) {
        std::vector<uint8_t> buffer = std::move(spare.back());
        spare.pop_back();
        if (buffer.capacity() >= bytes && buffer.capacity() <= 2 * bytes) {
            // Every byte is written by the scaler: no need to clear what is kept.
            buffer.resize(bytes);
            return buffer;
        }
    }
    return std::vector<uint8_t>(bytes);
}
std::atomic<int> gReceiveMessages{0};

void mpegError(const char* text) { std::fprintf(stderr, "[MPEG] %s\n", text); }
void mpegError(const char* text, int code) {
    std::fprintf(stderr, "[MPEG] %s%s\n", text, ffmpegErrorText(code).c_str());
}
bool underCap(std::atomic<int>& counter) { return counter.fetch_add(1, std::memory_order_relaxed) < kMessageCap; }

int64_t toAvTimestamp(int64_t t) { return t < 0 ? AV_NOPTS_VALUE : t; }

bool isStartCode(const uint8_t* p, uint8_t id) { return p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == id; }

// A sequence header the decoder can start from: all 8 bytes there, a size and a frame
// rate code of the table.
bool usableSequenceHeader(const uint8_t* p, size_t left) {
    if (left < 8 || !isStartCode(p, 0xB3)) return false;
    // Two 12-bit sizes share the middle byte: 28 01 C0 gives 0x280 = 640 by 0x1C0 = 448.
    const int width = (p[4] << 4) | (p[5] >> 4);
    const int height = ((p[5] & 0xF) << 8) | p[6];
    const int code = p[7] & 0xF;
    return width != 0 && height != 0 && code >= 1 && code <= 8;
}

bool containsSequenceEnd(const uint8_t* p, size_t n) {
    for (size_t i = mpegFindStartCode(p, n, 0); i + 4 <= n; i = mpegFindStartCode(p, n, i + 1))
        if (p[i + 3] == 0xB7) return true;
    return false;
}

}  // namespace

// Returns the position of 00 00 01, or n when there is none; the byte after the prefix may lie
// outside the data, so callers check for it.
size_t mpegFindStartCode(const uint8_t* p, size_t n, size_t from) {
    for (size_t i = from; i + 3 <= n; ++i) {
        // Only a third byte of 0x01 ends a start code; a byte above it rules out the
        // two positions before it as well.
        if (p[i + 2] > 1) {
            // With the loop's own step this moves on by 3: in 47 11 22 00 00 01 the 22 sends the
            // search from 0 straight to 3.
            i += 2;
            continue;
        }
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return i;
    }
    return n;
}

std::string ffmpegErrorText(int code) {
    char text[64] = {};
    if (av_strerror(code, text, sizeof text) < 0 || text[0] == 0) return "unknown FFmpeg error";
    return text;
}

bool MpegDecoder::open() {
    if (opened_) return true;
    static std::once_flag logLevel;
    std::call_once(logLevel, [] { av_log_set_level(AV_LOG_ERROR); });
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG2VIDEO);
    if (!codec) {
        mpegError("FFmpeg MPEG-2 decoder not found.");
        return false;
    }
    parser_ = av_parser_init(AV_CODEC_ID_MPEG2VIDEO);
    if (!parser_) {
        mpegError("FFmpeg MPEG-video parser not found.");
        return false;
    }
    context_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!context_ || !frame_ || !packet_) {
        mpegError("failed to allocate FFmpeg decoder state.");
        close();
        return false;
    }
    // One thread avoids the frame delay of threaded decoding; 1/90000 second is the unit of MPEG
    // timestamps.
    context_->thread_count = 1;
    context_->pkt_timebase = AVRational{1, 90000};
    context_->skip_frame = AVDISCARD_DEFAULT;
    context_->err_recognition = 0;
    const int rc = avcodec_open2(context_, codec, nullptr);
    if (rc < 0) {
        mpegError("failed to open MPEG decoder: ", rc);
        close();
        return false;
    }
    opened_ = true;
    flushed_ = false;
    return true;
}

// One packet the parser produced: sent, with a receive in between while the decoder
// answers EAGAIN, then the pictures it has ready collected.
bool MpegDecoder::sendParsed(const uint8_t* data, int size, int64_t pts, int64_t dts, MpegFrameQueue& frames) {
    av_packet_unref(packet_);
    // av_new_packet adds the zeroed padding FFmpeg's readers need behind the data, which the
    // parser's output pointer does not promise, so the bytes are copied.
    const int alloc = av_new_packet(packet_, size);
    if (alloc < 0) {
        mpegError("failed to allocate packet: ", alloc);
        return false;
    }
    std::memcpy(packet_->data, data, size_t(size));
    packet_->pts = pts;
    packet_->dts = dts;
    int rc = avcodec_send_packet(context_, packet_);
    if (rc == AVERROR(EAGAIN)) {
        // The decoder makes room once its pictures are taken.
        if (!receiveFrames(frames)) {
            av_packet_unref(packet_);
            return false;
        }
        rc = avcodec_send_packet(context_, packet_);
    }
    av_packet_unref(packet_);
    if (rc >= 0 || rc == AVERROR(EAGAIN)) return receiveFrames(frames);
    // A rejected packet counts as handled: its data is skipped and the decoder goes on with the
    // state it has.
    if (underCap(gRejectMessages)) mpegError("decoder rejected packet, dropping: ", rc);
    return true;
}

// False means this decoder cannot go on and the caller has to drop it; empty input counts as
// success.
bool MpegDecoder::feed(const uint8_t* bytes, size_t length, MpegFrameQueue& frames, int64_t pts, int64_t dts) {
    if (!bytes || length == 0) return true;
    if (!open()) return false;
    int64_t curPts = toAvTimestamp(pts), curDts = toAvTimestamp(dts);
    while (length > 0) {
        const int chunk = int(std::min<size_t>(length, 0x7FFFFFFF));
        uint8_t* out = nullptr;
        int outSize = 0;
        const int used = av_parser_parse2(parser_, context_, &out, &outSize, bytes, chunk, curPts, curDts, 0);
        if (used < 0) {
            mpegError("parser failed: ", used);
            return false;
        }
        // Neither bytes taken nor output: another round would make no progress.
        if (used == 0 && outSize == 0) return true;
        // The times apply to the first bytes handed over; repeated, they would stamp later
        // pictures in the same buffer with the same moment.
        if (used > 0) curPts = curDts = AV_NOPTS_VALUE;
        if (outSize > 0 && !sendParsed(out, outSize, parser_->pts, parser_->dts, frames)) return false;
        if (size_t(used) >= length) return true;
        bytes += used;
        length -= size_t(used);
    }
    return true;
}

bool MpegDecoder::receiveFrames(MpegFrameQueue& frames) {
    for (;;) {
        const int rc = avcodec_receive_frame(context_, frame_);
        // EAGAIN asks for more input and EOF ends a drain; both are normal. A decode error also
        // returns true below, so just a failed conversion returns false.
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc < 0) {
            if (underCap(gReceiveMessages)) mpegError("decoder receive failed, dropping: ", rc);
            return true;
        }
        const bool ok = convertFrame(frames);
        av_frame_unref(frame_);
        if (!ok) return false;
    }
}

bool MpegDecoder::convertFrame(MpegFrameQueue& frames) {
    const int w = frame_->width, h = frame_->height, format = frame_->format;
    if (w <= 0 || h <= 0 || format < 0) return false;
    // The scaler is kept while size and format stay the same. After a failed creation the
    // remembered values are reset, so the next picture tries again.
    if (!scaler_ || scalerWidth_ != w || scalerHeight_ != h || scalerFormat_ != format) {
        sws_freeContext(scaler_);
        scaler_ = sws_getContext(w, h, AVPixelFormat(format), w, h, AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr,
                                 nullptr);
        scalerWidth_ = scaler_ ? w : 0;
        scalerHeight_ = scaler_ ? h : 0;
        scalerFormat_ = scaler_ ? format : -1;
        if (!scaler_) {
            mpegError("failed to create FFmpeg scaler.");
            return false;
        }
    }
    MpegDecodedFrame picture;
    picture.width = w;
    picture.height = h;
    picture.repeatPict = std::max(frame_->repeat_pict, 0);
    picture.pts = frame_->best_effort_timestamp == AV_NOPTS_VALUE ? -1 : frame_->best_effort_timestamp;
    picture.rgba = pictureBuffer(size_t(w) * size_t(h) * 4);
    uint8_t* dst[4] = {picture.rgba.data(), nullptr, nullptr, nullptr};
    const int dstStride[4] = {w * 4, 0, 0, 0};
    const int rows = sws_scale(scaler_, frame_->data, frame_->linesize, 0, h, dst, dstStride);
    if (rows <= 0) {
        mpegError("FFmpeg scaler produced no rows.");
        return false;
    }
    frames.push_back(std::move(picture));
    return true;
}

// Drains in two steps: empty input makes the parser give up the last picture it was still
// collecting, then a null packet makes the decoder release pictures held for reordering. flushed_
// keeps a repeated call from draining again.
bool MpegDecoder::flush(MpegFrameQueue& frames) {
    if (!opened_ || flushed_) return true;
    uint8_t* out = nullptr;
    int outSize = 0;
    av_parser_parse2(parser_, context_, &out, &outSize, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (outSize > 0 && !sendParsed(out, outSize, parser_->pts, parser_->dts, frames)) return false;
    const int rc = avcodec_send_packet(context_, nullptr);
    if (rc >= 0 || rc == AVERROR_EOF) {
        const bool ok = receiveFrames(frames);
        flushed_ = true;
        return ok;
    }
    if (underCap(gRejectMessages)) mpegError("decoder flush failed: ", rc);
    return false;
}

// Also used on a half-open decoder. The FFmpeg free functions that take a pointer's address null
// it; the scaler and parser pointers are nulled by hand.
void MpegDecoder::close() {
    if (scaler_) sws_freeContext(scaler_);
    scaler_ = nullptr;
    if (frame_) av_frame_free(&frame_);
    if (packet_) av_packet_free(&packet_);
    if (context_) avcodec_free_context(&context_);
    if (parser_) av_parser_close(parser_);
    parser_ = nullptr;
    scalerWidth_ = scalerHeight_ = 0;
    scalerFormat_ = -1;
    opened_ = flushed_ = false;
}

void mpegDropSparePictures() { std::vector<std::vector<uint8_t>>().swap(sparePictures()); }

void mpegRecyclePicture(MpegDecodedFrame&& picture) {
    std::vector<std::vector<uint8_t>>& spare = sparePictures();
    if (picture.rgba.capacity() == 0 || spare.size() >= kSparePictures) return;
    spare.push_back(std::move(picture.rgba));
    picture.rgba = {};
}

// Display time of a frame in vsyncs as 32.32 fixed point, rounded to nearest. Code 1 is 60060000 /
// 24024000 = 2.5, returned as 0x280000000. The extension scales the rate by n1 / d1 and thus the
// time by d1 / n1. With d1 at most 32, as a 5-bit field gives, the product stays below 2^63. 0
// means an unknown code.
uint64_t mpegVsyncsPerFrame(int frameRateCode, int extensionN, int extensionD) {
    struct Rate {
        uint64_t p, q;
    };
    static constexpr Rate kRates[8] = {
        {60060000ull << 32, 24024000}, {60000ull << 32, 24024}, {60000ull << 32, 25025},
        {60060000ull << 32, 30030000}, {60000ull << 32, 30030}, {60000ull << 32, 50050},
        {60060000ull << 32, 60060000}, {60000ull << 32, 60060},
    };
    if (frameRateCode < 1 || frameRateCode > 8) return 0;
    const Rate r = kRates[frameRateCode - 1];
    const uint64_t n1 = uint64_t(extensionN) + 1, d1 = uint64_t(extensionD) + 1;
    const uint64_t divisor = r.q * n1;
    const uint64_t result = (r.p * d1 + divisor / 2) / divisor;
    // A frame lasts at least one vsync: code 8 works out at 60000 / 60060, about 0.999, and is
    // raised to 1.
    return result <= 0x100000001ull ? 0x100000000ull : result;
}

// Keeps the latest 4096 bytes across calls, so a header split between two feeds is still found.
void mpegTrackSequenceHeader(MpegHandleState& state, const uint8_t* bytes, size_t length) {
    std::vector<uint8_t>& h = state.videoHistory;
    h.insert(h.end(), bytes, bytes + length);
    if (h.size() > kHistoryBytes) h.erase(h.begin(), h.end() - kHistoryBytes);
    if (h.size() < 8) return;
    size_t header = SIZE_MAX;
    // Backwards, so the newest header wins; i-- in the test lets the unsigned index reach 0.
    for (size_t i = h.size() - 8 + 1; i-- > 0;) {
        const int code = h[i + 7] & 0xF;
        if (isStartCode(&h[i], 0xB3) && code >= 1 && code <= 8) {
            header = i;
            break;
        }
    }
    if (header == SIZE_MAX) return;
    const int code = h[header + 7] & 0xF;
    state.vsyncsPerFrame = mpegVsyncsPerFrame(code, 0, 0);
    for (size_t q = header + 8; q + 10 <= h.size(); ++q) {
        if (h[q] != 0 || h[q + 1] != 0 || h[q + 2] != 1) continue;
        if (h[q + 3] == 0xB3) break;
        if (h[q + 3] == 0xB5 && (h[q + 4] >> 4) == 1) {
            // Two bits of n and five of d: 01 in this byte gives n 0 and d 1, which doubles the
            // frame's time.
            state.vsyncsPerFrame = mpegVsyncsPerFrame(code, (h[q + 9] >> 5) & 3, h[q + 9] & 0x1F);
            break;
        }
    }
    if (state.vsyncsPerFrame == 0) state.vsyncsPerFrame = kMpegTwoVsyncs;
}

void mpegFeedVideo(MpegHandleState& state, const uint8_t* bytes, size_t length, int64_t pts, int64_t dts) {
    if (!bytes || length == 0) return;
    state.sawInput = 1;
    mpegTrackSequenceHeader(state, bytes, length);

    const uint8_t* data = bytes;
    size_t size = length;
    if (state.awaitingSequenceHeader) {
        std::vector<uint8_t>& buf = state.resyncBuffer;
        // Every header position that had all its 8 bytes before was already found
        // unusable: only the positions the new bytes complete are looked at.
        size_t from = buf.size() >= 7 ? buf.size() - 7 : 0;
        buf.insert(buf.end(), bytes, bytes + length);
        if (buf.size() > kResyncLimit) {
            buf.erase(buf.begin(), buf.end() - 3);
            from = 0;
        }
        size_t at = SIZE_MAX;
        for (size_t i = mpegFindStartCode(buf.data(), buf.size(), from); i + 8 <= buf.size();
             i = mpegFindStartCode(buf.data(), buf.size(), i + 1))
            if (usableSequenceHeader(&buf[i], buf.size() - i)) {
                at = i;
                break;
            }
        if (at == SIZE_MAX) return;
        // Bytes before the header go; the header itself must be the first thing the new decoder
        // sees.
        buf.erase(buf.begin(), buf.begin() + ptrdiff_t(at));
        if (state.vsyncsPerFrame == 0) state.vsyncsPerFrame = kMpegTwoVsyncs;
        state.awaitingSequenceHeader = 0;
        state.decoderFailed = 0;
        // A new sequence starts with a fresh decoder, no queued pictures and no time base, so
        // nothing of the old timing carries over.
        state.dropDecoder();
        state.nextEligibleVsync = state.displayEndVsync = kMpegVsyncUnset;
        state.basePts = -1;
        state.baseVsync = 0;
        state.frames.clear();
        // data now points into resyncBuffer, which must stay unchanged until feed is done; it is
        // cleared after that.
        data = buf.data();
        size = buf.size();
    }
    if (containsSequenceEnd(data, size)) {
        state.sawSequenceEnd = 1;
        state.generation = mpegGlobalState().generation;
    }
    if (!state.decoder) state.decoder = std::make_unique<MpegDecoder>();
    if (state.decoder->feed(data, size, state.frames, pts, dts)) {
        state.resyncBuffer.clear();
        // mpegFinishAllHandles passes over handles already ended, so pictures from late input are
        // drained here.
        if (state.streamEnded) state.decoder->flush(state.frames);
        return;
    }
    // Pictures already queued stay; decoding resumes at the next usable header in later input.
    state.dropDecoder();
    state.awaitingSequenceHeader = 1;
    state.resyncBuffer.clear();
    state.decoderFailed = 0;
}
