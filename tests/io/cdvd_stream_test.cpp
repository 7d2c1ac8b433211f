#include <gtest/gtest.h>

#include <optional>

#include "io/cdvd_movie_feed.h"
#include "io/cdvd_movie_hooks.h"
#include "io/cdvd_stream.h"
#include "io/cdvd_stubs.h"
#include "tests/io/cdvd_fixture.h"

namespace cdvd_test {
namespace {

// The vsync count under the test's control; a wait throws the record it was given.
struct Waited {
    uint64_t target;
    std::array<uint32_t, 5> record;
};
class FakeClock final : public CdStreamClock {
public:
    uint64_t tick = 0;
    uint64_t now() const override { return tick; }
    [[noreturn]] void waitForTick(uint64_t target, const std::array<uint32_t, 5>& record) override {
        throw Waited{target, record};
    }
    PS2Runtime* runtime() const override { return nullptr; }
};

struct RecordingHooks final : CdvdMovieHooks {
    int starts = 0, ends = 0;
    uint64_t bytes = 0;
    bool atEnd = false;
    uint64_t acceptLimit = ~0ull;
    std::vector<uint64_t> refills;
    void onCdStreamStart(PS2Runtime*) override { ++starts; }
    void onCdStreamRead(uint64_t n, bool end) override {
        bytes += n;
        atEnd = atEnd || end;
    }
    void onCdStreamEnd(PS2Runtime*) override { ++ends; }
    uint64_t liveRefill(const uint8_t*, uint64_t length, PS2Runtime*) override {
        const uint64_t taken = std::min(length, acceptLimit);
        refills.push_back(taken);
        return taken;
    }
};

constexpr uint32_t kMode = 0x40000;  // read-mode record: byte 1 is the spindle control
constexpr uint32_t kErr = 0x40010;
constexpr uint32_t kBuf = 0x100000;

class CdvdStreamTest : public CdvdTest {
protected:
    void SetUp() override {
        CdvdTest::SetUp();
        configure(root_.path(), {});
        cdvdSetMovieHooks(&hooks_);
        writeFile(root_ / "s.str", 300 * 2048, 7);
        CdRegisteredFile f;
        ASSERT_TRUE(cdvdResolveDiscFile("S.STR", f));
        base_ = f.baseLbn;
    }
    void TearDown() override {
        cdvdSetMovieHooks(nullptr);
        CdvdTest::TearDown();
    }
    void start(uint32_t lbn, uint8_t spindle = 0) {
        rdram_[kMode + 1] = spindle;
        ASSERT_EQ(cdvdStStart(rdram_, &clock_, lbn, kMode), 1);
    }
    int32_t read(uint32_t n, uint32_t mode, uint32_t buf = kBuf) {
        return cdvdStRead(rdram_, &clock_, n, buf, mode, kErr);
    }
    int32_t errorWord() const { return static_cast<int32_t>(word(kErr)); }
    std::vector<uint8_t> fileSectors(uint32_t first, uint32_t n) {
        const std::vector<uint8_t> f = fileBytes(root_ / "s.str");
        return std::vector<uint8_t>(f.begin() + first * 2048, f.begin() + (first + n) * 2048);
    }

