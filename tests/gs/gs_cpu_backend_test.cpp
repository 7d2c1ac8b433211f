/*
 * Checks the software GS backend through its public calls and, by way of rasterOf, through the
 * state behind them. Backend supplies an instance with a zeroed 4 MiB buffer attached. The
 * save-state tests share one path: savedChunk builds a chunk with known contents, put32 and put64
 * edit single fields at fixed byte offsets, and loadState must either accept the result and move
 * the offset past it, or refuse it and leave backend and offset alone. Offsets count from the
 * chunk's magic, so the marker byte that savedChunk puts in front has to be skipped or added
 * first.
 */
#include "gs/cpu/gs_cpu_backend.h"
#include "tests/gs/cpu_backend_access.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace {

// The tail of the chunk is packed: pending takes 8 bytes up to 1097, the length 4 up to 1101,
// readPos 8 up to 1109, where the readback bytes start. A change to the saved layout has to be
// matched here.
constexpr size_t kPendingOffset = 1089;   // field 14 of the chunk
constexpr size_t kLengthOffset = 1097;
constexpr size_t kReadPosOffset = 1101;
constexpr size_t kVersionOffset = 4;
constexpr size_t kXdirOffset = 1065;
constexpr size_t kTotalOffset = 1077;
constexpr size_t kCopiedOffset = 1081;
constexpr size_t kDirectionOffset = 1085;
// Holds only for a readback of six bytes, as savedChunk stores: the carry count sits at 1115 and
// the carried bytes follow it.
constexpr size_t kCarryOffset = 1109 + 6;   // after six readback bytes

void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}
void put64(std::vector<uint8_t>& v, size_t at, uint64_t x) {
    for (int i = 0; i < 8; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

// Outside gs/cpu/ the backend is its entry points: the rasteriser's state, its lock and
// its internal operations are reachable only through the test access.
template <typename T>
concept ReachesState = requires(T& b) { b.vram; };
// Like its neighbours this has to be a template: a private or absent member then makes the
// requirement false instead of stopping the build.
template <typename T>
concept ReachesLock = requires(T& b) { b.mutex.lock(); };
template <typename T>
concept ReachesInternalOps = requires(T& b, const GSDrawState& s) { b.lookupTexture(s); };
// The positive half gives the next line its meaning: if vram, mutex or lookupTexture were renamed,
// the negative checks would hold for nothing, and this assertion would fail.
static_assert(ReachesState<GSCpuRaster> && ReachesLock<GSCpuRaster> && ReachesInternalOps<GSCpuRaster>);
static_assert(!ReachesState<GSCpuBackend> && !ReachesLock<GSCpuBackend> && !ReachesInternalOps<GSCpuBackend>);
static_assert(!std::is_convertible_v<GSCpuBackend*, GSCpuRaster*>);

// The backend works on the caller's buffer, so mem is declared first: members are destroyed in
// reverse order, and be goes while its memory still exists.
struct Backend {
    std::vector<uint8_t> mem = std::vector<uint8_t>(kGSMemorySize);
    std::unique_ptr<GSCpuBackend> be = std::make_unique<GSCpuBackend>();
    Backend() { be->attachMemory(mem.data(), kGSMemorySize); }
};

// xdir 1 selects a readback. Its pending byte count is width times height times pixel size: 2 x 1
// in PSMCT32 gives 8, 5 x 1 in PSMCT24 gives 15.
GSTransferRegs readbackRegs(uint16_t w, uint16_t h, uint8_t psm) {
    GSTransferRegs r;
    r.sbp = 0;
    r.sbw = 1;
    r.spsm = psm;
    r.rrw = w;
    r.rrh = h;
    r.xdir = 1;
    return r;
}

TEST(GSCpuBackendTest, FreshBackendIsIdleAndResetOnce) {
    GSCpuBackend be;
    const GSTransferStatus s = be.transferStatus();
    EXPECT_EQ(s.x, 0u);
    EXPECT_EQ(s.y, 0u);
    EXPECT_EQ(s.total, 0u);
    EXPECT_EQ(s.copied, 0u);
    EXPECT_EQ(s.direction, 3u);
    EXPECT_EQ(s.pending, 0u);
    EXPECT_EQ(rasterOf(be).cacheEpoch, 2u);
    EXPECT_EQ(rasterOf(be).clutGeneration, 2u);
    EXPECT_EQ(rasterOf(be).buckets[0], -1);
    EXPECT_EQ(rasterOf(be).pageCache.tag, GSPageCache::kEmpty);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&be) % 64, 0u);
    EXPECT_EQ(be.readPixel(0, 0, 1, 0, 0), 0u);   // no memory yet
    std::vector<uint8_t> out(3);
    be.copyMemory(out);
    EXPECT_TRUE(out.empty());
}

