// The profiling pairs the operations advance, and the "[prof-vk]" line of the host's
// status report.

#include <gtest/gtest.h>

#include <regex>

#include "gs/vulkan/vk_profile.h"
#include "host/auto_test.h"
#include "host/autotest_profile.h"
#include "tests/gs_vulkan/vulkan_test_support.h"
#include "tests/support/test_support.h"

namespace {

// Checks the profiling counters and the text line drained from them: with amounts added by hand,
// through a run of backend operations, and as part of the host's report. The counters outlive a
// single test, so each test holds this guard, which switches profiling on, takes out what is
// pending and switches it off again at scope exit. Taking a line also resets the counters behind
// it, so the order of additions and takes decides what each expectation sees.
struct ProfilingOn {
    ProfilingOn() {
        setVulkanProfilingForTesting(true);
        takeVulkanProfileLine();
        takeVulkanProfileLine();
    }
    ~ProfilingOn() { setVulkanProfilingForTesting(false); }
};

TEST(VulkanProfile, LineIsExactAndEmptiesTheCounters) {
    ProfilingOn on;
    VulkanProfileCounters& c = vulkanProfileCounters();
    // Micros are printed as milliseconds with the calls in brackets: 1500 and 3 give 1.5ms(3), 12
    // and 2 give 0.012ms(2). texUp prints its time alone, so its 5 calls do not appear.
    c.submit.micros += 1500;
    c.submit.calls += 3;
    c.upImg.micros += 250;
    c.upImg.calls += 1;
    c.texUp.micros += 2000;
    c.texUp.calls += 5;
    c.wait.micros += 12;
    c.wait.calls += 2;
    EXPECT_EQ(takeVulkanProfileLine(),
              "[prof-vk] submit=1.5ms(3) beginTx=0ms(0) upImg=0.25ms(1) flushSync=0ms(0) rec=0ms(0) rb=0ms(0) "
              "texUp=2ms texCreate=0ms(0) wait=0.012ms(2) snap=0ms(0)\n");
    EXPECT_EQ(takeVulkanProfileLine(), "");
    EXPECT_EQ(c.wait.calls.load(), 0u);

    // Only submit and image-upload counts make the line appear; the rest waits.
    c.flushSync.calls += 4;
    // A take that returns nothing must leave the counters alone: these 4 flushSync calls are still
    // there for the next line.
    EXPECT_EQ(takeVulkanProfileLine(), "");
    c.upImg.calls += 1;
    EXPECT_NE(takeVulkanProfileLine().find(" flushSync=0ms(4) "), std::string::npos);
}

TEST(VulkanProfile, OperationsAdvanceTheirPairsOnlyWhileEnabled) {
    lqtest::EnvGuard env;
    auto backend = vktest::makeInactiveBackend();
    std::vector<uint8_t> vram(kGSMemorySize);
    backend->attachMemory(vram.data(), kGSMemorySize);
    GSDrawRecord sprite;
    sprite.vertexCount = 2;
    sprite.state.prim.type = GS_PRIM_SPRITE;
    sprite.vertices[1].x = sprite.vertices[1].y = 8;
    GSTransferRegs regs;
    regs.dbw = 1;
    regs.rrw = regs.rrh = 2;
    regs.xdir = 0;
    const uint8_t data[16] = {};

    // Eight calls, matching the counts in the pattern below: two draws (the one without vertices
    // included), one transfer begun, one write, three of flush, sync and textureFlush, and one
    // status query.
    auto run = [&] {
        backend->drawPrimitive(sprite);
        backend->drawTriangleBatch(sprite.state, nullptr, 0);
        backend->beginTransfer(regs);
        backend->writeTransferData(data, sizeof data);
        backend->flush();
        backend->sync(GS_SYNC_FINISH);
        backend->textureFlush();
        backend->transferStatus();
    };
    {
        setVulkanProfilingForTesting(false);
        run();
        // Back on before the take, so that the empty line cannot be put down to profiling being
        // off.
        setVulkanProfilingForTesting(true);
        EXPECT_EQ(takeVulkanProfileLine(), "");
    }
    ProfilingOn on;
    run();
    const std::string line = takeVulkanProfileLine();
    // Times differ from run to run, so the pattern fixes the counts and accepts any number for the
    // time of a pair that advanced.
    const std::regex shape(
        "\\[prof-vk\\] submit=[0-9.e+-]+ms\\(2\\) beginTx=[0-9.e+-]+ms\\(1\\) upImg=[0-9.e+-]+ms\\(1\\) "
        "flushSync=[0-9.e+-]+ms\\(3\\) rec=0ms\\(0\\) rb=0ms\\(0\\) texUp=0ms texCreate=0ms\\(0\\) "
        "wait=0ms\\(0\\) snap=[0-9.e+-]+ms\\(1\\)\n");
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

TEST(VulkanProfile, ThirdLineOfTheHostReport) {
    ProfilingOn on;
    ProfileReportState state;
    std::string report = formatProfileReport(state, 1, std::chrono::steady_clock::now());
    EXPECT_EQ(report.find("[prof-vk]"), std::string::npos);
    vulkanProfileCounters().submit.calls += 1;
    report = formatProfileReport(state, 2, std::chrono::steady_clock::now());
    const size_t first = report.find('\n'), second = report.find('\n', first + 1);
    // With second at npos, second + 1 would wrap to 0 and the next check would read the start of
    // the report.
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(report.substr(second + 1, 10), "[prof-vk] ");
    EXPECT_EQ(report.back(), '\n');
}

}  // namespace
