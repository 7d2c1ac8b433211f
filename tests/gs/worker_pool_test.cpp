/*
 * Checks how the worker pool splits an inclusive row range into bands of eight rows, which thread
 * runs each band, and that the rows are done once and visible when runBands returns. Recorder logs
 * the calls of one job, and expectBanded compares them with a split it works out itself. The later
 * tests nest jobs, dispatch from several threads and write plain memory. They all share the one
 * instance() pool, whose lane count follows the machine, so expectBanded takes it from
 * laneCount().
 */
#include "gs/cpu/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Call {
    int32_t first, last;
    std::thread::id thread;
};

// The mutex guards calls because lanes run the body at the same time. It also makes the type
// non-copyable, so runBands has to work on this very object. sorted() takes no lock and is for use
// after runBands has returned.
struct Recorder {
    std::mutex m;
    std::vector<Call> calls;
    void operator()(int32_t a, int32_t b) {
        std::lock_guard<std::mutex> lock(m);
        calls.push_back({a, b, std::this_thread::get_id()});
    }
    std::vector<Call> sorted() {
        std::vector<Call> c = calls;
        std::sort(c.begin(), c.end(), [](const Call& x, const Call& y) { return x.first < y.first; });
        return c;
    }
};

TEST(GSWorkerPoolTest, LaneCountRule) {
    // Half the hardware threads, but at least 2 once there are two, and at most 8: 3 / 2 = 1 is
    // raised to 2, 15 / 2 gives 7, and 256 stops at 8. hardware_concurrency may return 0 for
    // unknown, which counts as one lane.
    const std::pair<unsigned, uint32_t> cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 2}, {4, 2}, {5, 2},
                                                   {12, 6}, {15, 7}, {16, 8}, {17, 8}, {32, 8}, {256, 8}};
    for (auto [h, n] : cases) EXPECT_EQ(GSWorkerPool::laneCountFor(h), n) << "h=" << h;
    EXPECT_EQ(GSWorkerPool::instance().laneCount(), GSWorkerPool::laneCountFor(std::thread::hardware_concurrency()));
}

// Splits a range the way the pool must: absolute 8-row bands, band b on lane
// (b - firstBand) % L, lane 0 the caller.
void expectBanded(int32_t first, int32_t last) {
    SCOPED_TRACE(testing::Message() << "rows " << first << ".." << last);
    GSWorkerPool& pool = GSWorkerPool::instance();
    Recorder rec;
    pool.runBands(first, last, rec);
    // The shift rounds down for negative rows too: -10 >> 3 is -2, where -10 / 8 would be -1. So
    // -10..10 has bands -2 to 1, four in all, the first cut to rows -10 and -9.
    const int32_t firstBand = first >> 3, lastBand = last >> 3;
    const int32_t bands = lastBand - firstBand + 1;
    const int32_t L = std::min<int32_t>(static_cast<int32_t>(pool.laneCount()), bands);
    const std::vector<Call> calls = rec.sorted();
    if (L <= 1 || last - first + 1 <= 1) {
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].first, first);
        EXPECT_EQ(calls[0].last, last);
        EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
        return;
    }
    ASSERT_EQ(calls.size(), static_cast<size_t>(bands));
    std::map<int32_t, std::thread::id> laneThread;
    for (int32_t i = 0; i < bands; ++i) {
        const int32_t b = firstBand + i;
        EXPECT_EQ(calls[i].first, std::max(first, b * 8));
        EXPECT_EQ(calls[i].last, std::min(b * 8 + 7, last));
        const int32_t lane = i % L;
        if (lane == 0) {
            EXPECT_EQ(calls[i].thread, std::this_thread::get_id());
        } else {
            EXPECT_NE(calls[i].thread, std::this_thread::get_id());
        }
        // emplace keeps the first thread seen for a lane, so later bands are compared with it.
        auto [it, fresh] = laneThread.emplace(lane, calls[i].thread);
        if (!fresh) {
            EXPECT_EQ(it->second, calls[i].thread) << "a lane's bands run on one thread";
        }
    }
}

TEST(GSWorkerPoolTest, BandsFollowAbsoluteMultiplesOfEight) {
    expectBanded(5, 20);      // rows 5-7, 8-15, 16-20
    expectBanded(0, 39);      // five whole bands
    expectBanded(-10, 10);    // negative rows shift arithmetically
    expectBanded(3, 200);
    expectBanded(8, 15);      // one band: the caller alone
    expectBanded(9, 14);
    expectBanded(7, 7);       // one row
}

