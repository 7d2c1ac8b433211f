// libFuzzer target for the GS state reader: any bytes must be either refused with the
// core exactly as it was, or accepted into a state whose own blob reads back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "gs/gs_core.h"
#include "gs/gs_memory.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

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
    std::vector<uint8_t> before;
    core.saveState(before);
    size_t offset = 0;
    if (!core.loadState(data, size, offset)) {
        require(offset == 0);
        std::vector<uint8_t> after;
        core.saveState(after);
        require(after == before);
        return 0;
    }
    require(offset <= size);
    std::vector<uint8_t> saved;
    core.saveState(saved);
    size_t again = 0;
    require(core.loadState(saved.data(), saved.size(), again) && again == saved.size());
    std::vector<uint8_t> resaved;
    core.saveState(resaved);
    require(resaved == saved);
    return 0;
}
