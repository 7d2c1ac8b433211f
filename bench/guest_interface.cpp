// Guest-code interface hot paths: the slow-path address test, a warm guest call beside
// a plain indirect call of the same callee, and the inline back-edge charge.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "runtime/function_tables.h"
#include "runtime/guest_calls.h"
#include "runtime/guest_memory_access.h"
#include "runtime/ps2_runtime.h"

namespace {

// Measures three small operations that guest code repeats constantly. The two call benchmarks run
// the same trivial callee, one through a bare function pointer and one through callGuestFunction,
// so their difference is the cost of the call machinery. CallFixture installs that callee at this
// guest address and puts the previous function back afterwards.
constexpr uint32_t kCallee = 0x200000;

// Does the least a guest function can: one visible register change, then a return by moving the
// low 32 bits of register 31 into pc.
void callee(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    ctx.gpr[2].lo += 1;
    ctx.pc = static_cast<uint32_t>(ctx.gpr[31].lo);
}

void BM_IsSlowPathAddress(benchmark::State& state) {
    std::vector<uint32_t> addresses;
    // Mostly RDRAM and its KSEG0 alias, some registers, scratchpad and TLB addresses.
    for (uint32_t i = 0; i < 1024; ++i) {
        const uint32_t r = i * 0x00F1F3C5u;
        switch (i % 8) {
        case 0: addresses.push_back(0x10000000u + (r & 0xFFFF)); break;
        case 1: addresses.push_back(0x70000000u + (r & 0x3FFF)); break;
        case 2: addresses.push_back(r); break;
        case 3: addresses.push_back(0x80000000u | (r & 0x1FFFFFF)); break;
        // Cases 4 to 7 land here, so half of the 1024 addresses are plain ones below 32 MB.
        default: addresses.push_back(r & 0x1FFFFFF); break;
        }
    }
    size_t n = 0;
    for (auto _ : state) {
        // The mask wraps the index without a division, which works because the table holds exactly
        // 1024 entries.
        benchmark::DoNotOptimize(isSlowPathAddress(addresses[n++ & 1023]));
    }
}
BENCHMARK(BM_IsSlowPathAddress);

struct CallFixture {
    std::unique_ptr<PS2Runtime> rt = std::make_unique<PS2Runtime>();
    R5900Context ctx{};
    // Member initialisers run before the constructor body, so this reads the table entry before it
    // is replaced.
    GuestFunction saved = mainTableFunction(kCallee);
    CallFixture() {
        ctx.reset();
        replaceGuestFunction(*rt, kCallee, callee);
    }
    ~CallFixture() { replaceGuestFunction(*rt, kCallee, saved); }
};

void BM_PlainIndirectCall(benchmark::State& state) {
    CallFixture f;
    // Loaded from memory each time, as the call-target cache's pointer is.
    GuestFunction volatile fn = callee;
    for (auto _ : state) {
        // The callee changes pc, so the call state is set again each round.
        f.ctx.gpr[31].lo = 0x1000;
        f.ctx.pc = kCallee;
        GuestFunction target = fn;
        target(nullptr, f.ctx, *f.rt);
        benchmark::DoNotOptimize(f.ctx.pc);
    }
}
BENCHMARK(BM_PlainIndirectCall);

void BM_CallGuestFunctionWarm(benchmark::State& state) {
    CallFixture f;
    f.rt->sliceBudget = 0xFFFFFFFF;
    for (auto _ : state) {
        // Refilling early keeps a long run from exhausting the budget, so the timing stays on the
        // ordinary path.
        if (f.rt->sliceBudget < 64) f.rt->sliceBudget = 0xFFFFFFFF;
        f.ctx.gpr[31].lo = 0x1000;
        benchmark::DoNotOptimize(callGuestFunction(*f.rt, nullptr, f.ctx, kCallee, 0xF00, 0x1000, 1, "JAL"));
    }
}
BENCHMARK(BM_CallGuestFunctionWarm);

void BM_InlineBackEdgeCharge(benchmark::State& state) {
    CallFixture f;
    f.rt->sliceBudget = 0xFFFFFFFF;
    for (auto _ : state) {
        // The same refill as in the warm call, here for the loop charge.
        if (f.rt->sliceBudget < 64) f.rt->sliceBudget = 0xFFFFFFFF;
        benchmark::DoNotOptimize(chargeLoopBackEdge(*f.rt));
    }
}
BENCHMARK(BM_InlineBackEdgeCharge);

}  // namespace
