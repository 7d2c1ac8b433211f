#pragma once
// MPEG-2 video of a movie handle through FFmpeg: the MPEG video parser, the MPEG-2
// decoder (one thread, 90 kHz time base) and a bilinear scaler to 8-bit RGBA.
// Everything runs on the game thread under the MPEG mutex.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

struct AVCodecParserContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;
struct MpegHandleState;

struct MpegDecodedFrame {
    int32_t width = 0;
    int32_t height = 0;
    int32_t repeatPict = 0;
    int64_t pts = -1;   // 90 kHz; -1 when the decoder has none
    std::vector<uint8_t> rgba;   // width x height x 4, rows top to bottom
};

using MpegFrameQueue = std::deque<MpegDecodedFrame>;

class MpegDecoder {
public:
    MpegDecoder() = default;
    ~MpegDecoder() { close(); }
    MpegDecoder(const MpegDecoder&) = delete;
    MpegDecoder& operator=(const MpegDecoder&) = delete;

    // Sets the decoder up on first use; true when ready.
    bool open();
    // Parses and decodes; finished pictures go to the back of frames. False on a
    // failure that needs a restart. Negative time stamps mean none.
    bool feed(const uint8_t* bytes, size_t length, MpegFrameQueue& frames, int64_t pts, int64_t dts);
    // Drains the decoder to its end (once).
    bool flush(MpegFrameQueue& frames);
    bool receiveFrames(MpegFrameQueue& frames);
    bool convertFrame(MpegFrameQueue& frames);
    void close();

    bool opened() const { return opened_; }
    bool flushed() const { return flushed_; }

private:
    bool sendParsed(const uint8_t* data, int size, int64_t pts, int64_t dts, MpegFrameQueue& frames);

    AVCodecParserContext* parser_ = nullptr;
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwsContext* scaler_ = nullptr;
    int32_t scalerWidth_ = 0;
    int32_t scalerHeight_ = 0;
    int32_t scalerFormat_ = -1;
    bool opened_ = false;
    bool flushed_ = false;
};

// Hands a shown picture's memory back for the next picture of the same size. A picture
// is about a megabyte: allocating each one anew costs more than decoding it, because the
// allocator returns such blocks to the system when they are freed. Caller holds the MPEG
// mutex.
void mpegRecyclePicture(MpegDecodedFrame&& picture);
// Gives the kept pictures' memory back (a movie ended; caller holds the MPEG mutex).
void mpegDropSparePictures();

// The position of the first 00 00 01 at or after `from` in p[0, n), or n when none.
size_t mpegFindStartCode(const uint8_t* p, size_t n, size_t from);

// FFmpeg's text for an error code, or "unknown FFmpeg error".
std::string ffmpegErrorText(int code);

// Video bitstream for a handle: held back until a usable sequence header, decoded,
// restarted at the next usable header after a failure; tracks the frame rate and the
// sequence end code.
void mpegFeedVideo(MpegHandleState& state, const uint8_t* bytes, size_t length, int64_t pts, int64_t dts);
// Keeps the last 4096 video bytes and derives vsyncsPerFrame from the newest sequence
// header (and its extension).
void mpegTrackSequenceHeader(MpegHandleState& state, const uint8_t* bytes, size_t length);
// Picture period in vsyncs of a 60000/1001 Hz display, 32.32 fixed point; 0 for a code
// outside 1..8.
uint64_t mpegVsyncsPerFrame(int frameRateCode, int extensionN, int extensionD);
