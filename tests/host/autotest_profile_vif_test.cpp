// The VIF1 counters in the "[prof]" line: milliseconds and calls, cleared by the report.

#include <gtest/gtest.h>

#include "host/auto_test.h"
#include "host/autotest_profile.h"
#include "vu/vif/vif_decoders.h"

namespace {

// The first report only clears what earlier code may have left in the shared counters, so that the
// second one holds just the values added here.
TEST(AutotestProfileVif, TheReportPrintsAndClearsTheVif1Counters) {
    ProfileReportState state;
    formatProfileReport(state, 1, std::chrono::steady_clock::now());
    // The counter is in microseconds: 2500 is printed as 2.5ms, with the 3 calls in brackets.
    vif1ProfileMicros() += 2500;
    vif1ProfileCalls() += 3;
    const std::string report = formatProfileReport(state, 2, std::chrono::steady_clock::now());
    EXPECT_NE(report.find("ms vif1=2.5ms(3) gif="), std::string::npos) << report;
    EXPECT_EQ(vif1ProfileMicros().load(), 0u);
    EXPECT_EQ(vif1ProfileCalls().load(), 0u);
    const std::string next = formatProfileReport(state, 3, std::chrono::steady_clock::now());
    EXPECT_NE(next.find(" vif1=0ms(0) "), std::string::npos) << next;
}

}  // namespace