    lqtest::TempDir root_;
    RecordingHooks hooks_;
    FakeClock clock_;
    uint32_t base_ = 0;
};

TEST_F(CdvdStreamTest, InitArguments) {
    EXPECT_EQ(cdvdStInit(&clock_, 80, 5, 0x1000), 1);
    EXPECT_EQ(cdvdState().bankSectors, 16u);
    EXPECT_EQ(cdvdStInit(&clock_, 4, 8, 0x1000), 0);
    EXPECT_EQ(cdvdStInit(&clock_, 80, 0, 0x1000), 0);
    EXPECT_EQ(cdvdStInit(&clock_, 80, 5, 0), 0);
    EXPECT_EQ(cdvdState().bufferSectors, 80u);
}

// Rates from the spindle byte, and the sectors one advance gives at each.
TEST_F(CdvdStreamTest, ClockRates) {
    const struct {
        uint8_t spindle;
        uint32_t rate;
        uint64_t ticks, sectors;
    } cases[] = {{0, 2700, 1, 45},   {0, 2700, 20, 900}, {0, 2700, 60, 2702}, {2, 675, 1, 11}, {3, 1350, 1, 22},
                 {11, 1080, 1, 18}, {1, 2700, 1, 45},   {4, 2700, 1, 45},    {20, 2700, 1, 45}, {21, 2700, 1, 45}};
    for (const auto& c : cases) {
        cdvdState().bufferSectors = 100000;
        clock_.tick = 100;
        start(0x10, c.spindle);  // no file there: no end
        EXPECT_EQ(cdvdState().streamRate, c.rate) << int(c.spindle);
        clock_.tick += c.ticks;
        EXPECT_EQ(cdvdStreamBufferedSectors(&clock_), c.sectors) << int(c.spindle) << " " << c.ticks;
    }
    EXPECT_EQ(cdvdStreamTickForSectors(&clock_, 0), clock_.tick);
}

// One tick at 2700/s: 45 buffered, whole banks readable; a non-blocking read of 100
// takes 32 and leaves 13; fewer than a bank reads nothing with error 0.
TEST_F(CdvdStreamTest, NonBlockingReadsTakeWholeBanks) {
    cdvdStInit(&clock_, 64, 4, 0x1000);
    start(base_);
    clock_.tick = 1;
    EXPECT_EQ(cdvdStStat(&clock_), 32);
    EXPECT_EQ(read(100, 0), 32);
    EXPECT_EQ(errorWord(), 0);
    EXPECT_EQ(bytesAt(kBuf, 32 * 2048), fileSectors(0, 32));
    EXPECT_EQ(cdvdStreamBufferedSectors(&clock_), 13u);
    EXPECT_EQ(read(100, 0), 0);
    EXPECT_EQ(errorWord(), 0);
    EXPECT_EQ(cdvdState().streamingLbn, base_ + 32);
    EXPECT_EQ(hooks_.bytes, 32u * 2048);
}

// A full buffer produces nothing more and drops the fraction of a sector.
TEST_F(CdvdStreamTest, FullBufferDropsTheRemainder) {
    cdvdStInit(&clock_, 80, 5, 0x1000);
    start(base_);
    clock_.tick = 2;
    EXPECT_EQ(cdvdStreamBufferedSectors(&clock_), 80u);
    EXPECT_EQ(cdvdState().clockRemainder, 0u);
    clock_.tick = 3;
    EXPECT_EQ(cdvdStreamBufferedSectors(&clock_), 80u);
}

TEST_F(CdvdStreamTest, PausedTimeProducesNothing) {
    start(base_);
    clock_.tick = 1;
    EXPECT_EQ(cdvdStreamBufferedSectors(&clock_), 45u);
    cdvdStPause(&clock_);
    clock_.tick = 10;
    EXPECT_EQ(cdvdStreamBufferedSectors(&clock_), 45u);
    cdvdStResume(&clock_);
    EXPECT_EQ(cdvdStreamBufferedSectors(&clock_), 45u);
    clock_.tick = 11;
    EXPECT_EQ(cdvdStreamBufferedSectors(&clock_), 64u);
}

// A blocking read right after the start waits with the record {2, requested, buffer,
// error address, delivered}; each resume continues from what was delivered and the
// error word is not cleared again. 100 sectors arrive in full.
TEST_F(CdvdStreamTest, BlockingReadWaitsAndResumes) {
    cdvdStInit(&clock_, 64, 4, 0x1000);
    clock_.tick = 5;
    start(base_);
    std::optional<Waited> w;
    try {
        read(100, 1);
    } catch (const Waited& e) {
        w = e;
    }
    ASSERT_TRUE(w);
    EXPECT_EQ(w->record, (std::array<uint32_t, 5>{2, 100, kBuf, kErr, 0}));
    EXPECT_EQ(w->target, 5u + 1 - 1);  // 16 sectors need one tick
    int32_t got = -1;
    for (int rounds = 0; rounds < 20 && got < 0; ++rounds) {
        clock_.tick = w->target + 1;
        std::memcpy(rdram_ + kErr, "\x55\x55\x55\x55", 4);
        try {
            const auto& r = w->record;
            got = cdvdStReadResume(rdram_, &clock_, CdStreamReadRequest{r[1], r[2], r[3], r[4]});
        } catch (const Waited& e) {
            EXPECT_GT(e.record[4], w->record[4]);
            EXPECT_EQ(word(kErr), 0x55555555u);
            w = e;
        }
    }
    EXPECT_EQ(got, 100);
    EXPECT_EQ(errorWord(), 0);
    EXPECT_EQ(bytesAt(kBuf, 100 * 2048), fileSectors(0, 100));
}

// The last part bank of a file of known length is readable; then the stream reports
// its end and reads return 0.
TEST_F(CdvdStreamTest, TheLastPartBankAndTheEnd) {
    cdvdStInit(&clock_, 64, 4, 0x1000);
    start(base_ + 290);  // 10 sectors left
    clock_.tick = 1;
    EXPECT_EQ(cdvdStStat(&clock_), 0);
    EXPECT_EQ(read(16, 0), 10);
    EXPECT_TRUE(hooks_.atEnd);
    EXPECT_EQ(bytesAt(kBuf, 10 * 2048), fileSectors(290, 10));
    EXPECT_EQ(read(16, 0), 0);
    EXPECT_EQ(hooks_.ends, 1);
    // A blocking read at the end stops there too.
    start(base_ + 295);
    clock_.tick = 2;
    EXPECT_EQ(read(16, 1), 5);
    EXPECT_EQ(errorWord(), 0);
}

// Destinations are RDRAM offsets that wrap at 32 MiB; one that leaves less than a
// sector before the end fails with -1.
TEST_F(CdvdStreamTest, DestinationsWrapAtTheEndOfRdram) {
    cdvdStInit(&clock_, 64, 4, 0x1000);
    start(base_);
    clock_.tick = 1;
    EXPECT_EQ(read(4, 0, 0x1FFFC00), 0);
    EXPECT_EQ(errorWord(), -1);
    EXPECT_EQ(cdvdState().lastError, -1);
    start(base_);
    clock_.tick = 2;
    EXPECT_EQ(read(4, 0, 0x81FFF000), 4);
    EXPECT_EQ(errorWord(), 0);
    EXPECT_EQ(bytesAt(0x1FFF000, 4096), fileSectors(0, 2));
    EXPECT_EQ(bytesAt(0, 4096), fileSectors(2, 2));
}

TEST_F(CdvdStreamTest, StartOutsideEveryFileHasNoEnd) {
    start(base_ + 1000);
    EXPECT_EQ(cdvdState().endLbn, kCdNoEndLbn);
    start(base_ + 299);
    EXPECT_EQ(cdvdState().endLbn, base_ + 300);
    EXPECT_EQ(hooks_.starts, 2);
    EXPECT_EQ(cdvdStStop(&clock_), 1);
    EXPECT_FALSE(cdvdState().streamActive);
    EXPECT_EQ(hooks_.ends, 1);
    EXPECT_EQ(read(4, 0), 0);
}

// The stubs read the runtime's vsync count; sceCdStReadWithArgs is the scheduler's
// reader of kind-2 records.
TEST_F(CdvdStreamTest, StubsAndTheResumeEntry) {
    EXPECT_EQ(callS(ps2_stubs::sceCdStInit, {64, 4, 0x1000}), 1);
    EXPECT_EQ(callS(ps2_stubs::sceCdStStart, {base_, kMode}), 1);
    EXPECT_TRUE(cdvdState().streamActive);
    EXPECT_EQ(callS(ps2_stubs::sceCdStSeek, {base_ + 4}), 1);
    EXPECT_EQ(cdvdState().streamingLbn, base_ + 4);
    EXPECT_EQ(callS(ps2_stubs::sceCdStPause, {}), 1);
    EXPECT_EQ(callS(ps2_stubs::sceCdStResume, {}), 1);
    EXPECT_EQ(callS(ps2_stubs::sceCdStStat, {}), 0);
    EXPECT_EQ(callS(ps2_stubs::sceCdStRead, {16, kBuf, 0, kErr}), 0);
    const uint32_t values[4] = {0, kBuf, kErr, 0};
    ps2_stubs::sceCdStReadWithArgs(rdram_, ctx_, *runtime_, values);
    EXPECT_EQ(static_cast<int64_t>(ctx_.gpr[r5900::kRegV0].lo), 0);
    EXPECT_EQ(callS(ps2_stubs::sceCdStStop, {}), 1);
}

// The PSS host feed: primed with up to 4 MiB, refilled in 1 MiB pieces, the last piece
// ending inside a sector; the end is reported once the whole file is fed.
TEST_F(CdvdStreamTest, MovieFeedPrimesAndRefills) {
    writeFile(root_ / "MOVIE.PSS", 10 * 1024 * 1024 + 100, 3);
    CdRegisteredFile f;
    ASSERT_TRUE(cdvdResolveDiscFile("MOVIE.PSS", f));
    start(f.baseLbn);
    ASSERT_EQ(hooks_.refills.size(), 1u);
    EXPECT_EQ(hooks_.refills[0], 0x400000u);
    EXPECT_TRUE(cdvdState().movieFeed.active);
    EXPECT_EQ(cdvdMovieRefill(nullptr, 2047), 0u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(cdvdMovieRefill(nullptr, 0x100000), 0x100000u) << i;
    EXPECT_EQ(hooks_.ends, 0);
    EXPECT_EQ(cdvdMovieRefill(nullptr, 0x100000), 100u);
    EXPECT_EQ(hooks_.ends, 1);
    EXPECT_FALSE(cdvdState().movieFeed.active);
    EXPECT_EQ(cdvdMovieRefill(nullptr, 0x100000), 0u);
}

TEST_F(CdvdStreamTest, MovieFeedArmsOnlyInsidePssFiles) {
    writeFile(root_ / "movie.pss", 3 * 1024 * 1024, 3);
    writeFile(root_ / "clip.Pss", 4096, 3);
    CdRegisteredFile pss, other;
    ASSERT_TRUE(cdvdResolveDiscFile("movie.pss", pss));
    ASSERT_TRUE(cdvdResolveDiscFile("clip.Pss", other));
    start(pss.baseLbn + 10);
    ASSERT_EQ(hooks_.refills.size(), 1u);
    EXPECT_EQ(hooks_.refills[0], 3u * 1024 * 1024 - 20480);
    EXPECT_FALSE(cdvdState().movieFeed.active);
    EXPECT_EQ(hooks_.ends, 0);
    start(other.baseLbn);
    start(base_);
    EXPECT_EQ(hooks_.refills.size(), 1u);
}

// A movie layer that takes part of a piece moves the feed by that part; the unaligned
// position then turns the feed off.
TEST_F(CdvdStreamTest, MovieFeedPartialAcceptance) {
    writeFile(root_ / "M.PSS", 6 * 1024 * 1024, 3);
    CdRegisteredFile f;
    ASSERT_TRUE(cdvdResolveDiscFile("M.PSS", f));
    start(f.baseLbn);
    hooks_.acceptLimit = 1000;
    EXPECT_EQ(cdvdMovieRefill(nullptr, 0x100000), 1000u);
    EXPECT_EQ(cdvdState().movieFeed.next, 0x400000u + 1000);
    EXPECT_TRUE(cdvdState().movieFeed.active);
    EXPECT_EQ(cdvdMovieRefill(nullptr, 0x100000), 0u);
    EXPECT_FALSE(cdvdState().movieFeed.active);
}

}  // namespace
}  // namespace cdvd_test
