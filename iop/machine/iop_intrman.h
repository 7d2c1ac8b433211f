#pragma once
// The IOP kernel's interrupt library ("intrman"). No interrupt controller sits behind
// it: IRX modules register handlers per line and switch lines on and off here, and when
// the machine's own pending interrupts (SPU2 DMA completions) fall due, dispatchInterrupt
// calls the handler as nested IOP code. The global switch is IopMemory::iCtrl, which also
// decides how the run loop slices threads; lines below 32 are mirrored into iMask.
//
// A handler registered on a line that was never enabled is not called.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "iop/machine/iop_cpu_state.h"

namespace qorv::iop::detail {

class IopMemory;
class IopGuestExecutor;

struct IntrHandler {
    uint32_t function = 0;
    uint32_t argument = 0;
    uint32_t gp = 0;
};

struct PendingIntrmanState {
    std::map<int32_t, IntrHandler> handlers;
    std::map<int32_t, bool> enabled;
};

class IntrmanHle {
public:
    static constexpr uint32_t kHandlerBudget = 100000;
    // The most handlers and enabled lines a saved piece may carry.
    static constexpr size_t kMaxStateEntries = 4096;

    explicit IntrmanHle(IopMemory& memory) : memory_(memory) {}

    bool handle(uint16_t function, IopCpuState& cpu, IopGuestExecutor& executor);
    // True when an enabled line's handler was called (its result is ignored).
    bool dispatchInterrupt(int32_t line, IopGuestExecutor& executor);
    void reset();

    const std::map<int32_t, IntrHandler>& handlers() const { return handlers_; }
    const std::map<int32_t, bool>& enabled() const { return enabled_; }

    // Both maps are written with at most kMaxStateEntries entries each, the bound the
    // reader enforces (registrations beyond it are refused while they are made).
    void writeState(std::vector<uint8_t>& out) const;
    std::unique_ptr<PendingIntrmanState> parseState(const uint8_t* data, size_t size, size_t& position) const;
    void commitState(std::unique_ptr<PendingIntrmanState> state);
    bool readState(const uint8_t* data, size_t size, size_t& position);

private:
    IopMemory& memory_;
    std::map<int32_t, IntrHandler> handlers_;
    std::map<int32_t, bool> enabled_;
};

}  // namespace qorv::iop::detail
