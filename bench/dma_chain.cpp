// 16 MiB of VIF1 CNT chains into a decoder that ignores its input, against a memcpy of
// the same bytes in the same run: the chain walk should stay within twice the copy.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "runtime/ps2_memory.h"
#include "runtime/vif_decoder.h"

namespace {

constexpr uint32_t kChainBytes = 16u << 20;
constexpr uint32_t kTagQwc = 0x1000;  // 64 KiB of data behind each tag

// CNT tags from offset 0, each followed by its data, closed by an END tag.
void buildChain(PS2Memory& mem) {
    uint8_t* rdram = mem.getRDRAM();
    uint32_t at = 0;
    while (at + 16 + kTagQwc * 16 <= kChainBytes) {
        const uint64_t lo = kTagQwc | (1ull << 28);
        std::memcpy(rdram + at, &lo, 8);
        std::memset(rdram + at + 8, 0, 8);
        for (uint32_t i = 0; i < kTagQwc * 16; i += 4096) rdram[at + 16 + i] = static_cast<uint8_t>(i);
        at += 16 + kTagQwc * 16;
    }
    const uint64_t end = 7ull << 28;
    std::memcpy(rdram + at, &end, 8);
}

void BM_Vif1CntChain(benchmark::State& state) {
    PS2Memory mem;
    mem.initialize();
    buildChain(mem);
    struct CountingDecoder : VifDecoder {
        uint64_t seen = 0;
        void decode(int, const uint8_t*, uint32_t n) override { seen += n; }
    } decoder;
    mem.setVifDecoder(&decoder);
    for (auto _ : state) {
        mem.writeIoRegister(0x10009030, 0);
        mem.writeIoRegister(0x10009000, 0x104);
        mem.takeDmaCompletions();
    }
    benchmark::DoNotOptimize(decoder.seen);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChainBytes);
}
BENCHMARK(BM_Vif1CntChain)->Unit(benchmark::kMillisecond);

void BM_MemcpySameBytes(benchmark::State& state) {
    std::vector<uint8_t> src(kChainBytes, 1), dst(kChainBytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kChainBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChainBytes);
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond);

}  // namespace
