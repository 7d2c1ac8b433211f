// PS2Memory as the vector units' machine: their micro memories, the change counters
// and PATH1 packets into the GIF.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/ps2_memory.h"

TEST(VuMachinePort, GivesTheMicroMemoriesTheirVersionsAndTheGifEntry) {
    PS2Memory mem;
    ASSERT_TRUE(mem.initialize());
    VuMachinePort& port = mem;
    EXPECT_EQ(port.vuMicroMemory(0), mem.getVU0Code());
    EXPECT_EQ(port.vuMicroMemory(1), mem.getVU1Code());
    const uint64_t v0 = port.vuMicroVersion(0), v1 = port.vuMicroVersion(1);
    mem.bumpVu1MicroGeneration();
    EXPECT_EQ(port.vuMicroVersion(0), v0);
    EXPECT_NE(port.vuMicroVersion(1), v1);

    std::vector<uint32_t> sizes;
    mem.setGifSink([&](const uint8_t*, uint32_t size) { sizes.push_back(size); });
    const uint8_t packet[32] = {};
    port.submitGifPacket(1, packet, sizeof(packet), true, false);
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes[0], 32u);
}