TEST(GSWorkerPoolTest, EmptyRangeCallsOnceOnTheCaller) {
    Recorder rec;
    // The body must cope with last below first, since the bounds are handed over as given.
    GSWorkerPool::instance().runBands(20, 10, rec);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].first, 20);
    EXPECT_EQ(rec.calls[0].last, 10);
    EXPECT_EQ(rec.calls[0].thread, std::this_thread::get_id());
}

TEST(GSWorkerPoolTest, NestedDispatchRunsOnTheInnerCallersThread) {
    GSWorkerPool& pool = GSWorkerPool::instance();
    std::mutex m;
    std::vector<Call> inner;
    std::atomic<int> outerRows{0};
    pool.runBands(0, 63, [&](int32_t a, int32_t b) {
        outerRows += b - a + 1;
        Recorder rec;
        // These 41 rows reach over several bands, so an idle pool with more than one lane would
        // split them.
        pool.runBands(a * 10, a * 10 + 40, rec);
        std::lock_guard<std::mutex> lock(m);
        // While a job runs the pool is busy: the nested range runs whole on this lane.
        if (pool.laneCount() > 1) {
            EXPECT_EQ(rec.calls.size(), 1u);
            EXPECT_EQ(rec.calls[0].thread, std::this_thread::get_id());
        }
        for (const Call& c : rec.calls) inner.push_back(c);
    });
    EXPECT_EQ(outerRows.load(), 64);
    int32_t innerRows = 0;
    for (const Call& c : inner) innerRows += c.last - c.first + 1;
    EXPECT_EQ(innerRows, 8 * 41);
}

// Several threads dispatch at once (all but one fall back to running alone), some
// from inside bands; every row of every job must run exactly once.
TEST(GSWorkerPoolTest, StressEveryRowExactlyOnce) {
    GSWorkerPool& pool = GSWorkerPool::instance();
    constexpr int kThreads = 4;
    constexpr int kJobs = 150;
    std::atomic<int> failures{0};
    auto body = [&](int seed) {
        uint32_t s = 0x1234567u * (seed + 1);
        auto next = [&] { s = s * 1664525u + 1013904223u; return s >> 8; };
        // first is at most 199 and last at most 199 + 399 = 598, so 600 counters hold any job and
        // leave rows outside it to be checked for stray calls.
        std::vector<std::atomic<uint8_t>> hits(600);
        for (int j = 0; j < kJobs; ++j) {
            const int32_t first = static_cast<int32_t>(next() % 200);
            const int32_t last = first + static_cast<int32_t>(next() % 400);
            for (auto& h : hits) h.store(0, std::memory_order_relaxed);
            const bool nest = (j % 5) == 0;
            pool.runBands(first, last, [&](int32_t a, int32_t b) {
                for (int32_t y = a; y <= b; ++y) hits[y].fetch_add(1, std::memory_order_relaxed);
                if (nest) {
                    std::atomic<int> n{0};
                    pool.runBands(0, 31, [&](int32_t c, int32_t d) { n += d - c + 1; });
                    if (n.load() != 32) failures++;
                }
            });
            for (int32_t y = 0; y < 600; ++y) {
                const uint8_t want = (y >= first && y <= last) ? 1 : 0;
                if (hits[y].load(std::memory_order_relaxed) != want) failures++;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

// Plain (non-atomic) row writes by the lanes must be visible to the caller when
// runBands returns; ThreadSanitizer checks the hand-off here.
TEST(GSWorkerPoolTest, LaneWritesAreVisibleAfterReturn) {
    GSWorkerPool& pool = GSWorkerPool::instance();
    std::vector<uint32_t> rows(256, 0);
    for (uint32_t round = 1; round <= 50; ++round) {
        pool.runBands(0, 255, [&](int32_t a, int32_t b) {
            for (int32_t y = a; y <= b; ++y) rows[y] = rows[y] + round;
        });
        // Each round adds its number to every row, so the sum is 1 + 2 + ... + round, 1275 after
        // 50. A band skipped or run twice in one round puts its rows off.
        uint32_t expect = round * (round + 1) / 2;
        for (uint32_t v : rows) ASSERT_EQ(v, expect);
    }
}

}  // namespace
