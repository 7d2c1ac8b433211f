// Guest strings read from host code, and the disc layer's two path-key steps.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/guest_strings.h"
#include "runtime/ps2_runtime.h"

namespace {

class GuestStrings : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rt_.memory().initialize());
        rdram_ = rt_.memory().getRDRAM();
        scratchpad_ = rt_.memory().getScratchpad();
    }
    void put(uint8_t* p, const char* s) { std::memcpy(p, s, std::strlen(s) + 1); }
    PS2Runtime rt_;
    uint8_t* rdram_ = nullptr;
    uint8_t* scratchpad_ = nullptr;
};

TEST_F(GuestStrings, ReadsUpToTheTerminatorOrTheLimit) {
    put(rdram_ + 0x1000, "cdrom0:\\DATA\\FILE.BIN;1");
    EXPECT_EQ(cdvdReadGuestString(rdram_, nullptr, 0x80001000, 260), "cdrom0:\\DATA\\FILE.BIN;1");
    EXPECT_EQ(cdvdReadGuestString(rdram_, nullptr, 0x1000, 5), "cdrom");
    EXPECT_EQ(cdvdReadGuestString(rdram_, nullptr, 0, 260), "");
    EXPECT_EQ(cdvdReadGuestString(rdram_, nullptr, 0x1000, 0), "");
    std::vector<char> longPath(300, 'p');
    longPath.push_back(0);
    std::memcpy(rdram_ + 0x2000, longPath.data(), longPath.size());
    EXPECT_EQ(cdvdReadGuestString(rdram_, nullptr, 0x2000, 260), std::string(260, 'p'));
}

TEST_F(GuestStrings, BytesWrapAtRegionEndsEachOnItsOwn) {
    std::memcpy(rdram_ + 0x1FFFFFE, "ab", 2);
    put(rdram_, "cd");
    EXPECT_EQ(cdvdReadGuestString(rdram_, nullptr, 0x01FFFFFE, 100), "abcd");
    std::memcpy(scratchpad_ + 0x3FFE, "xy", 2);
    // 0x70004000 folds to offset 0, as does every address after it in that segment.
    EXPECT_EQ(cdvdReadGuestString(rdram_, nullptr, 0x70003FFE, 6), "xycccc");
    // The end of the address space ends the string.
    EXPECT_EQ(cdvdReadGuestString(rdram_, nullptr, 0xFFFFFFFE, 10), "cc");
}

TEST_F(GuestStrings, WithoutTheRuleItTakesTheBusOrStops) {
    uint8_t b = 0;
    put(rdram_ + 0x100, "bus");
    // No RDRAM view: the bus reads what the rule cannot.
    EXPECT_TRUE(readGuestByte(nullptr, &rt_, 0x100, b));
    EXPECT_EQ(b, 'b');
    EXPECT_EQ(cdvdReadGuestString(nullptr, &rt_, 0x100, 10), "bus");
    EXPECT_FALSE(readGuestByte(nullptr, nullptr, 0x100, b));
    EXPECT_EQ(cdvdReadGuestString(nullptr, nullptr, 0x100, 10), "");
    // A TLB address the bus cannot map ends the string without an error.
    EXPECT_FALSE(readGuestByte(nullptr, &rt_, 0xC0000000, b));
}

TEST(GuestPathSteps, LowerCaseAndVersionSuffix) {
    EXPECT_EQ(cdvdLowerCase("DATA/File_01.BIN;1\xC4"), "data/file_01.bin;1\xC4");
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"FILE.BIN;1", "FILE.BIN"}, {"FILE.BIN;12", "FILE.BIN"}, {"FILE.BIN;", "FILE.BIN;"},
        {"FILE.BIN;1a", "FILE.BIN;1a"}, {"A;B;1", "A;B;1"}, {"PLAIN", "PLAIN"}, {";7", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(cdvdStripVersionSuffix(c.in), c.out) << c.in;
}

}  // namespace
