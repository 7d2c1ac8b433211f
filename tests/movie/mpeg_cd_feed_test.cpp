/*
 * Runs the disc stream and the movie layer together: starting a CD stream on a PSS fills the movie
 * layer's prefetch through the installed hooks, creating a decoder handle turns those bytes into
 * pictures and staged audio, and one picture call writes guest memory. That memory is compared
 * with ffmpeg's picture put through the same macroblock writer. The order counts: the stream
 * starts before the handle exists, so the bytes have to wait in the global state.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include "io/cdvd_movie_feed.h"
#include "io/cdvd_movie_hooks.h"
#include "io/cdvd_stream.h"
#include "movie/mpeg_playback.h"
#include "movie/mpeg_state.h"
#include "movie/mpeg_stubs.h"
#include "tests/io/cdvd_fixture.h"
#include "tests/movie/movie_fixture.h"

namespace {

using movie_test::Clips;

// Time stands at zero and a wait throws, so a stream call that tried to wait would fail the test
// at once instead of hanging it.
class NoClock final : public CdStreamClock {
public:
    uint64_t now() const override { return 0; }
    [[noreturn]] void waitForTick(uint64_t, const std::array<uint32_t, 5>&) override { throw std::logic_error("wait"); }
    PS2Runtime* runtime() const override { return nullptr; }
};

constexpr uint32_t kHandle = 0x300000;
constexpr uint32_t kImage = 0x400000;

// The disc's host feed driving the movie layer: a PSS among loose disc files, streamed
// from its first sector before the guest creates its decoder handle.
class MpegCdFeedTest : public cdvd_test::CdvdTest {
protected:
    void SetUp() override {
        CdvdTest::SetUp();
        ASSERT_TRUE(Clips::get().ok());
        std::filesystem::copy_file(Clips::get().movie(), root_.path() / "OPENING.PSS");
        configure(root_.path(), {});
        mpegResetAll();
        // The hooks are process-wide. TearDown takes them out before it resets the movie state, so
        // the disc no longer reaches this layer afterwards.
        cdvdSetMovieHooks(&mpegCdvdHooks());
    }
    void TearDown() override {
        cdvdSetMovieHooks(nullptr);
        mpegResetAll();
        CdvdTest::TearDown();
    }
    int32_t call(ps2_stubs::GuestStub stub, std::initializer_list<uint32_t> args) {
        int slot = 0;
        // Registers hold 32-bit values sign-extended to 64 bits: 0x80000000 goes in as
        // 0xFFFFFFFF80000000. Arguments fill the registers from a0 upwards, and the result is the
        // low half of v0.
        for (uint32_t a : args) ctx_.gpr[r5900::kRegA0 + slot++].lo = uint64_t(int64_t(int32_t(a)));
        stub(rdram_, ctx_, *runtime_);
        return int32_t(ctx_.gpr[r5900::kRegV0].lo);
    }
    lqtest::TempDir root_;
    NoClock clock_;
};

TEST_F(MpegCdFeedTest, StreamStartPrimesTheHandleCreatedAfterIt) {
    CdRegisteredFile f;
    ASSERT_TRUE(cdvdResolveDiscFile("OPENING.PSS", f));
    ASSERT_EQ(cdvdStStart(rdram_, &clock_, f.baseLbn, 0x40000), 1);
    {
        std::lock_guard<std::mutex> lock(mpegMutex());
        const MpegGlobalState& g = mpegGlobalState();
        EXPECT_EQ(g.generation, 1u);
        EXPECT_EQ(g.prefetch.size(), std::filesystem::file_size(Clips::get().movie())) << "the whole small movie";
        // The prefetch carries the generation of the stream it came from, here the first one after
        // the reset.
        EXPECT_EQ(g.prefetchGeneration, 1u);
    }
    ASSERT_NE(call(ps2_stubs::sceMpegCreate, {kHandle, 0x10000, 0x2000}), 0);
    {
        std::lock_guard<std::mutex> lock(mpegMutex());
        const MpegGlobalState& g = mpegGlobalState();
        EXPECT_TRUE(g.prefetch.empty());
        EXPECT_FALSE(g.staged.empty()) << "its audio packets wait for the guest's callbacks";
        EXPECT_EQ(g.handles.at(kHandle).frames.size(), size_t(Clips::kFrames));
    }

    // The first picture, in macroblock order, is ffmpeg's first picture.
    ASSERT_EQ(call(ps2_stubs::sceMpegGetPicture, {kHandle, kImage, 24}), 0);
    EXPECT_EQ(word(kHandle), uint32_t(Clips::kWidth));
    EXPECT_EQ(word(kHandle + 4), uint32_t(Clips::kHeight));
    const std::vector<uint8_t> ref = movie_test::fileBytes(Clips::get().reference());
    MpegDecodedFrame first;
    first.width = Clips::kWidth;
    first.height = Clips::kHeight;
    // The reference file holds its pictures back to back, so the first 96 * 64 * 4 = 24576 bytes
    // are picture 0.
    first.rgba.assign(ref.begin(), ref.begin() + Clips::kWidth * Clips::kHeight * 4);
    // As large as RDRAM, so the guest address kImage serves as the offset here too.
    std::vector<uint8_t> want(0x2000000);
    ASSERT_TRUE(mpegWriteMacroblocks(want.data(), kImage, first));
    // 6 columns of 64 rows of 64 bytes, again 24576: both sides are multiples of 16, so there is
    // no padding.
    const uint32_t bytes = (Clips::kWidth / 16) * Clips::kHeight * 64;
    EXPECT_EQ(crc32(0, rdram_ + kImage, bytes), crc32(0, want.data() + kImage, bytes));

    // The stream ends with the guest's stop: every handle is finished.
    EXPECT_EQ(cdvdStStop(&clock_), 1);
    std::lock_guard<std::mutex> lock(mpegMutex());
    EXPECT_EQ(mpegGlobalState().sourceStopped, 1);
    EXPECT_EQ(mpegGlobalState().handles.at(kHandle).streamEnded, 1);
}

}  // namespace
