/*
 * Answers the guest's interrupt-library calls by function number and later runs the handlers those
 * calls registered. handle works directly on the guest registers, with arguments in gpr 4 to 7 and
 * the result in gpr 2. Handlers and on/off switches sit in two separate maps, so registering and
 * enabling may come in either order, and dispatchInterrupt needs both. The global switch and the
 * mask belong to IopMemory and are saved with its piece, not here. Saved state is parsed into a
 * separate object first and moved in by commitState.
 */
#include "iop/machine/iop_intrman.h"

#include "platform/byte_stream.h"
#include "iop/machine/iop_emulator.h"
#include "iop/machine/iop_memory.h"
#include "iop/machine/state_piece.h"

namespace qorv::iop::detail {

namespace {
// parseState refuses any other value, so a change to the layout in writeState needs a new number
// here.
constexpr uint32_t kStateVersion = 1;
// The kernel's "illegal interrupt code": a new line once a map holds as many lines as a
// save state can carry.
constexpr uint32_t kIllegalIntrCode = static_cast<uint32_t>(-101);
}  // namespace

// Returns false for a function number it does not implement, and then leaves v0 untouched.
bool IntrmanHle::handle(uint16_t function, IopCpuState& cpu, IopGuestExecutor& executor) {
    const uint32_t a0 = cpu.gpr[4], a1 = cpu.gpr[5], a2 = cpu.gpr[6], a3 = cpu.gpr[7];
    const auto line = static_cast<int32_t>(a0);
    uint32_t& v0 = cpu.gpr[2];
    switch (function) {
        case 3: case 15: case 16: case 23: case 24: case 25: case 28: case 30: v0 = 0; return true;
        case 4:
            // At the cap a line already in the map can still be given a new handler, since that
            // does not grow the map.
            if (handlers_.size() >= kMaxStateEntries && !handlers_.count(line)) {
                v0 = kIllegalIntrCode;
                return true;
            }
            // The caller's gp is kept so that the handler later runs with the global pointer of
            // the code that registered it.
            handlers_[line] = IntrHandler{a2, a3, cpu.gpr[28]};
            v0 = 0;
            return true;
        case 5:
            handlers_.erase(line);
            v0 = 0;
            return true;
        case 6:
        case 7:
            if (enabled_.size() >= kMaxStateEntries && !enabled_.count(line)) {
                v0 = kIllegalIntrCode;
                return true;
            }
            if (function == 6) {
                enabled_[line] = true;
                if (a0 < 32) memory_.iMask |= 1u << a0;
            } else {
                if (a1) memory_.write32(a1, a0);
                if (a0 < 32) memory_.iMask &= ~(1u << a0);
                // The entry stays in the map as false, so a disabled line still counts towards the
                // cap.
                enabled_[line] = false;
            }
            v0 = 0;
            return true;
        case 8: memory_.iCtrl = 0; v0 = 0; return true;
        case 9: memory_.iCtrl = 1; v0 = 0; return true;
        case 14:
            v0 = a0 ? executor.callWithBudget(a0, a1, a2, a3, 0, cpu.gpr[28], kHandlerBudget) : 0;
            return true;
        case 17:
            // The old switch value has to reach the guest's pointer before it is cleared; function
            // 18 can then take that value back to restore it.
            if (a0) memory_.write32(a0, memory_.iCtrl);
            memory_.iCtrl = 0;
            v0 = 0;
            return true;
        case 18:
            memory_.iCtrl = a0 ? 1 : 0;
            v0 = 0;
            return true;
        default: return false;
    }
}

// iCtrl is not consulted here, so a caller that honours the global switch tests it before the
// call.
bool IntrmanHle::dispatchInterrupt(int32_t line, IopGuestExecutor& executor) {
    const auto on = enabled_.find(line);
    if (on == enabled_.end() || !on->second) return false;
    const auto h = handlers_.find(line);
    if (h == handlers_.end() || h->second.function == 0) return false;
    // Copied: the handler may release or replace itself while it runs.
    const IntrHandler handler = h->second;
    executor.callWithBudget(handler.function, handler.argument, 0, 0, 0, handler.gp, kHandlerBudget);
    return true;
}

void IntrmanHle::reset() {
    handlers_.clear();
    enabled_.clear();
}

void IntrmanHle::writeState(std::vector<uint8_t>& out) const {
    ByteWriter w(out);
    w.u32(kStateVersion);
    w.u32(static_cast<uint32_t>(handlers_.size()));
    for (const auto& [line, h] : handlers_) {
        w.u32(static_cast<uint32_t>(line));
        w.u32(h.function);
        w.u32(h.argument);
        w.u32(h.gp);
    }
    w.u32(static_cast<uint32_t>(enabled_.size()));
    for (const auto& [line, on] : enabled_) {
        w.u32(static_cast<uint32_t>(line));
        w.u8(on ? 1 : 0);
    }
}

// The live maps are not touched, and position moves only on success, so a failed parse leaves the
// caller where it was.
std::unique_ptr<PendingIntrmanState> IntrmanHle::parseState(const uint8_t* data, size_t size,
                                                            size_t& position) const {
    if (!data || position > size) return nullptr;
    ByteReader r(data, size, position);
    auto s = std::make_unique<PendingIntrmanState>();
    uint32_t version, count;
    if (!r.u32(version) || version != kStateVersion || !r.u32(count) || count > kMaxStateEntries) return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t line;
        IntrHandler h;
        if (!r.u32(line) || !r.u32(h.function) || !r.u32(h.argument) || !r.u32(h.gp)) return nullptr;
        s->handlers[static_cast<int32_t>(line)] = h;  // a repeated line takes its last value
    }
    if (!r.u32(count) || count > kMaxStateEntries) return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t line;
        uint8_t on;
        if (!r.u32(line) || !r.u8(on)) return nullptr;
        s->enabled[static_cast<int32_t>(line)] = on != 0;
    }
    position = r.position();
    return s;
}

void IntrmanHle::commitState(std::unique_ptr<PendingIntrmanState> s) {
    if (!s) return;
    handlers_ = std::move(s->handlers);
    enabled_ = std::move(s->enabled);
}

bool IntrmanHle::readState(const uint8_t* data, size_t size, size_t& position) {
    return readStatePiece(*this, data, size, position);
}

}  // namespace qorv::iop::detail
