#include "savestate/checksums.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

#include "tests/savestate/synthetic_state.h"

namespace {

uint32_t zlibCrc(const std::vector<uint8_t>& b, size_t from, size_t n, uint32_t crc) {
    return static_cast<uint32_t>(::crc32(crc, b.data() + from, static_cast<uInt>(n)));
}

TEST(Crc32Test, MatchesZlibOverLengthsAndSplits) {
    std::vector<uint8_t> data;
    savestate_test::appendRandom(data, 5000, 1);
    // Every length up to 80 and a few long ones, at odd starting addresses.
    for (size_t n = 0; n < 80; ++n) EXPECT_EQ(crc32Update(data.data() + 3, n, 0), zlibCrc(data, 3, n, 0)) << n;
    for (size_t n : {255, 256, 1023, 4096, 4997, 64, 65, 79, 80, 127, 128, 129, 191, 192})
        EXPECT_EQ(crc32Update(data.data() + 1, n, 0), zlibCrc(data, 1, n, 0)) << n;
    // Continuing from a previous result equals one pass.
    for (size_t split : {0, 1, 15, 16, 17, 2500}) {
        uint32_t a = crc32Update(data.data(), split, 0);
        EXPECT_EQ(crc32Update(data.data() + split, data.size() - split, a), zlibCrc(data, 0, data.size(), 0));
    }
    const char* check = "123456789";
    EXPECT_EQ(crc32Update(check, 9, 0), 0xCBF43926u);
}

// The table form is what runs on CPUs without carry-less multiplication: it must agree
// with zlib on its own, over lengths that the fast form would have taken.
TEST(Crc32Test, TableFormMatchesZlib) {
    std::vector<uint8_t> data;
    savestate_test::appendRandom(data, 70000, 2);
    for (size_t n : {0, 1, 15, 16, 17, 63, 64, 65, 1000, 4096, 69999}) {
        EXPECT_EQ(crc32_detail::crc32UpdatePortable(data.data() + 1, n, 0), zlibCrc(data, 1, n, 0)) << n;
        EXPECT_EQ(crc32_detail::crc32UpdatePortable(data.data() + 1, n, 0x89ABCDEFu),
                  zlibCrc(data, 1, n, 0x89ABCDEFu)) << n;
    }
}

TEST(Crc32Test, NothingToAddKeepsTheValue) {
    uint8_t b = 7;
    EXPECT_EQ(crc32Update(nullptr, 10, 0x12345678u), 0x12345678u);
    EXPECT_EQ(crc32Update(&b, 0, 0x12345678u), 0x12345678u);
    EXPECT_EQ(crc32Update(&b, 0, 0), 0u);
}

TEST(Crc32Test, SyntheticMachineStateMatchesZlib) {
    const std::vector<uint8_t> state = savestate_test::syntheticMachineState();
    EXPECT_EQ(crc32Update(state.data(), state.size(), 0), zlibCrc(state, 0, state.size(), 0));
}

TEST(Fnv1a64Test, KnownValues) {
    EXPECT_EQ(fnv1a64(nullptr, 0), 0xCBF29CE484222325ull);
    EXPECT_EQ(fnv1a64("a", 1), 0xAF63DC4C8601EC8Cull);
    EXPECT_EQ(fnv1a64("foobar", 6), 0x85944171F73967E8ull);
    // Continuing from a previous value equals one pass.
    EXPECT_EQ(fnv1a64("bar", 3, fnv1a64("foo", 3)), fnv1a64("foobar", 6));
}

}  // namespace
