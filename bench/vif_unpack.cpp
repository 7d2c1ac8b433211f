// VIF1 UNPACK into VU1 data memory with 256-quadword commands, in bytes of VU memory
// written per second, beside a memcpy of the same 4096 bytes in the same run: every
// format on its automatic route (unmasked and contiguous: the straight loop), forced
// through its kernel, masked, skipping and filling, and on the per-lane generic path.
// Then a stream of small commands (commands per second) and a re-upload of identical
// VU1 microcode (a compare, no change of the micro-memory version).

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "vu/vif/vif_decoders.h"
#include "runtime/vif_machine_port.h"

namespace {

constexpr uint32_t kWrites = 256;
constexpr uint32_t kBytesWritten = kWrites * 16;

class BenchMachine final : public VifMachinePort {
public:
    BenchMachine() : micro(0x4000), data(0x4000) {}
    uint8_t* vuMicroMemory(int) override { return micro.data(); }
    uint64_t vuMicroVersion(int) const override { return version; }
    void submitGifPacket(uint32_t, const uint8_t* bytes, uint32_t, bool, bool) override {
        benchmark::DoNotOptimize(bytes);
    }
    VifRegisters& vifRegisters(int unit) override { return regs[unit]; }
    uint8_t* vuDataMemory(int) override { return data.data(); }
    void noteMicroMemoryChanged(int) override { ++version; }
    bool path3Masked() const override { return false; }
    void setPath3Masked(bool) override {}
    void flushDeferredGifPackets(bool) override {}
    uint32_t& pendingDirectImageQwords() override { return pending; }
    uint8_t& pendingDirectImageHl() override { return hl; }
    std::vector<uint8_t>& directContinuationBuffer() override { return buffer; }
    bool startVu(int, uint32_t, uint32_t, uint32_t) override { return false; }
    bool continueVu(int, uint32_t, uint32_t) override { return false; }

    std::vector<uint8_t> micro, data, buffer;
    VifRegisters regs[2];
    uint64_t version = 0;
    uint32_t pending = 0;
    uint8_t hl = 0;
};

enum Shape { kPlain, kMasked, kSkip, kFill };

// args: opcode (0x60-0x6F, 0x6F = V4-5), USN, shape, route.
void BM_Unpack(benchmark::State& state) {
    const uint32_t cmd = static_cast<uint32_t>(state.range(0));
    const uint32_t imm = state.range(1) ? 0x4000 : 0;
    const Shape shape = static_cast<Shape>(state.range(2));
    const UnpackRoute route = static_cast<UnpackRoute>(state.range(3));
    VifRegisters regs;
    regs.cycle = 0x0101;
    if (shape == kSkip) regs.cycle = 0x0204;   // CL 4, WL 2
    if (shape == kFill) regs.cycle = 0x0402;   // CL 2, WL 4
    if (shape == kMasked) regs.mask = 0xE4E4E4E4u;  // data, ROW, COL, protected in every row
    for (uint32_t k = 0; k < 4; ++k) regs.r[k] = k + 1, regs.c[k] = 0x10 + k;
    const uint32_t opcode = shape == kMasked ? cmd | 0x10 : cmd;
    const UnpackSize size = unpackSize(opcode, kWrites, regs.cycle);
    std::vector<uint8_t> src(size.consumed);
    for (size_t n = 0; n < src.size(); ++n) src[n] = static_cast<uint8_t>(n * 13);
    std::vector<uint8_t> vu(0x4000);
    for (auto _ : state) {
        unpackVif1(regs, opcode, imm, 0, src.data(), vu.data(), route);
        benchmark::DoNotOptimize(vu.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytesWritten);
}

void unpackArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"cmd", "usn", "shape", "route"});
    const int formats[] = {0x60, 0x64, 0x68, 0x6C, 0x61, 0x65, 0x69, 0x6D, 0x62, 0x66, 0x6A, 0x6E, 0x6F};
    for (int f : formats) {
        const bool hasUsn = (f & 3) == 1 || (f & 3) == 2;
        for (int usn = 0; usn <= (hasUsn ? 1 : 0); ++usn) {
            b->Args({f, usn, kPlain, static_cast<int>(UnpackRoute::Automatic)});
            b->Args({f, usn, kPlain, static_cast<int>(UnpackRoute::Kernel)});
            b->Args({f, usn, kPlain, static_cast<int>(UnpackRoute::Generic)});
        }
        b->Args({f, 0, kMasked, static_cast<int>(UnpackRoute::Automatic)});
        b->Args({f, 0, kSkip, static_cast<int>(UnpackRoute::Automatic)});
        b->Args({f, 0, kFill, static_cast<int>(UnpackRoute::Automatic)});
    }
}
BENCHMARK(BM_Unpack)->Apply(unpackArgs);

void BM_Memcpy4KiBReference(benchmark::State& state) {
    std::vector<uint8_t> from(kBytesWritten), to(0x4000);
    for (size_t n = 0; n < from.size(); ++n) from[n] = static_cast<uint8_t>(n);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), kBytesWritten);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytesWritten);
}
BENCHMARK(BM_Memcpy4KiBReference);

// A vertex batch as small commands: STCYCL, STMOD, STROW, then 4-quadword UNPACKs
// (V4-32, V3-16, V4-8 masked), MSCAL without a kick, repeated.
void BM_SmallCommandStream(benchmark::State& state) {
    std::vector<uint32_t> words;
    uint64_t commands = 0;
    for (int batch = 0; batch < 64; ++batch) {
        words.insert(words.end(), {0x01000101u, 0x05000001u, 0x30000000u, 1, 2, 3, 4, 0x20000000u, 0x1B1B1B1Bu});
        words.push_back(0x6C040000u | (batch * 12));
        for (int n = 0; n < 16; ++n) words.push_back(n);
        words.push_back(0x69040000u | (batch * 12 + 4));
        for (int n = 0; n < 6; ++n) words.push_back(0x00010002u * n);
        words.push_back(0x7E040000u | (batch * 12 + 8));
        for (int n = 0; n < 4; ++n) words.push_back(0x01020304u);
        words.push_back(0x14000000u);
        commands += 8;
    }
    BenchMachine machine;
    const auto* bytes = reinterpret_cast<const uint8_t*>(words.data());
    const uint32_t length = static_cast<uint32_t>(words.size() * 4);
    for (auto _ : state) {
        decodeVif1Stream(machine, bytes, length);
        benchmark::DoNotOptimize(machine.data.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * commands));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}
BENCHMARK(BM_SmallCommandStream);

// MPG of 2048 bytes that are already in micro memory.
void BM_MpgIdenticalReupload(benchmark::State& state) {
    std::vector<uint32_t> words = {0x4A000000u};
    for (int n = 0; n < 512; ++n) words.push_back(0x8000033Cu + n);
    BenchMachine machine;
    const auto* bytes = reinterpret_cast<const uint8_t*>(words.data());
    const uint32_t length = static_cast<uint32_t>(words.size() * 4);
    decodeVif1Stream(machine, bytes, length);
    const uint64_t version = machine.version;
    for (auto _ : state) decodeVif1Stream(machine, bytes, length);
    if (machine.version != version) state.SkipWithError("identical code changed the micro-memory version");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2048);
}
BENCHMARK(BM_MpgIdenticalReupload);

void BM_Memcpy2KiBReference(benchmark::State& state) {
    std::vector<uint8_t> from(2048), to(2048);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), 2048);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2048);
}
BENCHMARK(BM_Memcpy2KiBReference);

}  // namespace
