// The reachability walk over a decoded table: which start pairs may take the fast roads.
#include <gtest/gtest.h>

#include <ostream>

#include <vector>

#include "tests/vu/vu_test_support.h"
#include "vu/jit/vu_jit.h"

using namespace vutest;

namespace {

struct P {
    uint32_t lower;
    bool end = false;
    bool iBit = false;
};

struct WalkCase {
    const char* name;
    std::vector<P> program;
    uint32_t start;
    bool readsFlags;
    uint8_t expected;
};

// GoogleTest finds this by argument lookup and prints the case's name on a failure instead of the
// raw bytes of the struct.
inline void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

std::vector<VuDecodedPair> table(const std::vector<P>& program) {
    // The vector value-initializes its entries, so fields not set below reach the walk with their
    // defaults.
    std::vector<VuDecodedPair> t(program.size());
    for (size_t n = 0; n < program.size(); ++n) {
        t[n].lower = program[n].lower;
        t[n].eBit = program[n].end;
        t[n].iBit = program[n].iBit;
    }
    return t;
}

class Walk : public testing::TestWithParam<WalkCase> {};

TEST_P(Walk, DecidesTheEntryState) {
    const WalkCase& c = GetParam();
    const std::vector<VuDecodedPair> t = table(c.program);
    EXPECT_EQ(vuEntryStateFor(t.data(), static_cast<uint32_t>(t.size()), c.start, c.readsFlags), c.expected);
}

constexpr uint8_t kFast = VuJit::kEntryFast, kPrecise = VuJit::kEntryPrecise;
constexpr uint32_t N = kLowerNop;
constexpr uint32_t kFmand = 0x1Au << 25;  // the top of the flag-read range
constexpr uint32_t kBelow = 0x13u << 25, kAbove = 0x1Cu << 25;

// A branch counts from its delay slot: lowerBranch(2) in pair 0 goes to 0 + 1 + 2 = 3, runs pair 1
// on the way and skips pair 2. With -3 in a table of five, 0 + 1 - 3 = -2 wraps to pair 3, the
// flag read. Start 4 in a table of four wraps to pair 0. A walk that meets no end gives kPrecise
// even without a flag read. A register jump has no target in the table, so readsFlags decides.
INSTANTIATE_TEST_SUITE_P(
    Programs, Walk,
    testing::Values(
        WalkCase{"StraightToAnEnd", {{N}, {N}, {N, true}, {N}}, 0, false, kFast},
        WalkCase{"NoEndAnywhere", {{N}, {N}, {N}, {N}}, 0, false, kPrecise},
        WalkCase{"FsandOnThePath", {{N}, {kLowerFsand}, {N, true}, {N}}, 0, false, kPrecise},
        WalkCase{"FmandOnThePath", {{N}, {kFmand}, {N, true}, {N}}, 0, false, kPrecise},
        WalkCase{"NeighboursOfTheRangeAreSafe", {{kBelow}, {kAbove}, {N, true}, {N}}, 0, false, kFast},
        WalkCase{"FlagReadInTheEndsDelaySlot", {{N, true}, {kLowerFsand}, {N}, {N}}, 0, false, kPrecise},
        WalkCase{"FlagReadAfterTheDelaySlotIsUnreached", {{N, true}, {N}, {kLowerFsand}, {N}}, 0, false, kFast},
        WalkCase{"AnIBitHidesTheLowerWord", {{kLowerFsand, false, true}, {N, true}, {N}, {N}}, 0, false, kFast},
        WalkCase{"BSkipsTheFallThrough", {{lowerBranch(2)}, {N}, {kLowerFsand}, {N, true}, {N}}, 0, false, kFast},
        WalkCase{"IbeqFollowsBothWays", {{lowerIbeq(2)}, {N}, {kLowerFsand}, {N, true}, {N}}, 0, false, kPrecise},
        WalkCase{"FlagReadInABranchDelaySlot", {{lowerBranch(2)}, {kLowerFsand}, {N}, {N, true}, {N}}, 0, false,
                 kPrecise},
        // A target before address 0 wraps to the end of the table.
        WalkCase{"NegativeTargetWraps", {{lowerBranch(-3)}, {N}, {N, true}, {kLowerFsand}, {N}}, 0, false,
                 kPrecise},
        WalkCase{"StartPairWraps", {{N, true}, {N}, {kLowerFsand}, {N}}, 4, false, kFast},
        WalkCase{"JrIsSafeWhenNoFlagsAreRead", {{lowerJr()}, {N, true}, {N}}, 0, false, kFast},
        WalkCase{"JrIsDangerousWhenFlagsAreRead", {{lowerJr()}, {N, true}, {N}}, 0, true, kPrecise}),
    [](const testing::TestParamInfo<WalkCase>& i) { return std::string(i.param.name); });

}  // namespace
