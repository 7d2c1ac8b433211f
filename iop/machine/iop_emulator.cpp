// The skeleton machine: IOP RAM and IOP time only (see the header).
#include "iop/machine/iop_emulator.h"

#include <algorithm>
#include <cstring>

#include "gs/byte_stream.h"

namespace qorv::iop::detail {

namespace {
constexpr uint32_t kExecutorVersion = 1;
constexpr uint32_t kMemoryVersion = 1;
constexpr uint32_t kFirstModuleId = 1;
constexpr uint32_t kArenaStart = 0x10000;
constexpr size_t kReservedBytes = 24;
}  // namespace

struct IopEmulator::Impl {
    std::vector<uint8_t> ram = std::vector<uint8_t>(kRamSize, 0);
    uint64_t steps = 0;
    uint64_t spu2SyncCycle = 0;
    uint32_t nextModuleId = kFirstModuleId;
    uint32_t arenaCursor = kArenaStart;
};

struct PendingIopState {
    IopTime time;
    uint64_t steps = 0;
    uint64_t spu2SyncCycle = 0;
    uint32_t nextModuleId = kFirstModuleId;
    uint32_t arenaCursor = kArenaStart;
    std::vector<uint8_t> ram;
};

std::unique_ptr<IopEmulator> IopEmulator::create(IopHost& host) { return std::make_unique<IopEmulator>(host); }

IopEmulator::IopEmulator(IopHost& host) : host_(host), impl_(std::make_unique<Impl>()) { reset(); }
IopEmulator::~IopEmulator() = default;

void IopEmulator::reset() {
    std::fill(impl_->ram.begin(), impl_->ram.end(), uint8_t{0});
    impl_->steps = 0;
    impl_->spu2SyncCycle = 0;
    impl_->nextModuleId = kFirstModuleId;
    impl_->arenaCursor = kArenaStart;
    time_ = IopTime{};
}

void IopEmulator::advance(uint64_t iopCycles) {
    const uint64_t target = time_.cycles + iopCycles;
    if (!(time_.idle && target < time_.idleUntil)) {
        // No IOP thread can ever be ready here: jump to the target and wait for a wake-up.
        time_.idle = true;
        time_.idleUntil = ~uint64_t{0};
    }
    time_.cycles = target;
    syncSpu2();
}

void IopEmulator::syncSpu2() {
    if (time_.cycles > impl_->spu2SyncCycle && time_.cycles - impl_->spu2SyncCycle >= kSpu2SyncCycles)
        impl_->spu2SyncCycle = time_.cycles;
}

IopRpcReply IopEmulator::serveRpc(const IopRpcRequest&) {
    time_.idle = false;
    syncSpu2();
    return IopRpcReply{};
}

bool IopEmulator::hasRpcServer(uint32_t) const { return false; }

IopModuleLoadResult IopEmulator::loadIrxFromPath(std::string_view, const uint8_t*, int32_t) {
    return IopModuleLoadResult{};
}

IopModuleLoadResult IopEmulator::loadIrxFromBuffer(uint32_t, const uint8_t*, int32_t) {
    return IopModuleLoadResult{};
}

bool IopEmulator::ramRange(uint32_t address, uint64_t length, uint32_t& physical) {
    const uint32_t segment = address & 0xE0000000u;
    if (segment != 0 && segment != 0x80000000u && segment != 0xA0000000u) return false;
    physical = address & 0x1FFFFFFFu;
    return physical < kRamSize && length <= kRamSize - physical;
}

bool IopEmulator::readIopMemory(uint32_t address, void* dst, uint64_t length) const {
    uint32_t p;
    if (!ramRange(address, length, p) || (length && !dst)) return false;
    if (length) std::memcpy(dst, impl_->ram.data() + p, length);
    return true;
}

bool IopEmulator::writeIopMemory(uint32_t address, const void* src, uint64_t length) {
    uint32_t p;
    if (!ramRange(address, length, p) || (length && !src)) return false;
    time_.idle = false;
    if (length) std::memcpy(impl_->ram.data() + p, src, length);
    return true;
}

bool IopEmulator::zeroIopMemory(uint32_t address, uint64_t length) {
    uint32_t p;
    if (!ramRange(address, length, p)) return false;
    time_.idle = false;
    if (length) std::memset(impl_->ram.data() + p, 0, length);
    return true;
}

uint32_t IopEmulator::allocateIopHeap(uint32_t, uint32_t) { return 0; }
bool IopEmulator::freeIopHeap(uint32_t) { return false; }

uint64_t IopEmulator::steps() const { return impl_->steps; }
uint32_t IopEmulator::moduleCount() const { return 0; }
uint32_t IopEmulator::threadCount() const { return 0; }
uint32_t IopEmulator::rpcServerCount() const { return 0; }

uint64_t IopEmulator::spu2QueuedFrames() { return 0; }

uint64_t IopEmulator::spu2PullFrames(int16_t* out, uint64_t frames) {
    if (out) std::fill(out, out + frames * 2, int16_t{0});
    return 0;
}

uint64_t IopEmulator::spu2DropFrames(uint64_t, uint64_t) { return 0; }

// Executor fields as the full machine writes them (no modules, no pending events), then
// the memory piece, which in the skeleton is IOP RAM alone.
void IopEmulator::writeIopState(std::vector<uint8_t>& out) const {
    ByteWriter w(out);
    w.u32(kExecutorVersion);
    w.u32(0);  // modules
    w.u32(0);  // DMA completions
    w.u32(0);  // CD callbacks
    w.u32(impl_->nextModuleId);
    w.u32(impl_->arenaCursor);
    w.u64(time_.cycles);
    w.u64(impl_->steps);
    w.u64(time_.eeCycleRemainder);
    w.u64(time_.cyclesAhead);
    w.u64(impl_->spu2SyncCycle);
    const uint8_t reserved[kReservedBytes] = {};
    w.bytes(reserved, sizeof reserved);
    w.u32(kMemoryVersion);
    w.bytes(impl_->ram.data(), impl_->ram.size());
}

void PendingIopStateDeleter::operator()(PendingIopState* state) const { delete state; }

PendingIopStatePtr IopEmulator::parseIopState(const uint8_t* data, size_t size, size_t& position) const {
    if (!data || position > size) return nullptr;
    ByteReader r(data, size, position);
    PendingIopStatePtr s(new PendingIopState);
    uint32_t version, modules, dma, cd, memVersion;
    if (!r.u32(version) || version != kExecutorVersion) return nullptr;
    // The skeleton never has modules or pending events; a piece with any is not its own.
    if (!r.u32(modules) || modules != 0 || !r.u32(dma) || dma != 0 || !r.u32(cd) || cd != 0) return nullptr;
    if (!r.u32(s->nextModuleId) || !r.u32(s->arenaCursor) || !r.u64(s->time.cycles) || !r.u64(s->steps) ||
        !r.u64(s->time.eeCycleRemainder) || !r.u64(s->time.cyclesAhead) || !r.u64(s->spu2SyncCycle) ||
        !r.skip(kReservedBytes))
        return nullptr;
    if (s->time.eeCycleRemainder > 7) return nullptr;
    if (!r.u32(memVersion) || memVersion != kMemoryVersion || !r.has(kRamSize)) return nullptr;
    s->ram.resize(kRamSize);
    r.bytes(s->ram.data(), kRamSize);
    position = r.position();
    return s;
}

void IopEmulator::commitIopState(PendingIopStatePtr s) {
    if (!s) return;
    impl_->ram = std::move(s->ram);
    impl_->steps = s->steps;
    impl_->spu2SyncCycle = s->spu2SyncCycle;
    impl_->nextModuleId = s->nextModuleId;
    impl_->arenaCursor = s->arenaCursor;
    time_ = s->time;  // idle and idleUntil start cleared
}

}  // namespace qorv::iop::detail
