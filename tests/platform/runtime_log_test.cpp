/*
 * Checks the in-memory log ring and the RUNTIME_LOG macro that feeds both it and standard error.
 * Stored messages get rising sequence numbers, and a snapshot copies the entries for reading. The
 * ring behind the macro is shared by the whole process, so those tests measure from the last
 * number already present and must switch capture back on after pausing it.
 */
#include "platform/runtime_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

namespace {

TEST(RuntimeLogRingTest, KeepsTheNewest4096WithTheirNumbers) {
    RuntimeLogRing ring;
    for (int i = 1; i <= 5000; ++i) ring.append("m" + std::to_string(i));
    const auto entries = ring.snapshot();
    ASSERT_EQ(entries.size(), 4096u);
    // 5000 messages in 4096 places push out the oldest 904, so the first one left is number 905.
    EXPECT_EQ(entries.front().sequence, 905u);
    EXPECT_EQ(entries.front().text, "m905");
    EXPECT_EQ(entries.back().sequence, 5000u);
    EXPECT_EQ(entries.back().text, "m5000");
}

TEST(RuntimeLogRingTest, ClearingKeepsTheCounterAndEmptyTextIsNotStored) {
    RuntimeLogRing ring;
    ring.append("a\n");
    ring.append("b\n");
    ring.clear();
    EXPECT_TRUE(ring.snapshot().empty());
    ring.append("");
    ring.append("c\n");
    const auto entries = ring.snapshot();
    ASSERT_EQ(entries.size(), 1u);
    // a and b used 1 and 2, and the empty text used none, so c gets 3 even after the clear.
    EXPECT_EQ(entries[0].sequence, 3u);
    EXPECT_EQ(entries[0].text, "c\n");
}

TEST(RuntimeLogTest, APausedMessageReachesStandardErrorOnlyAndTakesNoNumber) {
    RuntimeLogRing& ring = runtimeLogRing();
    RUNTIME_LOG("before " << 1 << "\n");
    const auto before = snapshotRuntimeLog();
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.back().text, "before 1\n");

    ring.setCapturePaused(true);
    EXPECT_TRUE(ring.capturePaused());
    testing::internal::CaptureStderr();
    RUNTIME_LOG("paused " << 0x10 << "\n");
    RUNTIME_LOG("");
    // The hexadecimal literal prints as decimal 16, and the empty message adds nothing, not even a
    // line break.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "paused 16\n");
    EXPECT_EQ(snapshotRuntimeLog().back().sequence, before.back().sequence);
    ring.setCapturePaused(false);

    testing::internal::CaptureStderr();
    RUNTIME_LOG("after");
    // Standard error gets the missing line break, while the ring keeps the text exactly as it was
    // given.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "after\n");
    const auto after = snapshotRuntimeLog();
    EXPECT_EQ(after.back().sequence, before.back().sequence + 1);
    EXPECT_EQ(after.back().text, "after");
}

TEST(RuntimeLogTest, SeveralThreadsLogWhileTheDebuggerReads) {
    constexpr int kThreads = 4, kEach = 200;
    // Earlier tests may have logged already, so this number separates their entries from the ones
    // below.
    const uint64_t first = [] {
        const auto e = snapshotRuntimeLog();
        return e.empty() ? uint64_t(0) : e.back().sequence;
    }();
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) RUNTIME_LOG("thread " << t << " message " << i << "\n");
        });
    size_t seen = 0;
    // These snapshots run while the threads are writing; they are here for the overlap, and the
    // sizes are not checked.
    for (int i = 0; i < 50; ++i) seen = std::max(seen, snapshotRuntimeLog().size());
    for (auto& th : threads) th.join();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), kThreads * kEach);

    std::set<uint64_t> numbers;
    for (const auto& e : snapshotRuntimeLog())
        if (e.sequence > first) numbers.insert(e.sequence);
    // All 800 messages fit in the 4096 places, so none is pushed out. The set removes duplicates,
    // so 800 distinct numbers from first + 1 to first + 800 mean that none was repeated or
    // skipped.
    ASSERT_EQ(numbers.size(), size_t(kThreads * kEach));
    EXPECT_EQ(*numbers.begin(), first + 1);
    EXPECT_EQ(*numbers.rbegin(), first + kThreads * kEach);
}

}  // namespace
