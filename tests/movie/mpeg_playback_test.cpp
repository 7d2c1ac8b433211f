/*
 * Covers the way from decoded pictures and staged audio to the guest: the picture layout in guest
 * memory, the vsync at which a picture is due, the waits of the picture call and the dispatch of
 * audio packets to guest callbacks. Pictures and flags are put straight into the handle state, so
 * nothing here needs a decoded clip. A picture call either returns with the picture written or
 * blocks the guest thread on a vsync or on new pictures, and the tests then read the thread's wait
 * record. Audio from the host is lent to the guest in its own ring and taken back when the
 * callback completes.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "movie/mpeg_demux.h"
#include "movie/mpeg_playback.h"
#include "movie/mpeg_state.h"
#include "runtime/ps2_memory.h"
#include "tests/kernel/kernel_call_fixture.h"

namespace {

using kcalltest::KernelCallFixture;
using kcalltest::setArgs;
using kcalltest::v0of;
using Events = std::vector<MpegStreamCallbackEvent>;

constexpr uint32_t kHandle = 0x00300000;
constexpr uint32_t kImage = 0x00100000;
// Black with the alpha byte 0x80, read as a little-endian word: R is the lowest byte and A the
// highest.
constexpr uint32_t kPad = 0x80000000u;

// Red is x and green is y, so a pixel read back tells where it came from. Alpha is 0x11, which the
// writer has to replace with 0x80.
MpegDecodedFrame picture(int w, int h, int64_t pts) {
    MpegDecodedFrame f;
    f.width = w;
    f.height = h;
    f.pts = pts;
    f.rgba.resize(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &f.rgba[(size_t(y) * w + x) * 4];
            p[0] = uint8_t(x);
            p[1] = uint8_t(y);
            p[2] = 7;
            p[3] = 0x11;
        }
    return f;
}

uint32_t wordAt(const uint8_t* rdram, uint32_t address) {
    uint32_t v;
    std::memcpy(&v, rdram + address, 4);
    return v;
}

TEST(MpegPictureLayout, SixteenPixelColumnsTopToBottomWithOpaquePadding) {
    // The 0xEE fill shows which bytes the writer has touched.
    std::vector<uint8_t> rdram(0x2000000, 0xEE);
    ASSERT_TRUE(mpegWriteMacroblocks(rdram.data(), kImage, picture(100, 40, -1)));
    // Each column is 16 pixels, or 64 bytes, wide and 48 rows high, 40 rounded up to a multiple of
    // 16. Pixel (17, 3) lies in column 1 at (48 + 3) * 64 + 4 = 3268.
    auto pixel = [&](uint32_t x, uint32_t y) { return wordAt(rdram.data(), kImage + ((x / 16) * 48 + y) * 64 + (x % 16) * 4); };
    EXPECT_EQ(pixel(17, 3), 0x80070311u) << "R, G, B of the picture and A 0x80";
    EXPECT_EQ(pixel(99, 39), 0x80072763u);
    EXPECT_EQ(pixel(100, 0), kPad) << "right of the picture";
    EXPECT_EQ(pixel(5, 40), kPad) << "below the picture";
    EXPECT_EQ(pixel(111, 47), kPad);
    // 100 rounds up to 112 pixels, which is 7 columns; the first byte behind them must be
    // untouched.
    EXPECT_EQ(rdram[kImage + 7 * 48 * 64], 0xEE) << "7 columns of 48 rows, nothing more";

    // A buffer that would pass the end of RDRAM is not written at all.
    EXPECT_FALSE(mpegWriteMacroblocks(rdram.data(), 0x01FFFF00, picture(100, 40, -1)));
    // 256 bytes are left there and 21504 are needed. The size must be checked before the first
    // write, or part of a picture would be left behind.
    EXPECT_EQ(rdram[0x01FFFF00], 0xEE);
}

TEST(MpegPictureLayout, BlackFillOfAnUnknownSize) {
    std::vector<uint8_t> rdram(0x2000000, 0xEE);
    mpegFillBlackPicture(rdram.data(), kImage, 0, 0);
    // A size of 0 by 0 is taken as 320x240: 20 columns of 240 rows of 64 bytes.
    const uint32_t bytes = 20 * 240 * 64;
    for (uint32_t off = 0; off < bytes; off += 4) ASSERT_EQ(wordAt(rdram.data(), kImage + off), kPad) << off;
    EXPECT_EQ(rdram[kImage + bytes], 0xEE);
    // 17x1 rounds up to 32x16. The 64 bytes in between keep this fill apart from the one before.
    mpegFillBlackPicture(rdram.data(), kImage + bytes + 64, 17, 1);
    EXPECT_EQ(wordAt(rdram.data(), kImage + bytes + 64 + 2 * 16 * 64 - 4), kPad) << "2 columns of 16 rows";
    EXPECT_EQ(rdram[kImage + bytes + 64 + 2 * 16 * 64], 0xEE);
}

TEST(MpegSchedule, TimeStampsBecomeVsyncsAndWrapForward) {
    MpegHandleState s;
    s.basePts = 3600;
    // Times are 32.32 fixed point: the base picture, stamped 3600, belongs to vsync 10.
    s.baseVsync = 10ull << 32;
    const uint64_t step = mpegDueVsync(s, 7200) - s.baseVsync;   // 3600 at 90 kHz: 2.3976 vsyncs
    EXPECT_EQ(step >> 32, 2u);
    // One vsync is 1001/60000 s, or 1501.5 ticks of 90 kHz, so a difference of d ticks is 2d /
    // 3003 vsyncs.
    EXPECT_NEAR(double(step) / 4294967296.0, 3600.0 * 2 / 3003, 1e-9);
    // Adding just under one vsync before the shift rounds up: 12.3976 becomes 13, while a whole
    // number stays as it is.
    EXPECT_EQ(((mpegDueVsync(s, 7200) + 0xFFFFFFFFull) >> 32), 13u) << "due at vsync 13: V + 3";
    EXPECT_EQ(mpegDueVsync(s, 3600 - 3003), s.baseVsync - (2ull << 32)) << "backwards";
    // Exactly d x 2^33 / 3003 rounded to nearest (3003 is odd: no ties), where the
    // remainder of d / 3003 gives a fraction of one half or more.
    MpegHandleState far;
    far.basePts = s.basePts;
    // Far enough from zero that stepping back by d is not held at 0.
    far.baseVsync = 100ull << 32;
    for (const int64_t d : {int64_t{2500}, int64_t{5 * 3003 + 1502}}) {
        // Adding half the divisor before an integer division rounds to nearest: doubling both
        // sides keeps the half whole, so 3003 is added and 6006 divides. The amount must be the
        // same forwards and backwards.
        const uint64_t amount = (2 * uint64_t(d) * (1ull << 33) + 3003) / 6006;
        EXPECT_EQ(mpegDueVsync(far, 3600 + d), far.baseVsync + amount) << d;
        EXPECT_EQ(mpegDueVsync(far, 3600 - d), far.baseVsync - amount) << -d;
    }
    s.baseVsync = 1ull << 32;
    // 3600 ticks back is 2.4 vsyncs, more than the one there is; an unsigned subtraction would
    // wrap to a huge time.
    EXPECT_EQ(mpegDueVsync(s, 0), 0u) << "never below 0";
    // Across the 33-bit wrap the schedule goes on forward.
    s.basePts = (int64_t(1) << 33) - 1800;
    s.baseVsync = 10ull << 32;
    // 1800 ticks before the wrap and 1800 after it make 3600, so the step is the one found above.
    // Without the wrap it would look like a jump far back.
    EXPECT_EQ(mpegDueVsync(s, 1800), (10ull << 32) + step);

    MpegDecodedFrame f;
    EXPECT_EQ(mpegPictureDuration(s, f), 0x200000000ull) << "2.0 per picture by default";
    f.repeatPict = 1;
    EXPECT_EQ(mpegPictureDuration(s, f), 0x300000000ull) << "half a period more per repeated field";
    // Half a vsync per picture, which is lifted to one.
    s.vsyncsPerFrame = 0x80000000ull;
    f.repeatPict = 0;
    EXPECT_EQ(mpegPictureDuration(s, f), 0x100000000ull) << "at least one vsync";
}

TEST(MpegSchedule, CatchUpDropsToTheAudioClock) {
    MpegHandleState s;
    s.avSyncArmed = 1;
    s.audioBase = 0;
    s.served = 10;
    // Many more pictures than are needed, so the clock and not the queue sets the first count.
    s.frames.resize(50);
    uint64_t expected = 0;
    // One second is 59.94 vsyncs, or 29.97 pictures at the default two vsyncs each, so 29 are
    // expected. With 10 served the queue is 19 behind; one of those is still to be shown, which
    // leaves 18 to drop.
    EXPECT_EQ(mpegCatchUpCount(s, 1.0, expected), 18u);
    EXPECT_EQ(expected, 29u);
    // Audio still asks for 18, but the queue holds one picture, and that one has to stay for the
    // call to show.
    s.frames.resize(1);
    EXPECT_EQ(mpegCatchUpCount(s, 1.0, expected), 0u) << "one picture is never dropped";
    s.frames.resize(5);
    EXPECT_EQ(mpegCatchUpCount(s, 1.0, expected), 4u) << "all but the front";
    // Without armed sync the audio clock has no say.
    s.avSyncArmed = 0;
    EXPECT_EQ(mpegCatchUpCount(s, 1.0, expected), 0u);
}

// Runs the picture stub on a real guest thread of the kernel fixture. The movie state is global
// and is reset on both sides of each test.
class MpegPlaybackTest : public KernelCallFixture {
protected:
    void SetUp() override {
        KernelCallFixture::SetUp();
        mpegResetAll();
        mpegSetPlaybackHooks(mpegDefaultPlaybackHooks());
        bootCurrent();
    }
    void TearDown() override {
        mpegResetAll();
        KernelCallFixture::TearDown();
    }
    // The stub on the current guest thread; true when it blocked the thread.
    bool getPicture(uint32_t image = kImage) {
        R5900Context& ctx = cur();
        // Kept so that a test can read the result from the very context the stub wrote to.
        lastContext_ = &ctx;
        // The 7 is passed on to the guest's work area, where the first test looks for it.
        setArgs(ctx, kHandle, image, 7, 0);
        // A blocking stub leaves by this exception instead of returning, so v0 holds no result to
        // read in that case.
        try {
            ps2_stubs::sceMpegGetPicture(rdram(), ctx, *rt_);
        } catch (const EeDispatcherTransfer&) {
            return true;
        }
        return false;
    }
    EeThread& boot() { return *s().findThread(1); }
};

TEST_F(MpegPlaybackTest, PicturesComeAtTheirTimeStampsAndWaitOtherwise) {
    {
        // The lock ends with the block, before the stub runs on this same thread: std::mutex
        // cannot be locked twice by one thread.
        std::lock_guard<std::mutex> lock(mpegMutex());
        MpegHandleState& st = mpegHandleStateFor(kHandle);
        // 25 pictures per second, which agrees with stamps 90000 / 25 = 3600 apart.
        st.vsyncsPerFrame = mpegVsyncsPerFrame(3, 0, 0);
        st.frames.push_back(picture(32, 16, 3600));
        st.frames.push_back(picture(32, 16, 7200));
    }
    std::memcpy(rdram() + kHandle + 64, "\x00\x40\x00\x00", 4);   // work area at 0x4000
    // With no earlier picture to measure from, the first one is due at once and becomes the base
    // of the schedule.
    ASSERT_FALSE(getPicture());
    EXPECT_EQ(v0of(*lastContext_), 0);
    EXPECT_EQ(wordAt(rdram(), kHandle), 32u);
    EXPECT_EQ(wordAt(rdram(), kHandle + 4), 16u);
    EXPECT_EQ(wordAt(rdram(), kHandle + 8), 0u) << "picture number 0";
    // The image address is stored in its 0x20000000 mirror form, not as it was passed.
    EXPECT_EQ(wordAt(rdram(), 0x4000 + 0xD8), kImage | 0x20000000u);
    EXPECT_EQ(wordAt(rdram(), 0x4000 + 0xE4), 7u);
    // The picture is 16 rows high, so column 1 starts 16 * 64 bytes in; 4 more is its second
    // pixel, x = 17, y = 0.
    EXPECT_EQ(wordAt(rdram(), kImage + 64 * 16 + 4), 0x80070011u) << "column 1, row 0, x 17";

    // The second is due 2.3976 vsyncs later: the thread sleeps until vsync 3.
    ASSERT_TRUE(getPicture());
    EXPECT_EQ(boot().wait.kind, EeWaitKind::VSYNC);
    const auto* target = std::get_if<EeVsyncWaitTarget>(&boot().wait.target);
    ASSERT_NE(target, nullptr);
    // The wait ends when the count is greater than its target, so a picture due at vsync 3 needs
    // target 2.
    EXPECT_EQ(target->targetCount, 2u) << "woken when the count passes 2";
    EXPECT_EQ(target->result, -1);
    std::lock_guard<std::mutex> lock(mpegMutex());
    // The picture leaves the queue when it is shown. Taking it out before the wait would lose it.
    EXPECT_EQ(mpegGlobalState().handles.at(kHandle).frames.size(), 1u) << "the picture stays queued";
}

TEST_F(MpegPlaybackTest, AnEmptyQueueWaitsForPicturesAndDeleteEndsTheWait) {
    // No picture and no end of stream: the time of the next picture is unknown, so the wait is for
    // the decoder and not for a vsync.
    ASSERT_TRUE(getPicture());
    EXPECT_EQ(boot().wait.kind, EeWaitKind::MPEG);
    const auto* target = std::get_if<EeExternalWaitTarget>(&boot().wait.target);
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->key, 1);
    // The handle in the wait record lets a wake-up single out the threads that wait for this
    // handle.
    EXPECT_EQ(target->value, kHandle);
    // Woken with -425: the continuation leaves it as the call's result.
    R5900Context woken = boot().context;
    woken.gpr[r5900::kRegV0].lo = uint64_t(int64_t(-425));
    // The continuation is run by hand on a copy of the thread's context. On a negative result it
    // has to stop, not look for a picture again.
    boot().wait.continuation(woken);
    EXPECT_EQ(int32_t(woken.gpr[r5900::kRegV0].lo), -425);
}

TEST_F(MpegPlaybackTest, AFinishedHandleWithoutPicturesIsFilledBlack) {
    {
        std::lock_guard<std::mutex> lock(mpegMutex());
        mpegHandleStateFor(kHandle).streamEnded = 1;
    }
    // Covers the whole 320x240 area and one word more, so that a write past its end would show.
    std::memset(rdram() + kImage, 0xEE, 20 * 240 * 64 + 4);
    // An ended stream brings no more pictures, so waiting would block the thread for good; the
    // call returns with black instead.
    ASSERT_FALSE(getPicture());
    EXPECT_EQ(wordAt(rdram(), kHandle), 320u);
    EXPECT_EQ(wordAt(rdram(), kHandle + 4), 240u);
    EXPECT_EQ(wordAt(rdram(), kImage), kPad);
    EXPECT_EQ(wordAt(rdram(), kImage + 20 * 240 * 64 - 4), kPad);
    EXPECT_EQ(rdram()[kImage + 20 * 240 * 64], 0xEE);
}

TEST_F(MpegPlaybackTest, StreamStartRestartsHandlesAndTheLiveFeedFillsThemOrThePrefetch) {
    // Generation 0 means that no stream has started. Returning 0 tells the feeder that none of its
    // bytes were taken.
    EXPECT_EQ(mpegLiveRefill(reinterpret_cast<const uint8_t*>("abcd"), 4, rt_.get()), 0u) << "no stream yet";
    {
        std::lock_guard<std::mutex> lock(mpegMutex());
        MpegHandleState& st = mpegHandleStateFor(kHandle);
        // The size and the option word belong to the guest's handle and outlive a new stream. The
        // queued pictures and staged audio belong to the old stream and must go.
        st.width = 512;
        st.optionWord = 3;
        st.frames.resize(2);
        mpegGlobalState().staged.resize(1);
    }
    mpegOnCdStreamStart(rt_.get());
    {
        std::lock_guard<std::mutex> lock(mpegMutex());
        const MpegGlobalState& g = mpegGlobalState();
        const MpegHandleState& st = g.handles.at(kHandle);
        EXPECT_EQ(g.generation, 1u);
        EXPECT_TRUE(g.staged.empty());
        EXPECT_EQ(st.width, 512);
        EXPECT_EQ(st.optionWord, 3);
        EXPECT_TRUE(st.frames.empty());
        // The handle joins the new generation at once; without that the live feed below would pass
        // it by.
        EXPECT_EQ(st.generation, 1u);
    }
    // The handle is of this stream: it takes the bytes (an audio packet is staged).
    const uint8_t packet[] = {0, 0, 1, 0xBD, 0, 7, 0x0F, 0xA0, 0, 0, 0, 1, 2};
    // The length field says 7: one header byte and a payload of six. The packet is whole, so both
    // events are staged by this one call.
    EXPECT_EQ(mpegLiveRefill(packet, sizeof packet, rt_.get()), sizeof packet);
    {
        std::lock_guard<std::mutex> lock(mpegMutex());
        EXPECT_EQ(mpegGlobalState().staged.size(), 2u) << "types 1 and 2, with payload";
        EXPECT_TRUE(mpegGlobalState().prefetch.empty());
    }
    // Without a handle of this stream the bytes wait in the prefetch, up to 4 MiB.
    {
        std::lock_guard<std::mutex> lock(mpegMutex());
        // With no handle left, the same call has to take its other path.
        mpegGlobalState().handles.clear();
    }
    // Exactly the limit, which still fits.
    std::vector<uint8_t> big(0x400000, 0x47);
    EXPECT_EQ(mpegLiveRefill(big.data(), big.size(), rt_.get()), big.size());
    {
        std::lock_guard<std::mutex> lock(mpegMutex());
        EXPECT_EQ(mpegGlobalState().prefetch.size(), 0x400000u);
    }
    // One more mebibyte would pass the limit. The whole prefetch is emptied, because a stream with
    // a hole in it is no use, but the count returned is still the full one, so the feeder does not
    // offer the bytes again.
    EXPECT_EQ(mpegLiveRefill(big.data(), 0x100000, rt_.get()), 0x100000u) << "accepted, but lost";
    std::lock_guard<std::mutex> lock(mpegMutex());
    EXPECT_TRUE(mpegGlobalState().prefetch.empty());
    EXPECT_EQ(mpegGlobalState().prefetchOverflow, 1);
}

TEST_F(MpegPlaybackTest, StreamEndFinishesLiveHandlesAndWakesTheirWaiters) {
    mpegOnCdStreamStart(rt_.get());
    {
        std::lock_guard<std::mutex> lock(mpegMutex());
        MpegHandleState& st = mpegHandleStateFor(kHandle);
        st.generation = 1;
        // Being of the current generation is not enough to be ended; the handle must have had
        // input as well.
        st.sawInput = 1;
        // The length promises 9 bytes and one is there. In normal running the demuxer would keep
        // the packet and wait for the rest.
        st.input = {0, 0, 1, 0xBD, 0, 9, 0x0F};   // an unfinished packet: taken as final
        mpegHandleStateFor(kHandle + 0x100).generation = 1;   // never fed
    }
    ASSERT_TRUE(getPicture()) << "nothing yet: waits for pictures";
    mpegOnCdStreamEnd(rt_.get());
    // The end must wake the waiting thread, since no new picture will do it. Ready means it can
    // run again, not that its call has finished.
    EXPECT_EQ(boot().status, EeThreadStatus::READY);
    std::lock_guard<std::mutex> lock(mpegMutex());
    const MpegHandleState& st = mpegGlobalState().handles.at(kHandle);
    EXPECT_EQ(st.streamEnded, 1);
    EXPECT_TRUE(st.input.empty());
    EXPECT_EQ(mpegGlobalState().sourceStopped, 1);
    EXPECT_EQ(mpegGlobalState().handles.at(kHandle + 0x100).streamEnded, 0) << "a handle never fed is not ended";
}

TEST_F(MpegPlaybackTest, APictureDueOnAWholeVsyncWaitsForThatVsync) {
    {
        std::lock_guard<std::mutex> lock(mpegMutex());
        MpegHandleState& st = mpegHandleStateFor(kHandle);
        st.frames.push_back(picture(16, 16, -1));
        // The picture has no time stamp, so this running time decides, and it is a whole number on
        // purpose.
        st.nextEligibleVsync = 3ull << 32;
    }
    ASSERT_TRUE(getPicture());
    const auto* target = std::get_if<EeVsyncWaitTarget>(&boot().wait.target);
    ASSERT_NE(target, nullptr);
    // Rounding up leaves 3.0 at 3, so the target is 3 - 1. Adding a full vsync before the rounding
    // would show the picture one vsync late.
    EXPECT_EQ(target->targetCount, 2u) << "the count passes 2 at vsync 3";
}

// Sets up a guest audio ring: the data first, then three control words behind it. Dispatching
// queues a call of the guest function without running it, so the tests read the queued frame and
// finish it by hand.
class MpegCallbackTest : public MpegPlaybackTest {
protected:
    static constexpr uint32_t kFunction = 0x210000;
    static constexpr uint32_t kRing = 0x800000;
    void SetUp() override {
        MpegPlaybackTest::SetUp();
        bind(kFunction, [](uint8_t*, R5900Context&, PS2Runtime&) {});
        ring(0, 0, kMpegRingBytes);
        // 7 is odd, so 256 bytes in a row all differ, and bytes put back in the wrong place are
        // noticed.
        for (uint32_t i = 0; i < kMpegRingBytes; ++i) rdram()[kRing + i] = uint8_t(i * 7);
    }
    // Writes the control words in the order the dispatcher reads them: write position, bytes used,
    // capacity.
    void ring(uint32_t writePosition, uint32_t used, uint32_t capacity) {
        const uint32_t words[3] = {writePosition, used, capacity};
        std::memcpy(rdram() + kRing + kMpegRingBytes, words, sizeof words);
    }
    // An event without a guest address: its bytes exist on the host alone and need a place in
    // guest memory before the guest can read them.
    MpegStreamCallbackEvent hostPacket(size_t n) {
        MpegStreamCallbackEvent e;
        e.handle = int32_t(kHandle);
        e.streamType = 1;
        e.length = uint32_t(n);
        e.payload.assign(n, 0xAB);
        return e;
    }
    // The fourth field is the callback's own data word. Here it is the ring's address, which is
    // how the dispatcher finds the ring.
    MpegRegisteredCallback callback() { return {1, 0, kFunction, kRing, 1, 1}; }
    void dispatch(const MpegStreamCallbackEvent& e) {
        ps2_stubs::dispatchGuestStreamCallback(rdram(), cur(), *rt_, e, callback());
    }
    bool ringIntact() {
        for (uint32_t i = 0; i < kMpegRingBytes; ++i)
            if (rdram()[kRing + i] != uint8_t(i * 7)) return false;
        return true;
    }
};

TEST_F(MpegCallbackTest, HostPacketBorrowsTheRingAcrossItsEndAndGivesItBack) {
    ring(0x4FFF0, 0, kMpegRingBytes);
    // The ring is 0x50000 bytes, so 0x10 of these 0x20 bytes fit before its end and the other 0x10
    // go to its start.
    dispatch(hostPacket(0x20));
    ASSERT_EQ(s().pendingInterrupts().size(), 1u);
    const EeInvocationFrame& frame = s().pendingInterrupts().front();
    EXPECT_EQ(frame.kind, 3);
    EXPECT_EQ(frame.context.pc, kFunction);
    EXPECT_EQ(uint32_t(frame.context.gpr[r5900::kRegA0].lo), kHandle);
    EXPECT_EQ(uint32_t(frame.context.gpr[r5900::kRegA0 + 2].lo), kRing);
    // The guest function gets the handle in a0, this record in a1 and its own data word in a2.
    const uint32_t record = uint32_t(frame.context.gpr[r5900::kRegA0 + 1].lo);
    EXPECT_EQ(record % 16, 0u);
    EXPECT_EQ(wordAt(rdram(), record + 8), kRing + 0x4FFF0) << "the payload where the ring writes next";
    EXPECT_EQ(wordAt(rdram(), record + 12), 0x20u);
    EXPECT_EQ(rdram()[kRing + 0x4FFFF], 0xAB);
    EXPECT_EQ(rdram()[kRing + 0x0F], 0xAB) << "wrapped to the ring's start";
    // The first byte behind the borrowed part keeps its pattern.
    EXPECT_EQ(rdram()[kRing + 0x10], uint8_t(0x10 * 7));
    EXPECT_EQ(mpegGlobalState().callbackInFlight, 1);

    // A second placed packet while one is in flight is dropped, its bytes given back.
    ring(0x100, 0, kMpegRingBytes);
    dispatch(hostPacket(0x40));
    EXPECT_EQ(s().pendingInterrupts().size(), 1u);
    // The bytes are restored at once, as no completion will come for a dropped packet.
    EXPECT_EQ(rdram()[kRing + 0x100], uint8_t(0x100 * 7));

    R5900Context caller = cur();
    // Stands in for the return of the guest function. The ring is on loan until then, so the old
    // bytes may not go back any earlier.
    frame.completion(frame.context, caller);
    EXPECT_TRUE(ringIntact()) << "both parts get their old bytes back";
    EXPECT_EQ(mpegGlobalState().callbackInFlight, 0);
}

TEST_F(MpegCallbackTest, InvalidRingsAndFailedRecordsLeaveTheRingAsItWas) {
    // The capacity word must equal the ring size; another value means that the data word does not
    // point at a ring of this kind.
    ring(0, 0, 0x40000);
    dispatch(hostPacket(0x20));
    EXPECT_TRUE(s().pendingInterrupts().empty()) << "capacity 0x40000";
    // The ring is valid again, so that the next packet is refused for its length alone.
    ring(0, 0, kMpegRingBytes);
    dispatch(hostPacket(3));
    EXPECT_TRUE(s().pendingInterrupts().empty()) << "fewer than 4 bytes";

    // No guest heap left for the record: the placed bytes go back at once.
    rt_->setGuestHeapBase(0x1000000, 0x1000010);
    // Takes the 16 bytes the heap has, so that the record cannot be allocated after the payload
    // has been placed.
    ASSERT_NE(rt_->guestMalloc(16, 16), 0u);
    dispatch(hostPacket(0x20));
    EXPECT_TRUE(s().pendingInterrupts().empty());
    EXPECT_TRUE(ringIntact());
    // A flag left set here would hold back every later placed packet.
    EXPECT_EQ(mpegGlobalState().callbackInFlight, 0);
}

TEST_F(MpegCallbackTest, GuestPacketsGoByAddressAndStagedOnesOnlyToTheirType) {
    MpegStreamCallbackEvent e;
    e.handle = int32_t(kHandle);
    e.streamType = 1;
    // A guest address means the data is in guest memory already: the record points straight at it
    // and the ring is not borrowed.
    e.guestData = 0x123450;
    e.length = 77;
    dispatch(e);
    ASSERT_EQ(s().pendingInterrupts().size(), 1u);
    const uint32_t record = uint32_t(s().pendingInterrupts().front().context.gpr[r5900::kRegA0 + 1].lo);
    EXPECT_EQ(wordAt(rdram(), record + 8), 0x123450u);
    EXPECT_EQ(mpegGlobalState().callbackInFlight, 0) << "only placed packets are in flight";

    std::lock_guard<std::mutex> lock(mpegMutex());
    MpegGlobalState& g = mpegGlobalState();
    // The last field tells a stream callback, 1, from a plain one, 0. Staged packets go to the
    // first sort.
    g.callbacks[kHandle].push_back({1, 0, kFunction, kRing, 1, 1});
    g.callbacks[kHandle].push_back({2, 0, kFunction, kRing, 2, 0});   // a plain callback
    for (int32_t type : {2, 1, 1}) {
        MpegStreamCallbackEvent p = hostPacket(8);
        p.streamType = type;
        g.staged.push_back(p);
    }
    Events out;
    // Called with the mutex held, so it must not lock it. The limit of 1 takes the first type 1
    // packet and passes over the type 2 packet in front of it.
    mpegTakeStagedEvents(kHandle, out, 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].streamType, 1) << "type 2 has only a plain callback: it stays";
    EXPECT_EQ(out[0].callbacks.size(), 1u);
    // The type 2 packet and the second type 1 packet stay, the latter because of the limit.
    EXPECT_EQ(g.staged.size(), 2u);
    g.callbackInFlight = 1;
    out.clear();
    // A type 1 packet is there and the limit allows it, so the flag alone holds it back.
    mpegTakeStagedEvents(kHandle, out, 5);
    EXPECT_TRUE(out.empty()) << "nothing while a packet is in flight";
    g.callbackInFlight = 0;
}

}  // namespace
