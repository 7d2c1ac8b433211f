// libFuzzer target for the SPU2 block "2UPS": any bytes must be either refused with the
// model as it was, or accepted into a model whose own block loads back and saves again
// to the same bytes, and which then mixes a few hundred frames without leaving its
// arrays or producing a sample it cannot hold.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "spu2/spu2.h"

#include "tools/fuzz/state_fuzz_checks.h"

namespace {

struct Model {
    Spu2 spu;
    void saveState(std::vector<uint8_t>& out) { spu.saveState(out); }
    bool loadState(const uint8_t* data, size_t size, size_t& cursor) {
        uint64_t at = cursor;
        const bool ok = spu.loadState(data, size, at);
        cursor = static_cast<size_t>(at);
        return ok;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Model model;
    std::vector<uint8_t> before, saved, resaved;
    if (!lqfuzz::refusedUnchangedOrReloads(model, data, size, before, saved, resaved)) return 0;
    lqfuzz::require(resaved == saved);
    std::vector<int16_t> frames(2 * 384);
    lqfuzz::require(model.spu.pullFrames(frames.data(), 384) == 384);
    return 0;
}
