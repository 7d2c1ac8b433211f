/*
 * These tests drive the CPU backend's image transfers and check the outcome with pixel reads, a
 * memory model or raw bytes. A transfer starts with beginTransfer; an upload then takes its bytes
 * through writeTransferData, a readback hands them out through readTransferData, and a local copy
 * is already done when beginTransfer returns. transferStatus shows the progress, while rasterOf
 * opens the carry count and block marks inside the backend. The last test needs no backend and
 * runs the two upload row functions on equal memory images.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "gs/cpu/gs_cpu_backend.h"
#include "gs/cpu/upload_rows.h"
#include "tests/gs/cpu_backend_access.h"
#include "tests/gs/gs_memory_model.h"

namespace {

// The backend works directly in the fixture's byte vector, so tests can inspect raw memory as well
// as pixels. mem is declared before be and so outlives it, because members are destroyed in
// reverse order.
class TransferTest : public ::testing::Test {
protected:
    // Starts as zeros, so a pixel that nothing has written reads as 0.
    std::vector<uint8_t> mem = std::vector<uint8_t>(kGSMemorySize);
    std::unique_ptr<GSCpuBackend> be = std::make_unique<GSCpuBackend>();
    void SetUp() override { be->attachMemory(mem.data(), kGSMemorySize); }

    // Sets the destination side only. An upload takes its pixels from the caller, so the source
    // fields keep their defaults.
    static GSTransferRegs upload(uint8_t psm, uint32_t dbp, uint8_t dbw, uint16_t x, uint16_t y, uint16_t w,
                                 uint16_t h) {
        GSTransferRegs r;
        r.dbp = dbp;
        r.dbw = dbw;
        r.dpsm = psm;
        r.dsax = x;
        r.dsay = y;
        r.rrw = w;
        r.rrh = h;
        r.xdir = 0;
        return r;
    }
    void send(const std::vector<uint8_t>& d) { be->writeTransferData(d.data(), static_cast<uint32_t>(d.size())); }
    uint32_t px(uint8_t psm, uint32_t base, uint32_t w, uint32_t x, uint32_t y) {
        return be->readPixel(psm, base, w, x, y);
    }
};

TEST_F(TransferTest, Ct32UploadInOneOrTwoCallsEndsTheTransfer) {
    const std::vector<uint8_t> data = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};
    // Both passes must end with four copied pixels, which also shows that beginTransfer restarts
    // the count instead of adding to the previous transfer.
    for (int pieces : {1, 2}) {
        be->beginTransfer(upload(GSPsm::PSMCT32, 0, 1, 0, 0, 4, 1));
        if (pieces == 1) {
            send(data);
        } else {
            // The two iterators select the vector's range constructor, so this sends bytes 0 to 7,
            // which are two whole pixels of the four.
            send({data.begin(), data.begin() + 8});
            EXPECT_EQ(be->transferStatus().x, 2u);
            send({data.begin() + 8, data.end()});
        }
        const GSTransferStatus s = be->transferStatus();
        EXPECT_EQ(s.direction, 3u);
        EXPECT_EQ(s.total, 0u);
        EXPECT_EQ(s.copied, 4u);
        for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(px(GSPsm::PSMCT32, 0, 1, x, 0), x + 1);
    }
}

TEST_F(TransferTest, Psmt4PairsTakeLowNibbleFirst) {
    be->beginTransfer(upload(GSPsm::PSMT4, 0, 1, 0, 0, 2, 1));
    // The braces make a vector holding the one byte 0xBA, not a vector of that length. Its low
    // nibble goes to x = 0 and its high nibble to x = 1.
    send({0xBA});
    EXPECT_EQ(px(GSPsm::PSMT4, 0, 1, 0, 0), 0xAu);
    EXPECT_EQ(px(GSPsm::PSMT4, 0, 1, 1, 0), 0xBu);
    EXPECT_EQ(be->transferStatus().direction, 3u);
}

TEST_F(TransferTest, SurplusAndLateDataAreIgnored) {
    be->beginTransfer(upload(GSPsm::PSMT8, 0, 2, 0, 0, 2, 1));
    // The rectangle takes two one-byte pixels, so 9 and 10 have no place and x = 2 must stay 0.
    send({7, 8, 9, 10});
    EXPECT_EQ(px(GSPsm::PSMT8, 0, 2, 0, 0), 7u);
    EXPECT_EQ(px(GSPsm::PSMT8, 0, 2, 1, 0), 8u);
    EXPECT_EQ(px(GSPsm::PSMT8, 0, 2, 2, 0), 0u);
    // The transfer has already ended, so these bytes must not start the rectangle again at its
    // first pixel.
    send({11, 12});
    EXPECT_EQ(px(GSPsm::PSMT8, 0, 2, 0, 0), 7u);
    // Uploads after another direction, or into an empty rectangle, store nothing.
    for (uint32_t xdir : {1u, 2u, 3u}) {
        GSTransferRegs r = upload(GSPsm::PSMT8, 0, 2, 0, 0, 2, 1);
        r.xdir = xdir;
        be->beginTransfer(r);
        send({99, 99});
        EXPECT_EQ(px(GSPsm::PSMT8, 0, 2, 0, 0), 7u);
    }
    be->beginTransfer(upload(GSPsm::PSMT8, 0, 2, 0, 0, 0, 5));
    send({99});
    EXPECT_EQ(px(GSPsm::PSMT8, 0, 2, 0, 0), 7u);
}

TEST_F(TransferTest, UnsupportedDestinationStaysOpen) {
    be->beginTransfer(upload(0x03, 0, 1, 0, 0, 4, 4));
    // Taken after beginTransfer, so the comparison covers what the data call does to memory.
    const std::vector<uint8_t> before = mem;
    send(std::vector<uint8_t>(64, 0xFF));
    EXPECT_TRUE(mem == before);
    const GSTransferStatus s = be->transferStatus();
    EXPECT_EQ(s.direction, 0u);
    EXPECT_EQ(s.copied, 0u);
    // All 4 x 4 pixels are still outstanding: the 64 bytes neither count as progress nor end the
    // transfer.
    EXPECT_EQ(s.total, 16u);
}

// Image data is one stream: an upload cut anywhere, also inside a pixel, stores what
// the same bytes store in one piece, in every format whose pixels span bytes.
struct CutUploadCase {
    uint8_t psm;
    uint32_t pixelBytes;
    uint32_t keptBits;   // bits of the stored word the upload leaves alone
};
// Derives from the fixture for its upload helper; each run builds a backend of its own and leaves
// the fixture's alone.
class CutUploadTest : public TransferTest, public ::testing::WithParamInterface<CutUploadCase> {};

TEST_P(CutUploadTest, CutAtAnyByteMatchesOnePiece) {
    const CutUploadCase c = GetParam();
    // A width of 7 at x = 3 keeps the rows away from round pixel boundaries. The 21 pixels make
    // 84, 63 or 42 bytes, depending on the format.
    const uint16_t w = 7, h = 3;
    std::vector<uint8_t> data(w * h * c.pixelBytes);
    gsmodel::Rng rng(5);
    rng.fill(data);
    auto run = [&](std::vector<uint8_t>& target, const std::vector<size_t>& cuts) {
        // Refilled before each run, so a pixel that one run fails to store cannot be hidden by the
        // value from the run before. The rectangle lies within these 65536 bytes, which are also
        // the range compared later.
        std::fill(target.begin(), target.begin() + 65536, 0x5A);
        GSCpuBackend b;
        b.attachMemory(target.data(), kGSMemorySize);
        b.beginTransfer(upload(c.psm, 0, 1, 3, 1, w, h));
        size_t at = 0;
        // The cuts are ascending byte offsets. The call after the loop sends what remains, so an
        // empty list gives the upload in one piece.
        for (size_t cut : cuts) {
            b.writeTransferData(data.data() + at, static_cast<uint32_t>(cut - at));
            at = cut;
        }
        b.writeTransferData(data.data() + at, static_cast<uint32_t>(data.size() - at));
        EXPECT_EQ(b.transferStatus().direction, 3u);
        // The data ends on a pixel boundary, so no byte may be left waiting for the rest of its
        // pixel.
        EXPECT_EQ(rasterOf(b).transfer.carryCount, 0);
    };
    std::vector<uint8_t> whole(kGSMemorySize), pieces(kGSMemorySize);
    // The one-piece result is first checked against the memory model. Otherwise an error common to
    // whole and cut uploads would pass the comparisons below.
    run(whole, {});
    const uint32_t storedMask = c.pixelBytes == 2 ? 0xFFFFu : 0xFFFFFFFFu;
    for (uint32_t i = 0; i < uint32_t(w) * h; ++i) {
        const uint32_t x = 3 + i % w, y = 1 + i / w;
        uint32_t v = 0;
        // Assembles the pixel with its lowest byte first: 11 22 33 in hex becomes 0x332211, and
        // with the kept byte of PSMCT24 the stored word is 0x5A332211.
        for (uint32_t k = 0; k < c.pixelBytes; ++k) v |= uint32_t(data[c.pixelBytes * i + k]) << (8 * k);
        // PSMCT24 is read as PSMCT32 so that the top byte, which the upload must leave at 0x5A, is
        // visible too.
        const uint32_t raw = c.pixelBytes == 2 ? gsmodel::read(whole.data(), c.psm, 0, 1, x, y)
                                               : gsmodel::read(whole.data(), GSPsm::PSMCT32, 0, 1, x, y);
        ASSERT_EQ(raw & storedMask, (v | (0x5A5A5A5Au & c.keptBits)) & storedMask) << "pixel " << i;
    }
    for (size_t cut = 1; cut < data.size(); ++cut) {
        run(pieces, {cut});
        ASSERT_TRUE(std::equal(whole.begin(), whole.begin() + 65536, pieces.begin())) << "cut at " << cut;
    }
    // Odd pieces cut every pixel at another byte; 8-byte HWREG pieces and quadwords.
    for (size_t step : {1u, 2u, 3u, 5u, 7u, 8u, 16u}) {
        // For 42 bytes and a step of 16 the cuts are 16 and 32, and the last piece has 10 bytes.
        std::vector<size_t> cuts;
        for (size_t at = step; at < data.size(); at += step) cuts.push_back(at);
        run(pieces, cuts);
        ASSERT_TRUE(std::equal(whole.begin(), whole.begin() + 65536, pieces.begin())) << "step " << step;
    }
}

// The generator names the cases 32bit, 24bit and 16bit. GoogleTest needs these suffixes to be
// unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Formats, CutUploadTest,
                         ::testing::Values(CutUploadCase{GSPsm::PSMCT32, 4, 0}, CutUploadCase{GSPsm::PSMCT24, 3, 0xFF000000u},
                                           CutUploadCase{GSPsm::PSMCT16, 2, 0}),
                         [](const auto& info) { return std::to_string(info.param.pixelBytes * 8) + "bit"; });

TEST_F(TransferTest, BeginTransferDropsACarry) {
    be->beginTransfer(upload(GSPsm::PSMCT16, 0, 1, 0, 0, 4, 1));
    // Half a 16-bit pixel, which the backend holds back until its second byte comes.
    send({0x11});
    EXPECT_EQ(rasterOf(*be).transfer.carryCount, 1);
    be->beginTransfer(upload(GSPsm::PSMCT16, 0, 1, 0, 0, 4, 1));
    // Had the old byte survived the new beginTransfer, the first pixel would be 0x2211.
    send({0x22, 0x33});
    EXPECT_EQ(px(GSPsm::PSMCT16, 0, 1, 0, 0), 0x3322u);
}

TEST_F(TransferTest, ReadbackPacksFourBitPixelsAndHandsOutPieces) {
    be->writePixel(GSPsm::PSMT4, 0, 1, 0, 0, 0x1);
    be->writePixel(GSPsm::PSMT4, 0, 1, 1, 0, 0x2);
    be->writePixel(GSPsm::PSMT4, 0, 1, 2, 0, 0x3);
    GSTransferRegs r;
    r.spsm = GSPsm::PSMT4;
    r.sbw = 1;
    r.rrw = 3;
    r.rrh = 1;
    r.xdir = 1;
    be->beginTransfer(r);
    uint8_t out[4] = {};
    // Three 4-bit pixels are 12 bits, rounded up to 2 bytes, although the caller offers room for
    // 4. The unused high nibble of the second byte comes out as 0.
    EXPECT_EQ(be->readTransferData(out, 4), 2u);
    EXPECT_EQ(out[0], 0x21);
    EXPECT_EQ(out[1], 0x03);

    // The four pixels are multiples of 0x102030, so the stream starts 30 20 10 and goes on with 60
    // 40 20. The 0xFF on top is no part of a PSMCT24 pixel and must not appear in it.
    for (uint32_t i = 0; i < 4; ++i) be->writePixel(GSPsm::PSMCT24, 0, 1, i % 2, i / 2, 0xFF000000u | (0x102030 * (i + 1)));
    r.spsm = GSPsm::PSMCT24;
    r.rrw = 2;
    r.rrh = 2;
    be->beginTransfer(r);
    EXPECT_EQ(be->transferStatus().pending, 12u);
    const uint32_t pieces[] = {5, 5, 2, 0};
    const uint64_t left[] = {7, 2, 0, 0};
    uint8_t buf[12];
    uint32_t at = 0;
    // Pieces of 5 bytes end inside 3-byte pixels, so the backend has to resume in the middle of a
    // pixel. The 12 bytes come out as 5, 5, 2 and then nothing.
    for (int i = 0; i < 4; ++i) {
        const uint32_t got = be->readTransferData(buf + at, 5);
        EXPECT_EQ(got, pieces[i]);
        at += got;
        EXPECT_EQ(be->transferStatus().pending, left[i]);
    }
    EXPECT_EQ(buf[0], 0x30);
    EXPECT_EQ(buf[2], 0x10);
    EXPECT_EQ(buf[3], 0x60);
    // A finished readback keeps its direction, whereas a finished upload or local copy changes to
    // 3.
    EXPECT_EQ(be->transferStatus().direction, 1u);
    // With nothing pending, the call returns 0 for a null buffer as well.
    EXPECT_EQ(be->readTransferData(nullptr, 5), 0u);
}

TEST_F(TransferTest, LocalCopyHonoursDirOrderOnOverlap) {
    // Rows 0..3 hold 1..4 in column 0; copy rows 0..2 onto rows 1..3.
    auto setup = [&] {
        for (uint32_t y = 0; y < 4; ++y) be->writePixel(GSPsm::PSMCT32, 0, 1, 0, y, y + 1);
    };
    auto copy = [&](uint8_t dir) {
        GSTransferRegs r;
        r.sbp = 0, r.sbw = 1, r.spsm = GSPsm::PSMCT32, r.ssax = 0, r.ssay = 0;
        r.dbp = 0, r.dbw = 1, r.dpsm = GSPsm::PSMCT32, r.dsax = 0, r.dsay = 1;
        r.rrw = 1, r.rrh = 3, r.dir = dir, r.xdir = 2;
        // The whole copy happens in this call; no data call follows.
        be->beginTransfer(r);
    };
    setup();
    copy(0);   // top to bottom: each row reads the row just overwritten
    for (uint32_t y = 0; y < 4; ++y) EXPECT_EQ(px(GSPsm::PSMCT32, 0, 1, 0, y), 1u);
    setup();
    // Row 3 takes 3 from row 2 before row 2 is overwritten, then row 2 takes 2 and row 1 takes 1.
    copy(1);   // bottom to top: a proper shift
    const uint32_t expect[] = {1, 1, 2, 3};
    for (uint32_t y = 0; y < 4; ++y) EXPECT_EQ(px(GSPsm::PSMCT32, 0, 1, 0, y), expect[y]);
    const GSTransferStatus s = be->transferStatus();
    EXPECT_EQ(s.direction, 3u);
    EXPECT_EQ(s.copied, 3u);
}

TEST_F(TransferTest, LocalCopyBetweenFormatsKeepsWhatTheWriterKeeps) {
    be->writePixel(GSPsm::PSMT8, 0, 2, 5, 5, 0xAB);
    GSTransferRegs r;
    r.sbp = 0, r.sbw = 2, r.spsm = GSPsm::PSMT8, r.ssax = 5, r.ssay = 5;
    r.dbp = 512, r.dbw = 2, r.dpsm = GSPsm::PSMT4, r.dsax = 0, r.dsay = 0;
    r.rrw = 1, r.rrh = 1, r.xdir = 2;
    be->beginTransfer(r);
    EXPECT_EQ(px(GSPsm::PSMT4, 512, 2, 0, 0), 0xBu);
    // The copy marks its destination before moving pixels, and each pixel pending.
    EXPECT_TRUE(rasterOf(*be).committed.blockMarked(512));
    EXPECT_TRUE(rasterOf(*be).pending.blockMarked(512));
}

TEST_F(TransferTest, WritePixelMarksPendingOnly) {
    be->writePixel(GSPsm::PSMCT32, 0, 1, 8, 0, 5);   // block 1
    EXPECT_TRUE(rasterOf(*be).pending.blockMarked(1));
    EXPECT_FALSE(rasterOf(*be).pending.blockMarked(0));
    // The committed marks stay untouched, in contrast to the local copy above, which sets both
    // kinds.
    EXPECT_TRUE(rasterOf(*be).committed.empty());
    EXPECT_FALSE(rasterOf(*be).committedDirtyAny);
    // A format code without support is neither written nor read: the read gives 0 and memory keeps
    // its zero.
    be->writePixel(0x03, 0, 1, 0, 0, 5);
    EXPECT_EQ(px(0x03, 0, 1, 0, 0), 0u);
    EXPECT_EQ(mem[0], 0);
    // A block is 256 bytes or 512 nibbles, so nibble 1024 begins block 2.
    be->writePixel(GSPsm::PSMT4, 0, 1, 32, 0, 5);   // nibble 1024 -> block 2
    EXPECT_TRUE(rasterOf(*be).pending.blockMarked(2));
}

TEST_F(TransferTest, RectanglesRunOnIntoFollowingPagesAndWrap) {
    // A PSMCT32 buffer on the last page continues at page 0.
    be->beginTransfer(upload(GSPsm::PSMCT32, 16352, 1, 60, 0, 8, 1));
    // Block 16352 is page 511 at 32 blocks a page, and a buffer width of 1 is one page of 64
    // pixels. Pixels 60 to 63 fill the end of that row and the fifth pixel crosses over.
    std::vector<uint8_t> d(32);
    for (int i = 0; i < 8; ++i) d[4 * i] = static_cast<uint8_t>(i + 1);
    send(d);
    for (uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(gsmodel::read(mem.data(), GSPsm::PSMCT32, 16352, 1, 60 + i, 0), i + 1);
    EXPECT_EQ(mem[0], 5);   // x = 64 is page 512 = page 0
    // Past x = 2047 the next pages follow.
    be->beginTransfer(upload(GSPsm::PSMCT32, 0, 1, 2046, 0, 4, 1));
    send(std::vector<uint8_t>(16, 0x77));
    EXPECT_EQ(gsmodel::read(mem.data(), GSPsm::PSMCT32, 0, 1, 2049, 0), 0x77777777u);
}

// The page-run and column fast paths must store exactly what the per-pixel path
// stores, for every format, for aligned and unaligned rectangles, bases that spill
// into the next page, wrap-around and calls that start mid-row.
TEST(UploadRowsTest, FastPathMatchesPlainPath) {
    // The row functions are called directly here, so the test makes sure of the swizzle tables
    // itself.
    gsEnsureSwizzleTables();
    const uint8_t formats[] = {0x00, 0x01, 0x02, 0x0A, 0x13, 0x14, 0x1B, 0x24, 0x2C, 0x30, 0x31, 0x32, 0x3A};
    // first is the number of pixels already stored, so a call can begin inside a row. With w = 64
    // and first = 100 it begins at column 36 of the second row and has 412 of 512 pixels left.
    struct Rect {
        uint32_t dbp, dbw, x, y, w, h, first;
    };
    const Rect rects[] = {
        {0, 10, 0, 0, 640, 64, 0},      {0, 2, 16, 4, 96, 40, 0},    {32, 4, 0, 0, 128, 16, 0},
        {7, 3, 5, 3, 77, 9, 0},          {0, 1, 0, 0, 64, 8, 100},    {16352, 2, 100, 30, 50, 40, 0},
        {64, 2, 2040, 0, 20, 6, 0},      {33, 2, 0, 0, 32, 12, 0},    {0, 2, 16, 8, 16, 8, 3},
        {0, 4, 0, 2, 64, 9, 0},          {33, 4, 32, 0, 64, 8, 0},    {16352, 2, 0, 0, 128, 8, 0},
        {0, 4, 32, 4, 96, 12, 64},
    };
    gsmodel::Rng rng(11);
    std::vector<uint8_t> a(kGSMemorySize), b(kGSMemorySize);
    for (uint8_t psm : formats) {
        for (const Rect& r : rects) {
            SCOPED_TRACE(testing::Message() << "psm " << int(psm) << " dbp " << r.dbp << " rect " << r.w << "x" << r.h);
            // Both images start with the same random bytes and are compared in full, so a write
            // outside the rectangle shows up just like a wrong pixel.
            rng.fill(a);
            b = a;
            const uint32_t count = r.w * r.h - r.first;
            // Rounds the bits up to whole bytes and adds four: 77 x 9 pixels of 4 bits are 2772
            // bits, hence 347 + 4 bytes.
            std::vector<uint8_t> data((count * gsTransferBits(psm) + 7) / 8 + 4);
            rng.fill(data);
            const GSUploadRun plain{a.data(), psm, r.dbp, r.dbw, r.x, r.y, r.w, r.first, count, data.data()};
            // Everything but the target memory is shared, the source bytes included.
            GSUploadRun fast = plain;
            fast.vram = b.data();
            gsUploadPlain(plain);
            gsUploadFast(fast);
            ASSERT_TRUE(a == b);
        }
    }
}

}  // namespace
