// The VU1 profile counters that the "[prof]" line reads and clears.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/vu/vu_test_support.h"
#include "app/app_env.h"

using namespace vutest;

namespace {

// The switch is read once per process, on the first run: set it before any test runs.
const bool kProfiling = (setenv(app_env::kProfile.name, "1", 1), true);

TEST(Vu1Profile, CountsCyclesAndRunsThatTheBudgetCut) {
    ASSERT_TRUE(kProfiling);
    StandInOps ops;
    std::vector<uint8_t> micro(0x4000), data(0x4000);
    VectorUnit vu1(1), vu0(0);
    vu1.setStepperOps(&ops);
    vu0.setStepperOps(&ops);
    vu1ProfileCycles().exchange(0);
    vu1ProfileBudgetCaps().exchange(0);

    vu1.startProgram(micro.data(), 0x4000, data.data(), 0x4000, nullptr, nullptr, 0, 0, 0, 100);  // no E bit
    EXPECT_EQ(vu1ProfileCycles().load(), 100u);
    EXPECT_EQ(vu1ProfileBudgetCaps().load(), 1u);

    putPair(micro, 0, kLowerNop, kEBit);
    vu1.startProgram(micro.data(), 0x4000, data.data(), 0x4000, nullptr, nullptr, 0, 0, 0, 100);
    EXPECT_EQ(vu1ProfileCycles().load(), 102u);
    EXPECT_EQ(vu1ProfileBudgetCaps().load(), 1u);

    vu0.startProgram(micro.data(), 0x1000, data.data(), 0x1000, nullptr, nullptr, 8, 0, 0, 100);
    EXPECT_EQ(vu1ProfileCycles().load(), 102u);
    EXPECT_EQ(vu1ProfileBudgetCaps().load(), 1u);
}

}  // namespace
