// GS memory against an oracle: the same traffic on a GSCpuBackend alone, with each GPU
// draw replaced by a CPU fill of the same rectangle, gives byte-identical memory.

#include <gtest/gtest.h>

#include <random>

#include "gs/vulkan/vk_profile.h"
#include "tests/gs_vulkan/coherence_rig.h"

namespace {

using vktest::CoherenceRig;
using vktest::patternBytes;

constexpr uint8_t CT32 = GSPsm::PSMCT32, CT24 = GSPsm::PSMCT24, CT16 = GSPsm::PSMCT16, T8 = GSPsm::PSMT8,
                  T4 = GSPsm::PSMT4;

struct Setting {
    int scale, msaa;
};

class Coherence : public vktest::VulkanTest, public ::testing::WithParamInterface<Setting> {
protected:
    void SetUp() override {
        vktest::VulkanTest::SetUp();
        rig = std::make_unique<CoherenceRig>(GetParam().scale, GetParam().msaa);
        if (rig->impl == nullptr) GTEST_SKIP() << "no Vulkan device";
    }
    void TearDown() override {
        rig.reset();
        vktest::VulkanTest::TearDown();
    }
    std::unique_ptr<CoherenceRig> rig;
};

TEST_P(Coherence, ReadPixelRightAfterADrawReturnsTheDrawnValue) {
    rig->fill(0, 10, CT32, 10, 20, 30, 40, 0x80402010u);
    EXPECT_EQ(rig->vk->readPixel(CT32, 0, 10, 15, 25), 0x80402010u);
    EXPECT_EQ(rig->vk->readPixel(CT32, 0, 10, 9, 25), 0u);
    EXPECT_TRUE(rig->same());
}

TEST_P(Coherence, OnePixelWriteIntoAnOwnedUnitKeepsFourCpuBytes) {
    RenderTarget* t = rig->fill(0, 10, CT32, 0, 0, 64, 32, 0x11223344u);
    ASSERT_NE(t, nullptr);
    rig->writePixel(CT32, 0, 10, 3, 1, 0xAABBCCDDu);
    ASSERT_EQ(t->cpuBytes.size(), 1u);
    EXPECT_EQ(__builtin_popcountll(t->cpuBytes.begin()->second), 4);
    EXPECT_TRUE(t->hasUnsyncedDraws());
    EXPECT_TRUE(rig->same());  // 4 bytes from the CPU, the unit's other 60 from the GPU
}

TEST_P(Coherence, SixteenPixelWritesTakeTheUnitAway) {
    RenderTarget* t = rig->fill(0, 10, CT32, 0, 0, 8, 2, 0x55667788u);
    ASSERT_NE(t, nullptr);
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 8; ++x) rig->writePixel(CT32, 0, 10, x, y, 0x01010101u * (x + 1));
    EXPECT_FALSE(t->hasUnsyncedDraws());  // owns nothing any more: synced without a read-back
    EXPECT_FALSE(rig->impl->gpuDataPending);
    EXPECT_EQ(rig->impl->readBacks, 0u);
    EXPECT_TRUE(rig->same());
}

TEST_P(Coherence, AWholePageUploadDiscardsTheDrawsWithoutReadBack) {
    setVulkanProfilingForTesting(true);
    takeVulkanProfileLine();
    RenderTarget* t = rig->fill(0, 10, CT32, 0, 0, 640, 32, 0xFF00FF00u);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->pagesUsed, 10u);
    rig->upload(0, 10, CT32, 0, 0, 640, 32, patternBytes(640 * 32 * 4, 1));
    EXPECT_FALSE(t->hasUnsyncedDraws());
    EXPECT_EQ(rig->impl->readBacks, 0u);
    EXPECT_EQ(vulkanProfileCounters().rb.calls.load(), 0u);
    setVulkanProfilingForTesting(false);
    EXPECT_TRUE(rig->same());
}

TEST_P(Coherence, WholePagesOverPartOfATargetTakeOnlyThosePages) {
    RenderTarget* t = rig->fill(0, 10, CT32, 0, 0, 640, 32, 0x0A0B0C0Du);
    ASSERT_NE(t, nullptr);
    // Pages 0-4 as whole pages of a buffer five pages wide; 5-9 keep the draw.
    rig->upload(0, 5, CT32, 0, 0, 320, 32, patternBytes(320 * 32 * 4, 8));
    EXPECT_TRUE(t->hasUnsyncedDraws());
    EXPECT_FALSE(pagesIntersect(t->pageMap, 0, 5));
    EXPECT_TRUE(pagesIntersect(t->pageMap, 5, 10));
    EXPECT_TRUE(rig->same());
}

