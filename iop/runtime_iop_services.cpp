// PS2Runtime's forwards to the IOP core.
#include <atomic>
#include <chrono>

#include "app/app_env.h"
#include "iop/iop_core.h"
#include "iop/ps2_iop_host_adapter.h"
#include "runtime/ps2_runtime.h"
#include "runtime/runtime_env.h"
#include "runtime/runtime_profile.h"

namespace {

bool iopProfilingOn() {
    // The switches are read at the first call and kept, so later changes to the environment have
    // no effect and each IOP advance is spared the look-up.
    static const bool on = envOn(app_env::kProfile) || envOn(runtime_env::kProfileIop);
    return on;
}

}  // namespace

std::atomic<uint64_t>& iopTimeCounterMicros() {
    // Created at first use, so it can be reached during static initialisation. It grows only while
    // profiling is on.
    static std::atomic<uint64_t> counter{0};
    return counter;
}

void PS2Runtime::advanceIop(uint32_t eeCycles) {
    if (!iopCore_) return;
    // The clock is read only when profiling, which keeps the normal path to one extra test.
    if (!iopProfilingOn()) {
        iopCore_->advanceEeCycles(eeCycles);
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    iopCore_->advanceEeCycles(eeCycles);
    // Relaxed order is enough, as the counter is a plain sum that guards no other data.
    iopTimeCounterMicros().fetch_add(profileMicrosSince(start), std::memory_order_relaxed);
}

// Answers 0 when there is no core, so callers must treat 0 as a failed allocation.
uint32_t PS2Runtime::allocIopMemory(uint32_t size, uint32_t alignment) {
    return iopCore_ ? iopCore_->allocateIopHeap(size, alignment) : 0;
}

bool PS2Runtime::freeIopMemory(uint32_t iopAddress) { return iopCore_ && iopCore_->freeIopHeap(iopAddress); }

// Without a core no range is valid, and this is also what makes the adapter's checkIopAddress
// fail.
bool PS2Runtime::isIopRangeValid(uint32_t iopAddress, uint64_t length) {
    return iopCore_ && iopCore_->iopRangeAvailable(iopAddress, length);
}

bool PS2Runtime::readIopMemory(uint32_t iopAddress, void* dst, uint64_t length) {
    return iopCore_ && iopCore_->readIopMemory(iopAddress, dst, length);
}

bool PS2Runtime::writeIopMemory(uint32_t iopAddress, const void* src, uint64_t length) {
    return iopCore_ && iopCore_->writeIopMemory(iopAddress, src, length);
}

bool PS2Runtime::zeroIopMemory(uint32_t iopAddress, uint64_t length) {
    return iopCore_ && iopCore_->zeroIopMemory(iopAddress, length);
}

// The binding stays in force until handleRpc has returned, so anything the call runs in the guest
// sees this context and RDRAM. The token is written into the caller's request before the core gets
// it, and matches the adapter's boundToken during the call.
qorv::iop::IopRpcReply PS2Runtime::callIopServiceBySid(uint8_t* rdram, R5900Context* ctx,
                                                      qorv::iop::IopRpcRequest& request) {
    if (!iopCore_ || !iopHostAdapter_) return qorv::iop::IopRpcReply{};
    IopHostBinding binding(*iopHostAdapter_, ctx, rdram);
    request.bindingToken = binding.token();
    return iopCore_->handleRpc(request);
}

// Takes no binding, unlike callIopServiceBySid; 0 is the answer without a core.
int32_t PS2Runtime::offerIopServiceRpc(const qorv::iop::SifRpcCallLayout& layout) {
    return iopCore_ ? iopCore_->offerToServices(layout) : 0;
}

qorv::iop::IopModuleLoadResult PS2Runtime::loadIopModule(std::string_view path, const uint8_t* args,
                                                         int32_t argLength) {
    if (!iopCore_ || !iopHostAdapter_) return qorv::iop::IopModuleLoadResult{false, -1, -1};
    // A module load has no guest context to name, so the binding carries null and the runtime's
    // own RDRAM.
    IopHostBinding binding(*iopHostAdapter_, nullptr, memory_.getRDRAM());
    return iopCore_->loadModule(path, args, argLength);
}

// The module image is named by its EE address, while the arguments come from host memory.
qorv::iop::IopModuleLoadResult PS2Runtime::loadIopModuleBuffer(uint32_t eeAddress, const uint8_t* args,
                                                               int32_t argLength) {
    if (!iopCore_ || !iopHostAdapter_) return qorv::iop::IopModuleLoadResult{false, -1, -1};
    IopHostBinding binding(*iopHostAdapter_, nullptr, memory_.getRDRAM());
    return iopCore_->loadModuleBuffer(eeAddress, args, argLength);
}

void PS2Runtime::tickIop(uint8_t* rdram, const qorv::iop::SifTransferNotice& notice) {
    if (!iopCore_ || !iopHostAdapter_) return;
    // Uses the caller's RDRAM; a null one falls back to the runtime's through currentRdram.
    IopHostBinding binding(*iopHostAdapter_, nullptr, rdram);
    iopCore_->tick(notice);
}

qorv::iop::IopCoreStatus PS2Runtime::iopStatus() {
    return iopCore_ ? iopCore_->status() : qorv::iop::IopCoreStatus{};
}

void PS2Runtime::resetIop() {
    if (iopCore_) iopCore_->reset();
}
