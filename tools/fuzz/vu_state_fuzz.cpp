// libFuzzer target for the VU00/VU10 payload reader: any bytes must be either refused
// with the unit exactly as it was, or accepted into a state whose own payload reads
// back to itself and that runs a short program (the input's bytes after the payload,
// as micro memory) without leaving its arrays.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vu/vector_unit.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int unit = size > 4 && data[4] == 0 ? 0 : 1;
    VectorUnit vu(unit);
    std::vector<uint8_t> before;
    vu.saveState(before);
    size_t used = 0;
    if (!vu.loadState(data, size, used)) {
        std::vector<uint8_t> after;
        vu.saveState(after);
        require(after == before);
        return 0;
    }
    require(used <= size);
    std::vector<uint8_t> first;
    vu.saveState(first);
    VectorUnit again(unit);
    size_t againUsed = 0;
    require(again.loadState(first.data(), first.size(), againUsed) && againUsed == first.size());
    std::vector<uint8_t> second;
    again.saveState(second);
    require(second == first);

    // Run what was loaded: the rest of the input is micro memory, data memory is zero.
    const uint32_t microSize = unit == 0 ? 0x1000 : 0x4000;
    std::vector<uint8_t> micro(microSize), dataMem(microSize);
    std::memcpy(micro.data(), data + used, std::min<size_t>(size - used, microSize));
    vu.continueProgram(micro.data(), microSize, dataMem.data(), microSize, nullptr, nullptr, 0, 0, 256);
    return 0;
}
