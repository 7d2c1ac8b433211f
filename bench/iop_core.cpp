// EE time handed to an idle IOP, as the scheduler does at every slice boundary: the idle
// shortcut should cost about what the plain 64-bit arithmetic of the conversion costs.
// The reference is that arithmetic alone on the same inputs.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "iop/iop_core.h"
#include "iop/ps2_iop_host_adapter.h"
#include "runtime/ps2_runtime.h"

namespace {

void BM_AdvanceEeCyclesIdle(benchmark::State& state) {
    PS2Runtime runtime;
    qorv::iop::IopCore& core = *runtime.iopCore();
    core.advanceEeCycles(8);  // the skeleton machine is idle from here on
    uint64_t grant = 1237;
    for (auto _ : state) {
        core.advanceEeCycles(grant);
        grant ^= 1;
    }
    benchmark::DoNotOptimize(core.iopCycles());
}
BENCHMARK(BM_AdvanceEeCyclesIdle);

// Reference: the same conversion (remainder, eighths, addition) on plain words.
void BM_ReferenceConversion(benchmark::State& state) {
    uint64_t cycles = 0, remainder = 0, grant = 1237;
    for (auto _ : state) {
        benchmark::DoNotOptimize(grant);
        const uint64_t carry = remainder + (grant & 7);
        cycles += (grant >> 3) + (carry >> 3);
        remainder = carry & 7;
        benchmark::DoNotOptimize(cycles);
        grant ^= 1;
    }
}
BENCHMARK(BM_ReferenceConversion);

}  // namespace
