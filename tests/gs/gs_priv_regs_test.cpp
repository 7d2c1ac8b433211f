// The privileged registers are written on the game thread (guest stores, GS library
// stubs, the vertical blank) while the main thread builds the display state from them;
// this test runs both sides at once so ThreadSanitizer sees every access.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "gs/gs_core.h"
#include "gs/gs_memory.h"
#include "runtime/gs_priv_regs.h"

namespace {

TEST(GsPrivRegsConcurrency, DisplayStateReadsWhileTheGameThreadWrites) {
    std::vector<uint8_t> vram(kGSMemorySize);
    GSPrivRegs priv;
    GSCore core;
    core.attachMemory(vram.data(), kGSMemorySize, &priv);

    constexpr uint64_t kRounds = 20000;
    std::atomic<bool> done{false};
    std::thread game([&] {
        for (uint64_t n = 1; n <= kRounds; ++n) {
            priv[GSPrivRegs::VBLANK_COUNT].store(n, std::memory_order_release);
            priv[GSPrivRegs::DISPFB1] = 0x1400 | (n & 1) * 140;
            priv[GSPrivRegs::DISPLAY1] = 0x1BF27F0002027Cull;
            priv[GSPrivRegs::PMODE] = 0x8001;
            priv[GSPrivRegs::SMODE2] = n & 1;
        }
        done.store(true);
    });
    uint64_t last = 0;
    bool monotonic = true;
    for (;;) {
        const bool finished = done.load();
        GSDisplayState s;
        core.getDisplayState(s);
        if (s.vsyncCount < last) monotonic = false;
        last = s.vsyncCount;
        if (finished) break;
    }
    game.join();
    EXPECT_TRUE(monotonic);
    EXPECT_EQ(last, kRounds);
}

// A 32-bit guest store into one half of a register leaves the other half as it was,
// even while the other half changes underneath.
TEST(GsPrivRegsConcurrency, HalfWordMergeKeepsTheOtherHalf) {
    GSPrivRegs priv;
    priv[GSPrivRegs::SIGLBLID] = 0x1111111122222222ull;
    priv[GSPrivRegs::SIGLBLID].merge(0xFFFFFFFFull, 0xAAAAAAAAull);
    EXPECT_EQ(uint64_t{priv[GSPrivRegs::SIGLBLID]}, 0x11111111AAAAAAAAull);
    priv[GSPrivRegs::SIGLBLID].merge(0xFFFFFFFF00000000ull, 0xBBBBBBBB00000000ull);
    EXPECT_EQ(uint64_t{priv[GSPrivRegs::SIGLBLID]}, 0xBBBBBBBBAAAAAAAAull);
}

}  // namespace
