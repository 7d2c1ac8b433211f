// libFuzzer target for the VU00/VU10 payload reader: any bytes must be either refused
// with the unit exactly as it was, or accepted into a state whose own payload reads
// back to itself and that runs a short program (the input's bytes after the payload,
// as micro memory) without leaving its arrays, on each of the unit's three roads: the
// reference stepper (micro memory the machine does not own), the block interpreter (the
// machine's micro memory, the compiled road kept off) and compiled blocks (the machine's
// micro memory and a budget the compiled road takes).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/vu_machine_port.h"
#include "vu/jit/vu_jit.h"
#include "vu/vector_unit.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

// The machine side of a run: the unit's micro memory and a sink for XGKICK packets.
class Machine final : public VuMachinePort {
public:
    explicit Machine(std::vector<uint8_t>& micro) : micro_(micro) {}
    uint8_t* vuMicroMemory(int) override { return micro_.data(); }
    uint64_t vuMicroVersion(int) const override { return 1; }
    void submitGifPacket(uint32_t, const uint8_t*, uint32_t, bool, bool) override {}

private:
    std::vector<uint8_t>& micro_;
};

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
    std::vector<uint8_t> micro(microSize);
    std::memcpy(micro.data(), data + used, std::min<size_t>(size - used, microSize));
    {
        std::vector<uint8_t> plain = micro, dataMem(microSize);
        vu.continueProgram(plain.data(), microSize, dataMem.data(), microSize, nullptr, nullptr, 0, 0, 256);
    }
    {
        std::vector<uint8_t> owned = micro, dataMem(microSize);
        Machine machine(owned);
        again.jitState().hostHasAvx = nullptr;  // no code buffer: the interpreted road
        again.continueProgram(owned.data(), microSize, dataMem.data(), microSize, nullptr, &machine, 0, 0, 256);
    }
    {
        VectorUnit compiled(unit);
        size_t compiledUsed = 0;
        require(compiled.loadState(first.data(), first.size(), compiledUsed));
        std::vector<uint8_t> owned = micro, dataMem(microSize);
        Machine machine(owned);
        compiled.continueProgram(owned.data(), microSize, dataMem.data(), microSize, nullptr, &machine, 0, 0, 8192);
    }
    return 0;
}