TEST_P(Coherence, ASplitTransferHooksOnceBeforeAndAfterEveryPiece) {
    rig->fill(0, 10, CT32, 0, 0, 100, 50, 0x12345678u);
    const uint64_t before = rig->impl->beforeWriteCalls, after = rig->impl->afterWriteCalls;
    rig->upload(0, 10, CT32, 5, 7, 40, 30, patternBytes(40 * 30 * 4, 2), 3);
    EXPECT_EQ(rig->impl->beforeWriteCalls - before, 1u);
    EXPECT_EQ(rig->impl->afterWriteCalls - after, 3u);
    EXPECT_TRUE(rig->same());
}

TEST_P(Coherence, LocalToHostAndLocalToLocalSeeTheDrawnPixels) {
    rig->fill(0, 10, CT32, 0, 0, 64, 64, 0x89ABCDEFu);
    rig->fill(0, 10, CT32, 16, 8, 20, 10, 0x01020304u);
    const auto [a, b] = rig->readRect(0, 10, CT32, 3, 5, 50, 20);
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(rig->same());
    rig->fill(0, 10, CT32, 100, 100, 30, 30, 0x7F7F0000u);
    rig->copy(0, 10, CT32, 90, 95, 200 * 32, 4, CT32, 7, 3, 50, 40);
    EXPECT_TRUE(rig->same());
}

TEST_P(Coherence, ReloadsAfterCpuWrites) {
    RenderTarget* t = rig->fill(0, 10, CT32, 0, 0, 320, 100, 0x40404040u);
    EXPECT_TRUE(rig->same());
    rig->upload(0, 10, CT32, 32, 16, 64, 40, patternBytes(64 * 40 * 4, 3));
    EXPECT_TRUE(t->needsReload);
    rig->fill(0, 10, CT32, 200, 50, 50, 50, 0x20202020u);  // drawn over the reloaded image
    EXPECT_TRUE(rig->same());
    EXPECT_FALSE(t->needsReload);
}

TEST_P(Coherence, Psm19OverAnUnownedPageLeavesTheTargetFreshPsm0MakesItStale) {
    RenderTarget* t = rig->fill(0, 10, CT32, 0, 0, 64, 32, 0x10203040u);
    EXPECT_TRUE(rig->same());  // loaded, drawn, synced
    ASSERT_TRUE(t->imageValid);
    ASSERT_FALSE(t->needsReload);
    ASSERT_EQ(t->pagesUsed, 10u);  // page 5 is the target's; it owns only page 0
    rig->upload(5 * 32, 2, T8, 0, 0, 128, 64, patternBytes(128 * 64, 4));
    EXPECT_FALSE(t->needsReload);
    rig->upload(5 * 32, 1, CT32, 0, 0, 64, 32, patternBytes(64 * 32 * 4, 5));
    EXPECT_TRUE(t->needsReload);
    EXPECT_TRUE(rig->same());
}

TEST_P(Coherence, OverlappingTargetsAreReadBackOldestFirst) {
    rig->fill(0, 10, CT32, 320, 0, 64, 32, 0xAAAAAAAAu);  // page 5 of the first target
    // The same page, drawn later and off the units: the rest of each unit B takes
    // must be A's pixels, read back before B loads although B already claimed it.
    rig->fill(5, 10, CT32, 1, 1, 30, 14, 0x55555555u);
    EXPECT_EQ(rig->impl->targets.size(), 2u);
    EXPECT_TRUE(rig->same());
}

// Inside the union of what the target drew (not inside any one rectangle), the draw
// leaves the units' write serials as they were; once another target drew, the record
// holds only what the target drew since, and the same draw stamps them again.
TEST_P(Coherence, TheDrawnRecordSkipsTheClaimOnlyWhileTheTargetDrawsAlone) {
    GSVulkanBackend::Impl& m = *rig->impl;
    const TexturePageSpan inside = texturePageSpan(0, 10, 32, 16, CT32, 16, 40);
    auto serialsOfB = [&] {
        std::vector<uint64_t> out;
        for (uint32_t c : listUnitsByAddress(inside)) out.push_back(m.unitSerials[c].write);
        return out;
    };
    rig->fill(0, 10, CT32, 0, 40, 32, 16, 0xAAAAAAAAu);
    rig->fill(0, 10, CT32, 32, 40, 32, 16, 0x33333333u);
    const std::vector<uint64_t> before = serialsOfB();
    RenderTarget* t = rig->fill(0, 10, CT32, 16, 40, 32, 16, 0x77777777u);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(serialsOfB(), before);
    rig->fill(200, 10, CT32, 0, 0, 8, 2, 0x11111111u);  // another target, elsewhere
    rig->fill(0, 10, CT32, 200, 100, 8, 2, 0x22222222u);  // the record starts again here
    t = rig->fill(0, 10, CT32, 16, 40, 32, 16, 0x66666666u);
    for (uint64_t w : serialsOfB()) EXPECT_EQ(w, t->gpuSerial);
    EXPECT_TRUE(rig->same());
}

