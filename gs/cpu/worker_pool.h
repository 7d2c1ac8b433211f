#pragma once
// The software rasteriser's process-wide pool of lanes. The calling thread is lane 0;
// lanes 1..N-1 are worker threads started once. runBands cuts an inclusive row range
// into bands of 8 rows on absolute multiples of 8, deals them round-robin to the lanes,
// runs lane 0's share on the caller and returns when every band is done.
//
// The pool runs one job at a time for the whole process. A call that finds it busy
// (another thread's job, or a row worker dispatching from inside a band) does not wait:
// it runs its whole range on its own thread. So does a range of one row, a range inside
// one band and a pool of one lane.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

class GSWorkerPool {
public:
    using RowFunction = void (*)(void* context, int32_t firstRow, int32_t lastRow);

    static GSWorkerPool& instance();

    // N for a machine with h hardware threads: 1 below 2, 2 for 2-3, min(h/2, 8) above.
    static uint32_t laneCountFor(unsigned hardwareThreads);

    uint32_t laneCount() const { return laneCount_; }

    // Calls rowWorker(first, last) for every band of firstRow..lastRow (or once for the
    // whole range on the caller, see above); returns when all calls have returned. The
    // worker must accept any sub-range, in any order, concurrently with other bands.
    template <typename F>
    void runBands(int32_t firstRow, int32_t lastRow, F&& rowWorker) {
        using W = std::remove_reference_t<F>;
        if (int64_t(lastRow) - int64_t(firstRow) + 1 <= 1 || laneCount_ <= 1) {
            rowWorker(firstRow, lastRow);
            return;
        }
        dispatch(firstRow, lastRow, const_cast<void*>(static_cast<const void*>(&rowWorker)), &callRows<W>);
    }

    // Runs the current job's bands of one lane: firstBand + lane, then every stride-th.
    void runLaneBands(int32_t lane);

    GSWorkerPool(const GSWorkerPool&) = delete;
    GSWorkerPool& operator=(const GSWorkerPool&) = delete;
    ~GSWorkerPool();

private:
    // Each lane's flags alone on a cache line: the lanes spin on them.
    struct alignas(64) GSLaneSlot {
        std::atomic<uint64_t> requested{0};   // job generation this lane was asked to run
        std::atomic<uint64_t> done{0};        // last generation it finished
        std::atomic<bool> sleeping{false};    // waiting on wakeup
    };

    GSWorkerPool();
    template <typename W>
    static void callRows(void* context, int32_t firstRow, int32_t lastRow) {
        (*static_cast<W*>(context))(firstRow, lastRow);
    }
    void dispatch(int32_t firstRow, int32_t lastRow, void* context, RowFunction fn);
    void workerLoop(uint32_t lane);
    void runBandsOf(int32_t lane, int32_t first, int32_t last, int32_t firstBand, int32_t lastBand, int32_t stride,
                    void* context, RowFunction fn);

    uint32_t laneCount_ = 1;
    std::unique_ptr<GSLaneSlot[]> lanes_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wakeup_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> busy_{false};
    // The job: written by the dispatcher while it holds busy_, before the release
    // stores of requested; read by workers after the acquire that sees them.
    uint64_t generation_ = 0;
    int32_t firstRow_ = 0, lastRow_ = 0;
    int32_t firstBand_ = 0, lastBand_ = 0;
    int32_t stride_ = 1;
    void* context_ = nullptr;
    RowFunction rowFunction_ = nullptr;
};
