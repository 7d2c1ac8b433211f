#pragma once
// What the IOP differential fuzz targets share: a random program laid into a memory,
// and the first place where two memories differ after the two runs.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "iop/machine/iop_memory.h"
#include "tests/iop/iop_program_gen.h"

namespace iopgen {

using qorv::iop::detail::IopMemory;

// A fresh memory holding `code` from 0 (marked as code) and `data` at kData.
inline void loadProgram(IopMemory& mem, const std::vector<uint32_t>& code, const std::vector<uint8_t>& data) {
    mem.reset();
    mem.writeBlock(0, code.data(), code.size() * 4);
    mem.writeBlock(kData, data.data(), data.size());
    mem.markCode(0, kCodeEnd);
}

// RAM and the written map; with `codeState`, also the code bits, the code generation and
// the stale ranges (which a JIT's own compiles change, so its comparison leaves them out).
// Empty when the two agree.
inline std::string memoryDifference(IopMemory& a, IopMemory& b, bool codeState) {
    if (std::memcmp(a.ram(), b.ram(), IopMemory::kRamSize) != 0) return "RAM";
    if (std::memcmp(a.writtenMap(), b.writtenMap(), IopMemory::kRamSize) != 0) return "the written map";
    if (!codeState) return {};
    if (std::memcmp(a.codeWordBits(), b.codeWordBits(), IopMemory::kCodeWords / 8) != 0) return "the code bits";
    if (a.codeGeneration() != b.codeGeneration()) return "the code generation";
    if (a.staleRangeCount() != b.staleRangeCount()) return "the stale ranges";
    return {};
}

// A program's start state: at 0x1000, registers as `initRegisters` sets them.
inline IopCpuState startState(ProgramGenerator& g, bool intoRunningCode) {
    IopCpuState cpu;
    cpu.pc = 0x1000;
    initRegisters(cpu, g, intoRunningCode);
    return cpu;
}

// The limits of the runs: 1 to 256 from the input's bytes after its 4-byte seed, then
// random ones (1 to 300) once those are used up.
class RunLimits {
public:
    RunLimits(const uint8_t* data, size_t size, ProgramGenerator& g) : data_(data), size_(size), g_(g) {}
    uint32_t next() { return at_ < size_ ? 1 + data_[at_++] : 1 + g_.pick(300); }

private:
    const uint8_t* data_;
    size_t size_, at_ = 4;
    ProgramGenerator& g_;
};

}  // namespace iopgen