// An upload that takes every unit the target drew leaves it synced while it is still
// the target drawn last: the same draw inside what it drew before claims the units
// again (their write serials move on) and its pixels are the ones read.
TEST_P(Coherence, ADrawAfterAnUploadTookAllItsUnitsClaimsThemAgain) {
    GSVulkanBackend::Impl& m = *rig->impl;
    RenderTarget* t = rig->fill(0, 10, CT32, 0, 0, 64, 32, 0x11223344u);
    ASSERT_NE(t, nullptr);
    ASSERT_GT(t->pagesUsed, 1u);
    rig->upload(0, 10, CT32, 0, 0, 64, 32, patternBytes(64 * 32 * 4, 3));
    ASSERT_FALSE(t->hasUnsyncedDraws());
    ASSERT_EQ(m.lastDrawnTarget, t);
    const TexturePageSpan drawn = texturePageSpan(0, 10, 20, 10, CT32, 8, 4);
    t = rig->fill(0, 10, CT32, 8, 4, 20, 10, 0x55667788u);
    ASSERT_NE(t, nullptr);
    for (uint32_t c : listUnitsByAddress(drawn)) EXPECT_EQ(m.unitSerials[c].write, t->gpuSerial) << c;
    EXPECT_EQ(rig->vk->readPixel(CT32, 0, 10, 10, 5), 0x55667788u);
    EXPECT_TRUE(rig->same());
}

TEST_P(Coherence, AClutLoadOverDrawnPixelsReadsBackNearest) {
    // A quarter of one GS pixel drawn: nearest gives one sample, linear would blend.
    rig->oracle.writePixel(CT32, 64 * 32, 1, 0, 0, 0);
    rig->gpuRect(64, 1, CT32, 0.0f, 0.0f, 0.5f, 0.5f, 0xFFFFFFFFu);
    rig->fill(64, 1, CT32, 1, 0, 15, 16, 0x80102030u);
    GSTex0 tex0;
    tex0.psm = T8;
    tex0.cbp = 64 * 32;
    tex0.cpsm = CT32;
    tex0.cld = 1;
    rig->vk->loadClut(tex0, GSTexClut{});
    EXPECT_GE(rig->impl->readBacks, 1u);
    // At scale 1 the quarter holds no pixel centre and draws nothing.
    const uint32_t corner = rig->impl->cpu.readPixel(CT32, 64 * 32, 1, 0, 0);
    if (GetParam().scale == 1) {
        EXPECT_EQ(corner, 0u);
    } else {
        EXPECT_TRUE(corner == 0 || corner == 0xFFFFFFFFu) << std::hex << corner;
    }
}

TEST_P(Coherence, AFormatTheWalkersDoNotKnowFallsBackToWholePages) {
    RenderTarget* t = rig->fill(0, 10, CT32, 0, 0, 100, 40, 0x0F0E0D0Cu);
    rig->writePixel(0x35, 0, 10, 4, 4, 0xFFFFFFFFu);  // no such format: writes nothing
    EXPECT_FALSE(t->hasUnsyncedDraws());
    EXPECT_TRUE(rig->same());  // read back before its units were dropped: nothing lost
}

TEST_P(Coherence, ClearedTwentyFourBitTargetKeepsTheTopBytes) {
    rig->upload(0, 10, CT32, 0, 0, 64, 32, patternBytes(64 * 32 * 4, 6));
    rig->fill(0, 10, CT24, 8, 2, 40, 20, 0x00C0B0A0u);
    EXPECT_TRUE(rig->same());
}

TEST_P(Coherence, SixteenBitTargets) {
    rig->upload(300 * 32, 4, CT16, 0, 0, 256, 64, patternBytes(256 * 64 * 2, 7));
    // Off the units: the rest of each unit comes from the reloaded image.
    rig->fill(300, 4, CT16, 17, 3, 60, 19, 0x80F8F808u);
    rig->writePixel(CT16, 300 * 32, 4, 20, 3, 0x7FFF);
    EXPECT_TRUE(rig->same());
}

