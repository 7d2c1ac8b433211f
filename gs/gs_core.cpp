// GSCore: construction, memory attachment, reset, backend swap and the locked entry
// points that guest-library replacements use.

#include "gs/gs_core.h"

#include <algorithm>
#include <cstring>

// Manages the lifetime of the register state and of the rasteriser behind it, and offers locked
// single operations on them. Construction and attachMemory both end in a reset, while setBackend
// replaces the rasteriser and keeps the registers. resetLocked and transferStatusLocked count on
// the caller to hold stateMutex_; writeRegisterLocked takes it itself.
std::atomic<uint64_t> gsStateGeneration{0};
std::atomic<uint64_t> gifProfileMicros{0};
std::atomic<uint64_t> gifProfileCalls{0};

GSCore::GSCore() {
    gsInitTablesOnce();
    for (GSVertex& v : regs_.vertexQueue) v = GSVertex{};
    history_.paused = true;
    backend_ = createCpuBackend();
    reset();
}

GSCore::~GSCore() = default;

void GSCore::attachMemory(uint8_t* vram, uint32_t size, GSPrivRegs* privRegs) {
    vram_ = vram;
    vramSize_ = size;
    privRegs_ = privRegs;
    if (!backend_) backend_ = createCpuBackend();
    if (backend_) backend_->attachMemory(vram, size);
    // Comes after the attachment, so the backend's own reset runs with the new memory in place.
    reset();
}

void GSCore::reset() {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    resetLocked();
}

void GSCore::resetLocked() {
    // Makes each thread's cached draw record stale, so the next kick rebuilds it from the reset
    // registers.
    gsStateGeneration.fetch_add(1, std::memory_order_relaxed);
    gsResetRegisters(regs_);
    if (backend_) {
        backend_->flush();
        backend_->sync(GS_SYNC_RESET);
        backend_->reset();
    }
    {
        std::lock_guard<std::mutex> lock(readbackMutex_);
        readback_ = Readback{};
    }
    // Empties the ring but leaves the pause flag alone, so a running capture goes on after a
    // reset.
    clearHistoryLocked();
}

void GSCore::setBackendLeavingHook(BackendLeavingHook hook) {
    std::lock_guard<std::recursive_mutex> state(stateMutex_);
    backendLeaving_ = std::move(hook);
}

void GSCore::setBackend(std::unique_ptr<GSRasterBackend> incoming) {
    if (!incoming) incoming = createCpuBackend();
    std::lock_guard<std::recursive_mutex> state(stateMutex_);
    std::lock_guard<std::mutex> backendLock(backendMutex_);
    if (backend_) {
        backend_->flush();
        backend_->sync(GS_SYNC_RESET);
        if (vram_ && vramSize_ != 0) {
            // Whatever the old backend held only on its own side reaches the shared
            // memory before the new one takes over.
            std::vector<uint8_t> copy;
            backend_->copyMemory(copy);
            const size_t n = std::min<size_t>(vramSize_, copy.size());
            if (n != 0 && copy.data() != vram_) std::memmove(vram_, copy.data(), n);
        }
    }
    std::unique_ptr<GSRasterBackend> old = std::move(backend_);
    backend_ = std::move(incoming);
    // backend_ already points to the new backend here, and the old one lives until the reset on
    // the next line; the hook has to run between the two.
    if (old && backendLeaving_) backendLeaving_(old.get());
    old.reset();
    // Must follow the copy back into vram_, so that the new backend attaches to memory that
    // already holds the old one's contents.
    if (backend_) backend_->attachMemory(vram_, vramSize_);
}

void GSCore::writeRegisterLocked(uint8_t address, uint64_t value) {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    writeRegister(address, value);
}

bool GSCore::fastClear(bool useContext2, uint32_t rgba) {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    if (!backend_) return false;
    return backend_->clearRect(regs_.contexts[useContext2 ? 1 : 0], rgba);
}

GSRegisterFile GSCore::registers() {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    return regs_;
}

GSTransferStatus GSCore::transferStatusLocked() {
    if (!backend_) return GSTransferStatus{};
    return backend_->transferStatus();
}
