// bindProgram of a full 2048-pair VU1 program that reads the status and MAC flags, so
// the flag-liveness pass runs over loops and branches. The reference in the same run is
// a plain loop over the same 2048 pairs (both words read and mixed). The goal is a bind
// under 1 ms on one core.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "tools/vu_encoder.h"
#include "vu/jit/vu_jit.h"
#include "vu/vector_unit.h"
#include "runtime/vu_machine_port.h"

namespace {

using namespace vuenc;

// Holds 0x4000 bytes of micro memory, which is exactly 2048 pairs of 8 bytes, so the fill and both
// benchmarks index it without bounds checks. Its own version stays at 1; the bind benchmark passes
// a separate, rising one.
class BenchMachine final : public VuMachinePort {
public:
    std::vector<uint8_t> micro = std::vector<uint8_t>(0x4000);
    uint8_t* vuMicroMemory(int) override { return micro.data(); }
    uint64_t vuMicroVersion(int) const override { return 1; }
    void submitGifPacket(uint32_t, const uint8_t*, uint32_t, bool, bool) override {}
};

// Upper words repeat every 6 pairs and lower words every 9, so the basic pairing repeats every 18.
// Each pair stores its lower word first, then its upper word.
void fillProgram(std::vector<uint8_t>& micro) {
    const uint32_t uppers[6] = {add(XYZW, 3, 1, 2), madd(X | Y, 4, 3, 1), mul(XYZW, 5, 4, 4),
                                upper(0x2B, XYZW, 6, 1, 2), clip(3, 4), kUNop};
    for (uint32_t n = 0; n < 2048; ++n) {
        uint32_t lowerWord;
        switch (n % 9) {
        case 0: lowerWord = lq(XYZW, 1 + n % 4, 1, static_cast<int32_t>(n % 64)); break;
        case 1: lowerWord = iaddiu(1 + n % 3, 1, n % 100); break;
        // FSAND reads the status flags and FMAND in case 5 the MAC flags, each once in nine pairs.
        case 2: lowerWord = fsand(2, 0x0C3); break;
        case 3: lowerWord = sq(XYZW, 3, 2, 5); break;
        // Every third visit branches backwards. Offsets count from the next pair: n = 58 gives
        // -20, so the target is 58 + 1 - 20 = 39. The cast comes before the minus to keep the
        // arithmetic signed.
        case 4: lowerWord = (n % 27 == 4) ? ibne(1, 2, -static_cast<int32_t>(n % 40) - 2) : kLNop; break;
        case 5: lowerWord = lower(0x1A, 0, 3, 1, 0); break;  // FMAND
        case 6: lowerWord = div(1, 0, 2, 1); break;
        case 7: lowerWord = kWaitq; break;
        // Every seventh visit jumps forward: n = 71 gives 4, landing on pair 76.
        default: lowerWord = (n % 63 == 8) ? b(static_cast<int32_t>(n % 17) + 1) : kLNop; break;
        }
        uint32_t upperWord = uppers[n % 6];
        // The E bit lets one more pair run, so it sits on the second-last pair.
        if (n == 2046) upperWord |= kE;
        std::memcpy(&micro[n * 8], &lowerWord, 4);
        std::memcpy(&micro[n * 8 + 4], &upperWord, 4);
    }
}

void BM_BindProgram2048PairsWithFlagReads(benchmark::State& state) {
    BenchMachine machine;
    fillProgram(machine.micro);
    VectorUnit vu(1);
    uint64_t version = 0;
    for (auto _ : state) {
        // The bytes stay the same, but every bind gets a new version number, starting at 1.
        vu.bindProgram(machine.micro.data(), 0x4000, &machine, ++version);
        benchmark::DoNotOptimize(vu.jitState().analysis[7].pairFlags);
    }
    state.counters["readsFlags"] = vu.jitState().programReadsFlags;
}
BENCHMARK(BM_BindProgram2048PairsWithFlagReads)->Unit(benchmark::kMicrosecond);

void BM_ReferencePlainLoopOver2048Pairs(benchmark::State& state) {
    BenchMachine machine;
    fillProgram(machine.micro);
    for (auto _ : state) {
        uint32_t mix = 0;
        for (uint32_t n = 0; n < 2048; ++n) {
            uint32_t lowerWord, upperWord;
            std::memcpy(&lowerWord, &machine.micro[n * 8], 4);
            std::memcpy(&upperWord, &machine.micro[n * 8 + 4], 4);
            // Each step depends on the previous mix, so both words of every pair count.
            mix = (mix * 31u) ^ lowerWord ^ (upperWord >> 3);
        }
        benchmark::DoNotOptimize(mix);
    }
}
BENCHMARK(BM_ReferencePlainLoopOver2048Pairs)->Unit(benchmark::kMicrosecond);

}  // namespace