TEST(GSCpuBackendTest, AttachChecksSizeBeforeChangingAnything) {
    Backend b;
    b.be->writePixel(GSPsm::PSMCT32, 0, 1, 0, 0, 0x12345678);
    // The pixel and the open readback are witnesses: a refused attach that had already swapped the
    // memory or reset the transfer would alter one of them.
    b.be->beginTransfer(readbackRegs(2, 1, GSPsm::PSMCT32));
    std::vector<uint8_t> small(kGSMemorySize - 1);
    try {
        b.be->attachMemory(small.data(), kGSMemorySize - 1);
        FAIL() << "a memory under 4 MiB must be refused";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "GS CPU backend requires at least 4 MiB of VRAM");
    }
    // Still the old memory and the old transfer.
    EXPECT_EQ(b.be->readPixel(GSPsm::PSMCT32, 0, 1, 0, 0), 0x12345678u);
    EXPECT_EQ(b.be->transferStatus().direction, 1u);
    EXPECT_EQ(b.be->transferStatus().pending, 8u);

    std::vector<uint8_t> other(kGSMemorySize, 0xAB);
    b.be->attachMemory(other.data(), kGSMemorySize);
    EXPECT_EQ(b.be->readPixel(GSPsm::PSMCT32, 0, 1, 0, 0), 0xABABABABu);
    EXPECT_EQ(b.be->transferStatus().direction, 3u);   // attach resets
    EXPECT_EQ(b.be->transferStatus().pending, 0u);

    b.be->attachMemory(nullptr, 0);
    EXPECT_EQ(b.be->readPixel(GSPsm::PSMCT32, 0, 1, 0, 0), 0u);
    // With no memory attached the write is dropped; the check on other[0] below shows that it does
    // not land in the buffer attached before.
    b.be->writePixel(GSPsm::PSMCT32, 0, 1, 0, 0, 1);
    std::vector<uint8_t> copy(5);
    b.be->copyMemory(copy);
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(other[0], 0xAB);
    b.be->attachMemory(nullptr, 12345);   // null with any size detaches without error
}

TEST(GSCpuBackendTest, ResetDropsTransferAndMarksButNotMemory) {
    Backend b;
    b.be->writePixel(GSPsm::PSMCT32, 0, 1, 3, 3, 0xDEADBEEF);
    b.be->beginTransfer(readbackRegs(4, 4, GSPsm::PSMCT32));
    rasterOf(*b.be).clut[5] = 7;
    rasterOf(*b.be).markWrittenRect(GSPsm::PSMCT32, 0, 1, 0, 0, 8, 8);
    b.be->reset();
    const GSTransferStatus s = b.be->transferStatus();
    EXPECT_EQ(s.direction, 3u);
    EXPECT_EQ(s.pending, 0u);
    EXPECT_EQ(s.copied, 0u);
    EXPECT_EQ(rasterOf(*b.be).clut[5], 0);
    EXPECT_TRUE(rasterOf(*b.be).committed.empty());
    EXPECT_TRUE(rasterOf(*b.be).pending.empty());
    EXPECT_FALSE(rasterOf(*b.be).committedDirtyAny);
    EXPECT_EQ(b.be->readPixel(GSPsm::PSMCT32, 0, 1, 3, 3), 0xDEADBEEFu);
    EXPECT_EQ(rasterOf(*b.be).cacheEpoch, 4u);   // construction, attach, reset
}

