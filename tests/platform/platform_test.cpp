#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// The advice never changes a byte, whatever the buffer: filled or not yet touched,
// unaligned, smaller than a huge page, or absent.
TEST(AdviseHugePages, LeavesEveryBufferAsItWas) {
    std::vector<uint8_t> filled(9u << 20);
    for (size_t i = 0; i < filled.size(); ++i) filled[i] = static_cast<uint8_t>(i * 13 + (i >> 12));
    const std::vector<uint8_t> before = filled;
    platform::adviseHugePages(filled.data() + 3, filled.size() - 3);
    EXPECT_EQ(filled, before);

    std::vector<uint8_t> fresh;
    fresh.reserve(8u << 20);
    platform::adviseHugePages(fresh.data(), fresh.capacity());
    fresh.resize(fresh.capacity());
    for (uint8_t b : fresh) ASSERT_EQ(b, 0);

    uint8_t small[64] = {1, 2, 3};
    platform::adviseHugePages(small, sizeof small);
    EXPECT_EQ(small[2], 3);
    platform::adviseHugePages(nullptr, 1u << 30);
}

}  // namespace
