// Encoding speed of the two JIT byte writers: a fixed mix of the forms their compilers
// use most (register moves, immediates, loads and stores on every kind of base, VEX
// arithmetic, jumps) written again and again into a 64 KiB buffer. The reference in the
// same run is a memcpy of the bytes that one pass writes.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "iop/machine/jit/iop_code_writer.h"
#include "vu/jit/vu_emitter.h"

namespace {

constexpr size_t kBuffer = 64 * 1024;

uint64_t iopPass(qorv::iop::detail::CodeWriter& w) {
    using namespace qorv::iop::detail;
    const uint64_t start = w.position;
    for (uint8_t r = 0; r < 16; ++r) {
        w.load32(r, Mem{rbx, 4 * r});
        w.addImm(r, 0x10);
        w.andImm(r, 0x1FFFFFFF);
        w.cmpImm(r, 0x200000);
        w.store32(Mem{r13, 0x80 + 4 * r}, r);
        w.store8(Mem{r12, 0, rax, 0}, r);
        w.loadU16(r, Mem{rbp, 0});
        w.movRR32(r, static_cast<uint8_t>(15 - r));
        w.decR64(r15);
        w.jcc(kCondL, w.buffer);
    }
    return w.position - start;
}

uint64_t vuPass(VuEmitter& e) {
    using namespace vujit;
    const uint64_t start = e.position;
    for (uint8_t r = 0; r < 16; ++r) {
        e.vmovupsLoad(r, rbp, 16 * r);
        e.vexPsRegRegMem(0x58, r, static_cast<uint8_t>(15 - r), r13, 0x100 + 16 * r);
        e.vblendps(r, r, static_cast<uint8_t>(r ^ 5), 0xA);
        e.vmovupsStore(rbp, 0x200 + 16 * r, r);
        e.movLoad32(r, r12, 8);
        e.andImm32(r, 0x3FF);
        e.leaRegMem64(r, r13, 3);
        e.movzxWordSib(r, rbx, r8, 1, 0x40);
        e.cmpMemImm32(rbp, 0x300, 7);
        e.jccPlaceholder(kCondNe);
    }
    return e.position - start;
}

void BM_IopCodeWriterMix(benchmark::State& state) {
    std::vector<uint8_t> code(kBuffer);
    uint64_t bytes = 0;
    for (auto _ : state) {
        qorv::iop::detail::CodeWriter w(code.data(), code.size());
        while (w.position + 2048 < kBuffer) iopPass(w);
        bytes += w.position;
        benchmark::DoNotOptimize(code.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_IopCodeWriterMix);

void BM_VuEmitterMix(benchmark::State& state) {
    std::vector<uint8_t> code(kBuffer);
    uint64_t bytes = 0;
    for (auto _ : state) {
        VuEmitter e(code.data(), code.size());
        while (e.position + 2048 < kBuffer) vuPass(e);
        bytes += e.position;
        benchmark::DoNotOptimize(code.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_VuEmitterMix);

// The bytes of a whole buffer of IOP passes copied as they are.
void BM_ReferenceMemcpyOfTheSameBytes(benchmark::State& state) {
    std::vector<uint8_t> code(kBuffer), copy(kBuffer);
    qorv::iop::detail::CodeWriter w(code.data(), code.size());
    while (w.position + 2048 < kBuffer) iopPass(w);
    const size_t size = w.position;
    for (auto _ : state) {
        std::memcpy(copy.data(), code.data(), size);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ReferenceMemcpyOfTheSameBytes);

}  // namespace
