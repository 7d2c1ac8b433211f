// XGKICK's drain of a 64 KiB packet (one IMAGE tag, its data wrapping four times round
// VU1's 16 KiB data memory) into a GIF sink that does nothing, beside a memcpy of the
// same 64 KiB in the same run. The drain should stay within twice the copy and must
// not allocate: the "allocs" counter reports allocations per packet.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "vu/vector_unit.h"
#include "runtime/vu_machine_port.h"

namespace {

std::atomic<uint64_t> gAllocations{0};

class NullGifMachine final : public VuMachinePort {
public:
    uint8_t* vuMicroMemory(int) override { return nullptr; }
    uint64_t vuMicroVersion(int) const override { return 0; }
    void submitGifPacket(uint32_t, const uint8_t* bytes, uint32_t count, bool, bool) override {
        benchmark::DoNotOptimize(bytes);
        benchmark::DoNotOptimize(count);
    }
};

constexpr uint32_t kPacketBytes = 0x10000;

void BM_XgkickDrain64KiB(benchmark::State& state) {
    NullGifMachine machine;
    VectorUnit vu(1);
    std::vector<uint8_t> data(0x4000);
    for (size_t n = 0; n < data.size(); ++n) data[n] = static_cast<uint8_t>(n);
    const uint64_t tag = 4095u | (1ull << 15) | (2ull << 58);  // IMAGE, 4095 quadwords, EOP
    std::memcpy(data.data(), &tag, 8);
    vu.dataMem = data.data();
    vu.dataSize = 0x4000;
    vu.memory = &machine;
    const uint64_t allocationsBefore = gAllocations.load();
    for (auto _ : state) {
        vu.startXgkick(0);
        vu.finishXgkick();
        benchmark::DoNotOptimize(vu.xgkickBuffer[kPacketBytes - 1]);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacketBytes);
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(gAllocations.load() - allocationsBefore) /
                                                  static_cast<double>(state.iterations()));
}
BENCHMARK(BM_XgkickDrain64KiB);

void BM_Memcpy64KiBReference(benchmark::State& state) {
    std::vector<uint8_t> from(kPacketBytes), to(kPacketBytes);
    for (size_t n = 0; n < from.size(); ++n) from[n] = static_cast<uint8_t>(n);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), kPacketBytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacketBytes);
}
BENCHMARK(BM_Memcpy64KiBReference);

}  // namespace

void* operator new(std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// The replacement new above allocates with malloc, so free is the matching release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
