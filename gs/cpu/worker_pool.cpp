#include "gs/cpu/worker_pool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

inline void cpuPause() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

// Workers spin this long after a job before they sleep: draws come in quick
// succession and waking a sleeping thread costs more than a short spin.
constexpr int kSpinTries = 16000;

}  // namespace

uint32_t GSWorkerPool::laneCountFor(unsigned h) {
    if (h < 2) return 1;
    if (h < 4) return 2;
    return std::min(h / 2, 8u);
}

GSWorkerPool& GSWorkerPool::instance() {
    static GSWorkerPool pool;
    return pool;
}

GSWorkerPool::GSWorkerPool() {
    laneCount_ = laneCountFor(std::thread::hardware_concurrency());
    lanes_ = std::make_unique<GSLaneSlot[]>(laneCount_);
    threads_.reserve(laneCount_ - 1);
    for (uint32_t k = 1; k < laneCount_; ++k) {
        try {
            threads_.emplace_back([this, k] { workerLoop(k); });
        } catch (...) {
            // With no worker running yet the construction can simply fail and be retried
            // by the next instance() call; running workers cannot be taken back safely.
            if (threads_.empty()) throw;
            std::fputs("GS worker pool: failed to start a worker thread\n", stderr);
            std::abort();
        }
    }
}

GSWorkerPool::~GSWorkerPool() {
    if (!threads_.empty()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_.store(true);
        }
        wakeup_.notify_all();
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
    }
    threads_.clear();
    lanes_.reset();
}

void GSWorkerPool::runBandsOf(int32_t lane, int32_t first, int32_t last, int32_t firstBand, int32_t lastBand,
                              int32_t stride, void* context, RowFunction fn) {
    for (int64_t b = int64_t(firstBand) + lane; b <= lastBand; b += stride) {
        const int32_t y0 = static_cast<int32_t>(std::max<int64_t>(first, b * 8));
        const int32_t y1 = static_cast<int32_t>(std::min<int64_t>(b * 8 + 7, last));
        if (y0 <= y1) fn(context, y0, y1);
    }
}

void GSWorkerPool::runLaneBands(int32_t lane) {
    runBandsOf(lane, firstRow_, lastRow_, firstBand_, lastBand_, stride_, context_, rowFunction_);
}

void GSWorkerPool::dispatch(int32_t firstRow, int32_t lastRow, void* context, RowFunction fn) {
    bool expected = false;
    if (!busy_.compare_exchange_strong(expected, true, std::memory_order_acquire, std::memory_order_relaxed)) {
        // Another job holds the pool (possibly our own caller's): never wait for it.
        fn(context, firstRow, lastRow);
        return;
    }
    const int32_t bands = (lastRow >> 3) - (firstRow >> 3) + 1;
    const int32_t L = static_cast<int32_t>(std::min<int64_t>(laneCount_, bands));
    if (L <= 1) {
        busy_.store(false, std::memory_order_release);
        fn(context, firstRow, lastRow);
        return;
    }

    generation_ += 1;
    const uint64_t gen = generation_;
    lastBand_ = lastRow >> 3;
    lastRow_ = lastRow;
    firstBand_ = firstRow >> 3;
    firstRow_ = firstRow;
    stride_ = L;
    context_ = context;
    rowFunction_ = fn;
    for (int32_t k = 1; k < L; ++k) lanes_[k].requested.store(gen, std::memory_order_release);

    // Pairs with the fence a worker issues after it sets sleeping: either we see it
    // asleep and wake it, or it sees the new request before it waits.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    for (int32_t k = 1; k < L; ++k) {
        if (lanes_[k].sleeping.load(std::memory_order_seq_cst)) {
            { std::lock_guard<std::mutex> lock(mutex_); }
            wakeup_.notify_all();
            break;
        }
    }

    std::exception_ptr failure;
    try {
        runLaneBands(0);
    } catch (...) {
        failure = std::current_exception();
    }
    for (int32_t k = 1; k < L; ++k)
        while (lanes_[k].done.load(std::memory_order_acquire) != gen) cpuPause();

    rowFunction_ = nullptr;
    context_ = nullptr;
    busy_.store(false, std::memory_order_release);
    if (failure) std::rethrow_exception(failure);
}

void GSWorkerPool::workerLoop(uint32_t lane) {
    GSLaneSlot& slot = lanes_[lane];
    uint64_t seen = 0;
    for (;;) {
        uint64_t gen = slot.requested.load(std::memory_order_acquire);
        if (gen == seen) {
            for (int i = 0; i < kSpinTries && gen == seen; ++i) {
                if (stopping_.load(std::memory_order_relaxed)) return;
                cpuPause();
                gen = slot.requested.load(std::memory_order_acquire);
            }
        }
        if (gen == seen) {
            std::unique_lock<std::mutex> lock(mutex_);
            slot.sleeping.store(true, std::memory_order_seq_cst);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            while (slot.requested.load(std::memory_order_seq_cst) == seen && !stopping_.load()) wakeup_.wait(lock);
            slot.sleeping.store(false, std::memory_order_relaxed);
            if (stopping_.load()) return;
            gen = slot.requested.load(std::memory_order_acquire);
        }
        if (stopping_.load()) return;

        try {
            runBandsOf(static_cast<int32_t>(lane), firstRow_, lastRow_, firstBand_, lastBand_, stride_, context_,
                       rowFunction_);
        } catch (const std::exception& e) {
            // Row workers report nothing; a throwing one must still not hang the dispatcher.
            std::fprintf(stderr, "GS worker lane %u: %s\n", lane, e.what());
        } catch (...) {
            std::fprintf(stderr, "GS worker lane %u: unknown exception\n", lane);
        }
        slot.done.store(gen, std::memory_order_release);
        seen = gen;
    }
}