// A backend with state in every field of the chunk: CLUT, CBPs, a readback handed out
// in part and an upload holding carried bytes.
std::vector<uint8_t> savedChunk(Backend& b) {
    // No two entries are equal, and the largest, 511 * 37 + 1 = 18908, fits 16 bits, so a shifted
    // or swapped entry shows up in a comparison.
    for (int i = 0; i < 512; ++i) rasterOf(*b.be).clut[i] = static_cast<uint16_t>(i * 37 + 1);
    rasterOf(*b.be).cbp0 = 0x1234;
    rasterOf(*b.be).cbp1 = 0x3FFF;
    for (uint32_t x = 0; x < 5; ++x) b.be->writePixel(GSPsm::PSMCT24, 0, 1, x, 0, 0x010203 * (x + 1));
    b.be->beginTransfer(readbackRegs(5, 1, GSPsm::PSMCT24));
    uint8_t four[4];
    EXPECT_EQ(b.be->readTransferData(four, 4), 4u);
    // The chunk keeps the readback; the latched registers come from this upload.
    GSTransferRegs up;
    up.dbp = 64;
    up.dbw = 2;
    up.dpsm = GSPsm::PSMCT24;
    up.ssax = 1, up.ssay = 2, up.dsax = 3, up.dsay = 4, up.dir = 2, up.rrw = 10, up.rrh = 3;
    up.sbp = 9, up.sbw = 5, up.spsm = 0x13;
    up.xdir = 0;
    // Drops the 11 bytes still unread of 15, so that the readback assigned after the upload is the
    // whole content.
    rasterOf(*b.be).transfer.readback.clear();
    b.be->beginTransfer(up);
    // 24-bit pixels take three bytes, so bytes 1 to 3 finish a pixel while 4 and 5 wait in the
    // carry for a sixth.
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    b.be->writeTransferData(data, 5);   // one pixel and two carried bytes
    rasterOf(*b.be).transfer.readback = {10, 11, 12, 13, 14, 15};
    rasterOf(*b.be).transfer.readPos = 2;
    std::vector<uint8_t> out = {0xEE};   // appended after existing bytes
    b.be->saveState(out);
    return out;
}

TEST(GSCpuBackendTest, ChunkRoundTripsEveryField) {
    Backend a;
    const std::vector<uint8_t> chunk = savedChunk(a);
    ASSERT_EQ(chunk[0], 0xEE);
    ASSERT_EQ(std::memcmp(chunk.data() + 1, "GCPU", 4), 0);
    EXPECT_EQ(chunk.size(), 1 + 1109 + 6 + 1 + 2);

    std::vector<uint8_t> withTail = chunk;
    withTail.push_back(0x77);
    // The stored pending is ignored: what matters is readback size minus readPos.
    put64(withTail, 1 + kPendingOffset, 999999);
    Backend b;
    // Starts past the marker byte, and must stop before the 0x77 that stands for whatever is
    // stored next.
    size_t offset = 1;
    ASSERT_TRUE(b.be->loadState(withTail.data(), withTail.size(), offset));
    EXPECT_EQ(offset, chunk.size());
    EXPECT_EQ(std::memcmp(rasterOf(*a.be).clut, rasterOf(*b.be).clut, sizeof(rasterOf(*a.be).clut)), 0);
    EXPECT_EQ(rasterOf(*b.be).cbp0, 0x1234u);
    EXPECT_EQ(rasterOf(*b.be).cbp1, 0x3FFFu);
    const GSTransferRegs& r = rasterOf(*b.be).transfer.regs;
    EXPECT_EQ(r.sbp, 9u);
    EXPECT_EQ(r.sbw, 5);
    EXPECT_EQ(r.spsm, 0x13);
    EXPECT_EQ(r.dbp, 64u);
    EXPECT_EQ(r.dbw, 2);
    EXPECT_EQ(r.dpsm, GSPsm::PSMCT24);
    EXPECT_EQ(r.ssax, 1);
    EXPECT_EQ(r.ssay, 2);
    EXPECT_EQ(r.dsax, 3);
    EXPECT_EQ(r.dsay, 4);
    EXPECT_EQ(r.dir, 2);
    EXPECT_EQ(r.rrw, 10);
    EXPECT_EQ(r.rrh, 3);
    EXPECT_EQ(rasterOf(*b.be).transfer.xdir, 0u);
    const GSTransferStatus sa = a.be->transferStatus(), sb = b.be->transferStatus();
    EXPECT_EQ(sb.x, sa.x);
    EXPECT_EQ(sb.y, sa.y);
    EXPECT_EQ(sb.total, 30u);
    EXPECT_EQ(sb.copied, 1u);
    EXPECT_EQ(sb.direction, 0u);
    EXPECT_EQ(sb.pending, 4u);
    EXPECT_EQ(rasterOf(*b.be).transfer.pending, 4u);
    uint8_t rest[8];
    EXPECT_EQ(b.be->readTransferData(rest, 8), 4u);
    EXPECT_EQ(rest[0], 12);
    EXPECT_EQ(rest[3], 15);
    EXPECT_EQ(rasterOf(*b.be).transfer.carryCount, 2);
    EXPECT_EQ(rasterOf(*b.be).transfer.carry[0], 4);
    EXPECT_EQ(rasterOf(*b.be).transfer.carry[1], 5);
    // Loading counts all memory as written and empties the derived caches.
    EXPECT_TRUE(rasterOf(*b.be).committedDirtyAny);
    EXPECT_EQ(rasterOf(*b.be).committed.blockMasks[100], 0xFFFFFFFFu);
    EXPECT_EQ(rasterOf(*b.be).pending.pageBits[7], ~uint64_t(0));
}

