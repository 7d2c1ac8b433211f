// libFuzzer target for the GS state reader: any bytes must be either refused with the
// core exactly as it was, or accepted into a state whose own blob reads back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "gs/gs_core.h"
#include "gs/gs_memory.h"

#include "tools/fuzz/state_fuzz_checks.h"

namespace {

using lqfuzz::require;

GSCore& fuzzCore() {
    // One core for the whole run, on its own 4 MiB memory, like the runtime's.
    static std::vector<uint8_t> vram(kGSMemorySize);
    static GSPrivRegs priv;
    static GSCore* core = [] {
        auto* c = new GSCore;
        c->attachMemory(vram.data(), static_cast<uint32_t>(vram.size()), &priv);
        return c;
    }();
    return *core;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    GSCore& core = fuzzCore();
    std::vector<uint8_t> before, saved, resaved;
    if (!lqfuzz::refusedUnchangedOrReloads(core, data, size, before, saved, resaved)) return 0;
    require(resaved == saved);
    return 0;
}
