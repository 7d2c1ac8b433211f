/*
 * Feeds elementary streams to a fresh handle state in pieces of several sizes, drains its decoder
 * and checks what has gathered in the state: the pictures, the picture period, the header and end
 * flags and the resync buffer. The decoder comes into being once a usable sequence header has
 * passed, so the tests cover the bytes before that point as well as those after the drain. Most
 * states are local to their test; the stream generation is global and is reset by the test that
 * sets it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "movie/mpeg_decoder.h"
#include "movie/mpeg_state.h"
#include "tests/movie/movie_fixture.h"

namespace {

using movie_test::Clips;
using movie_test::fileBytes;
using movie_test::rateCases;

// Feeds a stream in pieces of `step` bytes, then drains the decoder.
void feedAll(MpegHandleState& s, const std::vector<uint8_t>& bytes, size_t step) {
    // Piece borders fall anywhere, so start codes and pictures get split between calls. The two -1
    // mean no time stamps.
    for (size_t i = 0; i < bytes.size(); i += step)
        mpegFeedVideo(s, bytes.data() + i, std::min(step, bytes.size() - i), -1, -1);
    // Without a usable header there is no decoder to drain. With one, the flush brings out the
    // pictures it still holds back.
    if (s.decoder) s.decoder->flush(s.frames);
}

TEST(MpegVsyncs, PeriodOfEveryRateCodeAndExtension) {
    // Code 7, 60000/1001, is the display rate and so one vsync. Code 8 would come to 0.999 vsyncs
    // and is expected as one whole vsync.
    for (const auto& c : rateCases()) EXPECT_EQ(mpegVsyncsPerFrame(c.code, 0, 0), c.vsyncs) << c.rate;
    // The extension scales the rate by (N + 1) / (D + 1): N = 1 doubles it and halves the period
    // from 2 vsyncs to 1.
    EXPECT_EQ(mpegVsyncsPerFrame(4, 1, 0), 0x100000000ull) << "30000/1001 doubled is one vsync";
    // The exact period of 25 is 2400/1001 vsyncs and its table value is rounded up. Doubling that
    // rounded value comes out one too high, so the ratio has to be rounded once, at the end.
    EXPECT_EQ(mpegVsyncsPerFrame(3, 0, 1), 2 * 0x265C9454Full - 1) << "25 halved, rounded";
    for (int code : {0, 9, 15}) EXPECT_EQ(mpegVsyncsPerFrame(code, 0, 0), 0u) << code;
}

TEST(MpegDecoder, ClipsOfEveryFrameRateDecodeAndSetThePeriod) {
    ASSERT_TRUE(Clips::get().ok());
    for (const auto& c : rateCases()) {
        MpegHandleState s;
        // 700 bytes is far from any picture border, so the decoder has to join the pieces itself.
        feedAll(s, fileBytes(Clips::get().clip(c.code)), 700);
        EXPECT_EQ(s.vsyncsPerFrame, c.vsyncs) << c.rate;
        ASSERT_EQ(s.frames.size(), size_t(Clips::kFrames)) << c.rate;
        EXPECT_EQ(s.frames.front().width, Clips::kWidth);
        EXPECT_EQ(s.frames.front().height, Clips::kHeight);
        // The drain alone must not set this flag; it stands for an end code in the stream.
        EXPECT_FALSE(s.sawSequenceEnd) << "ffmpeg writes no sequence end code";
        EXPECT_FALSE(s.awaitingSequenceHeader);
    }
}

// Both clips, the one with B pictures too: the pictures come in display order.
TEST(MpegDecoder, PicturesEqualFfmpegsBilinearRgba) {
    ASSERT_TRUE(Clips::get().ok());
    const Clips& c = Clips::get();
    for (const auto& [clip, reference, frames] :
         {std::tuple{c.clip(3), c.reference(), size_t(Clips::kFrames)}, std::tuple{c.bClip(), c.bReference(), size_t(9)}}) {
        MpegHandleState s;
        feedAll(s, fileBytes(clip), 4096);
        const std::vector<uint8_t> want = fileBytes(reference);
        const size_t pictureBytes = size_t(Clips::kWidth) * Clips::kHeight * 4;
        // Checked before the comparison, so that each picture's offset lies inside the reference.
        ASSERT_EQ(want.size(), pictureBytes * frames) << clip;
        ASSERT_EQ(s.frames.size(), frames) << clip;
        for (size_t i = 0; i < s.frames.size(); ++i) {
            ASSERT_EQ(s.frames[i].rgba.size(), pictureBytes);
            // Every byte must match, alpha included; a picture out of display order would differ
            // too.
            EXPECT_EQ(std::memcmp(s.frames[i].rgba.data(), want.data() + i * pictureBytes, pictureBytes), 0)
                << clip << " picture " << i;
        }
    }
}

TEST(MpegDecoder, NothingDecodesBeforeAUsableSequenceHeader) {
    ASSERT_TRUE(Clips::get().ok());
    std::vector<uint8_t> clip = fileBytes(Clips::get().clip(3));
    // The clip opens with a sequence header, so noise put before it is all that delays the
    // decoder.
    ASSERT_EQ(clip[3], 0xB3);

    MpegHandleState s;
    // 0x47 repeated holds no start code, and so no header.
    const std::vector<uint8_t> noise(5000, 0x47);
    mpegFeedVideo(s, noise.data(), noise.size(), -1, -1);
    EXPECT_TRUE(s.sawInput);
    EXPECT_FALSE(s.decoder) << "no decoder before a header";
    EXPECT_TRUE(s.frames.empty());

    // The same clip with frame-rate code 0 and then 9 in every sequence header: not usable.
    for (uint8_t code : {0, 9}) {
        MpegHandleState bad;
        std::vector<uint8_t> copy = clip;
        // The bound keeps byte i + 7 inside the copy. Its low four bits are the frame-rate code;
        // the high four, the aspect ratio, stay as they were.
        for (size_t i = 0; i + 8 <= copy.size(); ++i)
            if (copy[i] == 0 && copy[i + 1] == 0 && copy[i + 2] == 1 && copy[i + 3] == 0xB3)
                copy[i + 7] = uint8_t((copy[i + 7] & 0xF0) | code);
        feedAll(bad, copy, 4096);
        EXPECT_TRUE(bad.awaitingSequenceHeader) << int(code);
        EXPECT_TRUE(bad.frames.empty()) << int(code);
    }

    // Bytes in front of a usable header are dropped, and the clip decodes.
    feedAll(s, clip, 4096);
    // This is the state that took the noise above, so the earlier bytes must not spoil the search
    // for the header.
    EXPECT_EQ(s.frames.size(), size_t(Clips::kFrames));
}

TEST(MpegDecoder, ResyncBufferIsCutPastTwoMebibytes) {
    MpegHandleState s;
    std::vector<uint8_t> noise(0x200000, 0x47);
    mpegFeedVideo(s, noise.data(), noise.size(), -1, -1);
    EXPECT_EQ(s.resyncBuffer.size(), 0x200000u) << "exactly 2 MiB is kept";
    mpegFeedVideo(s, noise.data(), 1, -1, -1);
    // One byte past the limit cuts the buffer to its last three bytes, which is as much of a start
    // code as can be waiting for its fourth byte.
    EXPECT_EQ(s.resyncBuffer.size(), 3u);
}

TEST(MpegDecoder, SequenceExtensionScalesThePeriod) {
    // A 30000/1001 header and an extension with N = 1, D = 0: 60000/1001, one vsync.
    const uint8_t stream[] = {0, 0, 1, 0xB3, 0x04, 0x00, 0x30, 0x24, 0xFF, 0xFF, 0xE0, 0x18,
                              0, 0, 1, 0xB5, 0x14, 0x8A, 0x00, 0x01, 0x00, 0x20, 0, 0};
    MpegHandleState s;
    // The last extension byte, 0x20, is binary 0 01 00000: N = 1 and D = 0. Header byte 7, 0x24,
    // holds rate code 4 in its low half.
    mpegTrackSequenceHeader(s, stream, sizeof stream);
    EXPECT_EQ(s.vsyncsPerFrame, 0x100000000ull);
    // Without the extension the plain code holds; a code outside the table leaves the period.
    MpegHandleState plain;
    // Twelve bytes are the header alone, so the period stays at two vsyncs.
    mpegTrackSequenceHeader(plain, stream, 12);
    EXPECT_EQ(plain.vsyncsPerFrame, 0x200000000ull);
    MpegHandleState none;
    none.vsyncsPerFrame = 12345;
    uint8_t bad[12];
    std::memcpy(bad, stream, 12);
    // Rate code 0; the preset 12345 shows that the period is left alone.
    bad[7] = 0x20;
    mpegTrackSequenceHeader(none, bad, sizeof bad);
    EXPECT_EQ(none.vsyncsPerFrame, 12345u);
}

TEST(MpegDecoder, SequenceEndCodeMarksTheHandle) {
    ASSERT_TRUE(Clips::get().ok());
    std::vector<uint8_t> clip = fileBytes(Clips::get().clip(3));
    // 0xB7 after the start code prefix is the sequence end code.
    for (uint8_t b : {0, 0, 1, 0xB7}) clip.push_back(b);
    mpegGlobalState().generation = 7;
    MpegHandleState s;
    feedAll(s, clip, clip.size());
    EXPECT_TRUE(s.sawSequenceEnd);
    EXPECT_EQ(s.generation, 7u) << "the end belongs to the current stream";
    EXPECT_EQ(s.frames.size(), size_t(Clips::kFrames));
    // The generation set above is shared by the whole program, so it must not reach the next test.
    mpegResetAll();
}

TEST(MpegDecoder, BytesAfterTheDrainMakeNoPictures) {
    ASSERT_TRUE(Clips::get().ok());
    const std::vector<uint8_t> clip = fileBytes(Clips::get().clip(3));
    MpegHandleState s;
    feedAll(s, clip, 4096);
    ASSERT_TRUE(s.decoder && s.decoder->flushed());
    const size_t before = s.frames.size();
    mpegFeedVideo(s, clip.data(), clip.size(), -1, -1);
    // A drained FFmpeg decoder takes no more packets until it is reset. Neither the late bytes nor
    // a second flush may add or repeat pictures.
    s.decoder->flush(s.frames);
    EXPECT_EQ(s.frames.size(), before);
}

TEST(MpegDecoder, ErrorTextsComeFromFfmpeg) {
    // -11 is EAGAIN negated on Linux. The second code is not a known one and must still give some
    // text.
    EXPECT_EQ(ffmpegErrorText(-11), "Resource temporarily unavailable");
    EXPECT_FALSE(ffmpegErrorText(-123456789).empty());
}

}  // namespace
