// The cost of IRX relocation, printed beside its reference measured in the same run:
// - BM_IrxWaitingHi16: a section of n HI16 that nothing completes followed by n LO16 of
//   another symbol (a damaged image), against
// - BM_IrxPairedHi16: the same 2n entries as n HI16 / LO16 pairs, as a compiler writes them.
// Both should cost about the same per entry at every n: the waiting HI16 are not visited
// again by each LO16.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "iop/machine/iop_memory.h"
#include "iop/machine/irx_loader.h"

namespace {

using namespace qorv::iop::detail;

constexpr uint32_t kBase = 0x10000;
constexpr uint32_t kHi16 = 5, kLo16 = 6;

struct Entry {
    uint32_t symbol, type;
};

void relocate(benchmark::State& state, const std::vector<Entry>& entries) {
    std::vector<uint8_t> image(entries.size() * 8);
    for (size_t i = 0; i < entries.size(); ++i) {
        const uint32_t words[2] = {entries[i].type == kHi16 ? 0u : 4u, entries[i].symbol << 8 | entries[i].type};
        std::memcpy(image.data() + i * 8, words, 8);
    }
    const IrxSection sections[] = {{}, {0, 9, 0, 0, 0, static_cast<uint32_t>(image.size()), 0, 0, 4, 8}};
    IopMemory memory;
    for (auto _ : state) benchmark::DoNotOptimize(applyIrxRelocations(sections, image, kBase, kBase, true, memory));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * entries.size()));
}

void BM_IrxWaitingHi16(benchmark::State& state) {
    const auto n = static_cast<size_t>(state.range(0));
    std::vector<Entry> entries(n, Entry{1, kHi16});
    entries.resize(2 * n, Entry{2, kLo16});
    relocate(state, entries);
}

void BM_IrxPairedHi16(benchmark::State& state) {
    const auto n = static_cast<size_t>(state.range(0));
    std::vector<Entry> entries;
    for (size_t i = 0; i < n; ++i) {
        entries.push_back({1, kHi16});
        entries.push_back({1, kLo16});
    }
    relocate(state, entries);
}

BENCHMARK(BM_IrxWaitingHi16)->Arg(1000)->Arg(60000);
BENCHMARK(BM_IrxPairedHi16)->Arg(1000)->Arg(60000);

}  // namespace