// Every target holding unsynced draws has its pages in the map of GPU-held targets.
bool gpuTargetPagesCovered(const GSVulkanBackend::Impl& m) {
    for (const auto& [key, t] : m.targets) {
        if (!t.hasUnsyncedDraws()) continue;
        PageMap want{};
        markPageRange(want, t.firstPage, t.pagesUsed);
        for (size_t w = 0; w < want.size(); ++w)
            if ((m.gpuTargetPageMap[w] & want[w]) != want[w]) return false;
    }
    return true;
}

// Random traffic (fills, uploads in five formats, pixel writes, copies, reads), compared
// after every step in the first half and after groups of steps in the second, so that
// unsynced draws meet the later steps too.
TEST_P(Coherence, RandomTrafficMatchesTheOracle) {
    std::mt19937 rng(1234 + GetParam().scale + GetParam().msaa);
    auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    struct Frame {
        uint32_t fbp, fbw;
        uint8_t psm;
    };
    const Frame frames[] = {{0, 10, CT32}, {70, 10, CT32}, {0, 10, CT24}, {150, 4, CT16}, {200, 8, CT32}};
    const uint8_t uploadFormats[] = {CT32, CT24, CT16, T8, T4};
    const int steps = 160;
    for (int step = 0; step < steps; ++step) {
        const uint32_t op = pick(10);
        if (op < 4) {
            // Fills start and end on units, as partial-unit draws over memory in a
            // non-frame format are not kept coherent (see the texture-format staleness).
            const Frame& f = frames[pick(5)];
            const uint32_t ux = f.psm == CT16 ? 16 : 8;
            const uint32_t W = f.fbw * 64;
            const uint32_t x = pick(W / ux) * ux, y = pick(200) * 2;
            const uint32_t w = std::min(W - x, (1 + pick(24)) * ux), h = (1 + pick(40)) * 2;
            rig->fill(f.fbp, f.fbw, f.psm, x, y, w, h, uint32_t(rng()));
        } else if (op < 7) {
            const uint8_t psm = uploadFormats[pick(5)];
            const uint32_t bw = 2 + 2 * pick(5);
            const uint32_t dbp = pick(300) * 32 + (pick(4) == 0 ? pick(32) : 0);
            const uint32_t w = 1 + pick(96), h = 1 + pick(48);
            const uint32_t x = pick(bw * 64 - w), y = pick(100);
            const uint32_t bits = psm == CT32 ? 32 : psm == CT24 ? 24 : psm == CT16 ? 16 : psm == T8 ? 8 : 4;
            rig->upload(dbp, bw, psm, x, y, w, h, patternBytes((w * h * bits + 7) / 8, uint32_t(step)), 1 + pick(3));
        } else if (op == 7) {
            const uint8_t psm = uploadFormats[pick(5)];
            rig->writePixel(psm, pick(400) * 32, 1 + pick(10), pick(64), pick(300), uint32_t(rng()));
        } else if (op == 8) {
            const uint8_t psm = pick(2) ? CT32 : CT16;
            const uint32_t w = 1 + pick(64), h = 1 + pick(32);
            rig->copy(pick(2) ? 0 : 70 * 32, 10, psm, pick(200), pick(200), pick(400) * 32, 4, psm, pick(128), pick(64),
                      w, h);
        } else {
            const uint32_t w = 1 + pick(64), h = 1 + pick(32);
            const auto [a, b] = rig->readRect(pick(2) ? 0 : 150 * 32, 4, pick(2) ? CT32 : CT16, pick(128), pick(200), w, h);
            ASSERT_TRUE(a == b) << "step " << step;
        }
        ASSERT_TRUE(gpuTargetPagesCovered(*rig->impl)) << "after step " << step << " (op " << op << ")";
        if (step < steps / 2 || step % 7 == 6) {
            ASSERT_TRUE(rig->same()) << "after step " << step << " (op " << op << ")";
        }
    }
    EXPECT_TRUE(rig->same());
}

INSTANTIATE_TEST_SUITE_P(Scales, Coherence, ::testing::Values(Setting{1, 1}, Setting{2, 1}, Setting{2, 4}),
                         [](const ::testing::TestParamInfo<Setting>& i) {
                             return "Scale" + std::to_string(i.param.scale) + "Msaa" + std::to_string(i.param.msaa);
                         });

}  // namespace
