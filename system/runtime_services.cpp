// PS2Runtime's forwards to the IOP core and the VU1 kicks bound into PS2Memory.
#include <atomic>
#include <chrono>

#include "app/app_env.h"
#include "gs/gs_core.h"
#include "iop/iop_core.h"
#include "iop/ps2_iop_host_adapter.h"
#include "kernel/ee_scheduler.h"
#include "runtime/ps2_runtime.h"
#include "runtime/runtime_env.h"
#include "runtime/runtime_profile.h"
#include "runtime/vu0_macro.h"
#include "vu/vector_unit.h"

namespace {

bool iopProfilingOn() {
    static const bool on = envOn(app_env::kProfile) || envOn(runtime_env::kProfileIop);
    return on;
}

bool vu1ProfilingOn() {
    static const bool on = envOn(app_env::kProfile);
    return on;
}

uint64_t elapsedMicros(std::chrono::steady_clock::time_point since) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - since).count());
}

}  // namespace

std::atomic<uint64_t>& iopTimeCounterMicros() {
    static std::atomic<uint64_t> counter{0};
    return counter;
}

std::atomic<uint64_t>& vu1TimeCounterMicros() {
    static std::atomic<uint64_t> counter{0};
    return counter;
}

void PS2Runtime::advanceIop(uint32_t eeCycles) {
    if (!iopCore_) return;
    if (!iopProfilingOn()) {
        iopCore_->advanceEeCycles(eeCycles);
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    iopCore_->advanceEeCycles(eeCycles);
    iopTimeCounterMicros().fetch_add(elapsedMicros(start), std::memory_order_relaxed);
}

uint32_t PS2Runtime::allocIopMemory(uint32_t size, uint32_t alignment) {
    return iopCore_ ? iopCore_->allocateIopHeap(size, alignment) : 0;
}

bool PS2Runtime::freeIopMemory(uint32_t iopAddress) { return iopCore_ && iopCore_->freeIopHeap(iopAddress); }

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

qorv::iop::IopRpcReply PS2Runtime::callIopServiceBySid(uint8_t* rdram, R5900Context* ctx,
                                                      qorv::iop::IopRpcRequest& request) {
    if (!iopCore_ || !iopHostAdapter_) return qorv::iop::IopRpcReply{};
    IopHostBinding binding(*iopHostAdapter_, ctx, rdram);
    request.bindingToken = binding.token();
    return iopCore_->handleRpc(request);
}

int32_t PS2Runtime::offerIopServiceRpc(const qorv::iop::SifRpcCallLayout& layout) {
    return iopCore_ ? iopCore_->offerToServices(layout) : 0;
}

qorv::iop::IopModuleLoadResult PS2Runtime::loadIopModule(std::string_view path, const uint8_t* args,
                                                         int32_t argLength) {
    if (!iopCore_ || !iopHostAdapter_) return qorv::iop::IopModuleLoadResult{false, -1, -1};
    IopHostBinding binding(*iopHostAdapter_, nullptr, memory_.getRDRAM());
    return iopCore_->loadModule(path, args, argLength);
}

qorv::iop::IopModuleLoadResult PS2Runtime::loadIopModuleBuffer(uint32_t eeAddress, const uint8_t* args,
                                                               int32_t argLength) {
    if (!iopCore_ || !iopHostAdapter_) return qorv::iop::IopModuleLoadResult{false, -1, -1};
    IopHostBinding binding(*iopHostAdapter_, nullptr, memory_.getRDRAM());
    return iopCore_->loadModuleBuffer(eeAddress, args, argLength);
}

void PS2Runtime::tickIop(uint8_t* rdram, const qorv::iop::SifTransferNotice& notice) {
    if (!iopCore_ || !iopHostAdapter_) return;
    IopHostBinding binding(*iopHostAdapter_, nullptr, rdram);
    iopCore_->tick(notice);
}

qorv::iop::IopCoreStatus PS2Runtime::iopStatus() {
    return iopCore_ ? iopCore_->status() : qorv::iop::IopCoreStatus{};
}

void PS2Runtime::resetIop() {
    if (iopCore_) iopCore_->reset();
}

// VIF1's MSCAL and MSCNT. The FBRST and VPU-STAT images live in the guest context
// that is running, so the D/T enables come from there and the stop bits go back there.
static R5900Context& kickContext(PS2Runtime& rt) {
    EeScheduler* s = rt.eeScheduler();
    if (s && s->currentGuestContext()) return *s->currentGuestContext();
    return rt.bootContext();
}

static void runVu1Kick(PS2Runtime& rt, bool start, uint32_t startAddress, uint32_t itop, uint32_t top) {
    R5900Context& ctx = kickContext(rt);
    VectorUnit& vu1 = rt.vu1();
    vu1.regs().dBitEnable = (ctx.fbrst >> 10) & 1;
    vu1.regs().tBitEnable = (ctx.fbrst >> 11) & 1;
    PS2Memory& mem = rt.memory();
    const bool profile = vu1ProfilingOn();
    const auto t0 = profile ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    if (start)
        vu1.startProgram(mem.getVU1Code(), 0x4000, mem.getVU1Data(), 0x4000, &rt.gsCore(), &mem, startAddress, top,
                         itop, 0x10000);
    else
        vu1.continueProgram(mem.getVU1Code(), 0x4000, mem.getVU1Data(), 0x4000, &rt.gsCore(), &mem, top, itop,
                            0x10000);
    if (profile) vu1TimeCounterMicros().fetch_add(elapsedMicros(t0), std::memory_order_relaxed);
    ctx.vpuStat = (ctx.vpuStat & ~((1u << 9) | (1u << 10))) | (static_cast<uint32_t>(vu1.regs().stoppedByD & 1) << 9) |
                  (static_cast<uint32_t>(vu1.regs().stoppedByT & 1) << 10);
}

void PS2Runtime::vu1StartFromVif(uint32_t startAddress, uint32_t itop, uint32_t top) {
    runVu1Kick(*this, true, startAddress, itop, top);
}

void PS2Runtime::vu1ContinueFromVif(uint32_t itop, uint32_t top) { runVu1Kick(*this, false, 0, itop, top); }

// VIF0's MSCAL and MSCNT. VU0's registers are the COP2 registers of the running guest
// context, so the run starts from them and leaves its results there, as VCALLMS does.
static void runVu0Kick(PS2Runtime& rt, bool start, uint32_t startAddress, uint32_t itop, uint32_t top) {
    PS2Memory& mem = rt.memory();
    if (!mem.getVU0Code() || !mem.getVU0Data()) return;
    R5900Context& ctx = kickContext(rt);
    VectorUnit& vu0 = rt.vu0();
    syncVu0FromContext(ctx, vu0);
    if (start)
        vu0.startProgram(mem.getVU0Code(), PS2Memory::kVu0MemSize, mem.getVU0Data(), PS2Memory::kVu0MemSize,
                         &rt.gsCore(), &mem, startAddress, top, itop, 0x10000);
    else
        vu0.continueProgram(mem.getVU0Code(), PS2Memory::kVu0MemSize, mem.getVU0Data(), PS2Memory::kVu0MemSize,
                            &rt.gsCore(), &mem, top, itop, 0x10000);
    copyVu0ToContext(vu0, ctx);
}

void PS2Runtime::vu0StartFromVif(uint32_t startAddress, uint32_t itop, uint32_t top) {
    runVu0Kick(*this, true, startAddress, itop, top);
}

void PS2Runtime::vu0ContinueFromVif(uint32_t itop, uint32_t top) { runVu0Kick(*this, false, 0, itop, top); }
