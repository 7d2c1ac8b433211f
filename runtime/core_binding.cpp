// The cheap half of syncCoreSubsystems: nothing to do while guest memory stays where it
// was bound, which is every call after the first.
#include "runtime/core_binding.h"

#include <atomic>

#include "runtime/ps2_runtime.h"

namespace {
std::atomic<CoreSubsystemBinder> gBinder{nullptr};
}  // namespace

void setCoreSubsystemBinder(CoreSubsystemBinder binder) { gBinder.store(binder, std::memory_order_release); }

bool PS2Runtime::syncCoreSubsystems() {
    uint8_t* rdram = memory_.getRDRAM();
    uint8_t* gsMemory = memory_.getGSMemory();
    if (!rdram || !gsMemory) return false;
    if (rdram == boundRdram_ && gsMemory == boundGsMemory_) return true;
    const CoreSubsystemBinder binder = gBinder.load(std::memory_order_acquire);
    return binder != nullptr && binder(*this);
}