// The saved chunk turned into an open PSMT4 upload with `copied` pixels done and no
// carried bytes (4-bit uploads never carry).
void makeOpenT4Upload(std::vector<uint8_t>& c, uint32_t copied) {
    // Byte 1051 is the destination format. The resize cuts off the two carried bytes, which would
    // otherwise remain behind a count of 0 and keep the offset from reaching the end.
    c[1051] = GSPsm::PSMT4;
    c.resize(kCarryOffset + 1);
    c[kCarryOffset] = 0;
    put32(c, kCopiedOffset, copied);
}

// What saves do produce still loads: an open 4-bit upload at a byte boundary, and a
// finished upload, whose total is 0 while its count stays.
TEST(GSCpuBackendTest, ChunksOfReachableTransferStatesAreRead) {
    Backend a;
    const std::vector<uint8_t> full = savedChunk(a);
    const std::vector<uint8_t> chunk(full.begin() + 1, full.end());
    // Success alone is not enough: a loader that misjudged the carry or readback length would end
    // at another offset.
    auto loads = [](std::vector<uint8_t> c) {
        Backend b;
        size_t offset = 0;
        return b.be->loadState(c.data(), c.size(), offset) && offset == c.size();
    };
    std::vector<uint8_t> t4 = chunk;
    makeOpenT4Upload(t4, 4);
    EXPECT_TRUE(loads(t4));
    std::vector<uint8_t> done = chunk;
    put32(done, kTotalOffset, 0);
    put32(done, kDirectionOffset, 3);
    // 30 copied against a total of 0 passes, so the limit on the count applies to open uploads
    // only; compare the refused value 31 below.
    put32(done, kCopiedOffset, 30);
    EXPECT_TRUE(loads(done));
    std::vector<uint8_t> copy = chunk;
    put32(copy, kXdirOffset, 3);
    put32(copy, kDirectionOffset, 3);
    EXPECT_TRUE(loads(copy));
}

TEST(GSCpuBackendTest, RefusedChunksChangeNothing) {
    Backend a;
    const std::vector<uint8_t> full = savedChunk(a);
    const std::vector<uint8_t> chunk(full.begin() + 1, full.end());

    std::vector<std::vector<uint8_t>> bad;
    // Takes each proper prefix, from empty to one byte short, so a cut inside any field is
    // covered.
    for (size_t n = 0; n < chunk.size(); ++n) bad.emplace_back(chunk.begin(), chunk.begin() + n);
    // Edits a fresh copy each time, so a chunk is refused for its own defect and not for an
    // earlier one.
    auto variant = [&](auto edit) {
        std::vector<uint8_t> c = chunk;
        edit(c);
        bad.push_back(c);
    };
    variant([](auto& c) { c[0] = 'X'; });
    variant([](auto& c) { put32(c, kVersionOffset, 3); });
    variant([](auto& c) { put32(c, kVersionOffset, 0); });
    variant([](auto& c) { put64(c, kReadPosOffset, 7); });   // past the 6 readback bytes
    variant([](auto& c) { put32(c, kLengthOffset, (64u << 20) + 1); });
    variant([](auto& c) { c[1109 + 6] = 4; });                // carry of more than 3 bytes
    variant([](auto& c) {                                      // a whole 24-bit pixel carried
        // The extra byte matches the count of 3, so the chunk is long enough and only the carry
        // rule can refuse it.
        c[1109 + 6] = 3;
        c.push_back(0);
    });
    variant([](auto& c) { c[1051] = GSPsm::PSMCT16; });      // two bytes carried for 16-bit pixels
    variant([](auto& c) { put32(c, kDirectionOffset, 4); });
    variant([](auto& c) { put32(c, kXdirOffset, 4); });
    variant([](auto& c) { put32(c, kCopiedOffset, 31); });   // open upload of 30 pixels
    variant([](auto& c) { makeOpenT4Upload(c, 3); });         // stopped inside a byte

    Backend b;
    // Known state that a partly applied load would overwrite; the 1 x 1 readback keeps 4 bytes
    // pending.
    rasterOf(*b.be).clut[0] = 0x5555;
    b.be->beginTransfer(readbackRegs(1, 1, GSPsm::PSMCT32));
    for (const auto& c : bad) {
        size_t offset = 0;
        EXPECT_FALSE(b.be->loadState(c.data(), c.size(), offset)) << "size " << c.size();
        EXPECT_EQ(offset, 0u);
    }
    size_t offset = 0;
    EXPECT_FALSE(b.be->loadState(nullptr, 100, offset));
    // Here size minus offset wraps to a huge size_t, so a check of the remaining length alone
    // would not catch it.
    offset = chunk.size() + 1;   // offset past the end
    EXPECT_FALSE(b.be->loadState(chunk.data(), chunk.size(), offset));
    EXPECT_EQ(rasterOf(*b.be).clut[0], 0x5555);
    EXPECT_EQ(b.be->transferStatus().pending, 4u);
    EXPECT_FALSE(rasterOf(*b.be).committedDirtyAny);
}

TEST(GSCpuBackendTest, VersionOneChunksAreRead) {
    Backend a;
    const std::vector<uint8_t> full = savedChunk(a);
    // Version 1: the same fields without the carry, here with an empty readback that
    // ends the chunk right after readPos.
    std::vector<uint8_t> v1(full.begin() + 1, full.begin() + 1 + 1109);
    put32(v1, kVersionOffset, 1);
    // The copied length and readPos still describe six bytes that were cut off, so both have to
    // become 0.
    put32(v1, kLengthOffset, 0);
    put64(v1, kReadPosOffset, 0);
    v1.push_back(0x42);   // the next chunk
    Backend b;
    // Non-zero beforehand, to show that loading a chunk without a carry clears the old one.
    rasterOf(*b.be).transfer.carryCount = 2;
    size_t offset = 0;
    ASSERT_TRUE(b.be->loadState(v1.data(), v1.size(), offset));
    EXPECT_EQ(offset, 1109u);
    EXPECT_EQ(rasterOf(*b.be).transfer.carryCount, 0);
    EXPECT_TRUE(rasterOf(*b.be).transfer.readback.empty());
    EXPECT_EQ(b.be->transferStatus().pending, 0u);
    EXPECT_EQ(b.be->transferStatus().copied, 1u);
}

TEST(GSCpuBackendTest, CreateCpuBackendGivesTheSoftwareBackend) {
    std::unique_ptr<GSRasterBackend> be = createCpuBackend();
    ASSERT_NE(dynamic_cast<GSCpuBackend*>(be.get()), nullptr);
    be->flush();
    be->sync(GS_SYNC_FINISH);
    EXPECT_EQ(be->transferStatus().direction, 3u);
}

}  // namespace
