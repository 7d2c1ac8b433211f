#pragma once
// PS2Memory: the guest's memory and bus. Owns RDRAM, the scratchpad, GS memory, the
// VU memories and an IOP RAM image; allocated once by initialize and never moved, so
// host pointers into them stay valid until release. The same object carries the EE
// register window with its side effects, the interrupt controller's status, the four
// EE timers, the DMA controller with its transfer queues and GIF PATH3, and the TLB.
//
// Everything here runs on the game thread, except where a comment says otherwise
// (CSR, the counters and the DMA completion queue are safe to touch from elsewhere).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/gs_priv_regs.h"
#include "runtime/memory_map.h"
#include "runtime/vif_registers.h"
#include "runtime/vu_machine_port.h"

class GifArbiter;
class VifDecoder;
class PS2Memory;

// True for 0x70000000-0x70003FFF and for the same range with bit 31 set (0xF0000000).
bool isScratchpadAddress(uint32_t vaddr);

// The scratchpad of the most recently initialised PS2Memory, null when none is
// allocated; the host-side guest-pointer rule reads it.
uint8_t* scratchpadHostPointer();

// Per-instance state that the timers and the GIF FIFO count share.
struct PS2MemoryExtraState {
    const PS2Memory* owner = nullptr;
    uint8_t gifFifoClearPending = 0;  // the next advanceTimers clears GIF_STAT.FQC
    uint8_t countingTimerMask = 0;    // bit i set while timer i counts (MODE.CUE)
};

struct EeTimer {
    uint32_t count = 0;  // 16-bit value
    uint32_t mode = 0;
    uint32_t comp = 0;   // 16-bit value
    uint32_t hold = 0;   // 16-bit value (timers 0 and 1 only)
    uint64_t phase = 0;  // rate x elapsed cycles, modulo one second of guest time
};

struct TlbEntry {
    uint32_t vaddr = 0;  // virtual page, low 12 bits zero
    uint32_t pfn = 0;    // page frame number, 20 bits
    uint32_t mask = 0;   // page mask, bits 13-24 only
    uint8_t valid = 0;
};

struct CodeRegion {
    uint32_t start = 0;
    uint32_t end = 0;  // exclusive
    uint32_t bitCount = 0;            // one bit per 4-byte word, a final partial word included
    std::vector<uint8_t> writtenBits;  // bit i is bit i % 8 of byte i / 8
};

// One queued DMA transfer: either captured bytes, or a guest range read when it runs.
struct DmaTransferRecord {
    uint8_t fromScratchpad = 0;
    uint32_t address = 0;
    uint32_t qwc = 0;
    std::vector<uint8_t> bytes;
};

// What the DMA side uses of the GIF arbiter. setGifArbiter fills it from the real
// arbiter; tests may install their own.
struct GifArbiterPort {
    std::function<void(uint32_t path, const uint8_t* data, uint32_t size, bool flag)> enqueue;
    std::function<void()> flush;
    std::function<bool()> queueEmpty;
    explicit operator bool() const { return static_cast<bool>(enqueue); }
};

// GS privileged slot of an address in 0x12000000-0x12001FFF (any byte of the 64-bit
// register), or -1. CSR has no slot here: its callers apply the CSR rule instead.
int gsPrivilegedSlot(const GSPrivRegs& regs, uint32_t address);

class PS2Memory : public VuMachinePort {
public:
    static constexpr uint32_t kRdramSize = memory_map::kRdramSize;
    static constexpr uint32_t kScratchpadSize = memory_map::kScratchpadSize;
    static constexpr uint32_t kGsMemorySize = 0x400000;
    static constexpr uint32_t kIopRamSize = memory_map::kIopRamSize;
    static constexpr uint32_t kVu0MemSize = 0x1000;
    static constexpr uint32_t kVu1MemSize = 0x4000;
    static constexpr uint32_t kVifUnpackStateSize = 280;
    static constexpr uint32_t kTlbEntries = 48;
    // EE cycles per second; a timer's phase counts in these, always below one second.
    static constexpr uint64_t kEeClockHz = 294912000;
    static constexpr uint32_t kDmaChannelCount = 10;
    static constexpr uint32_t kRegisterWindowBase = memory_map::kEeRegisterBase;
    static constexpr uint32_t kRegisterWindowWords = 0x4000;
    // A chain collection stops growing here, and one queued transfer moves no more: a
    // garbage chain or count must not be able to ask for gigabytes or stream for minutes.
    static constexpr uint32_t kMaxChainBytes = 0x2000000;

    PS2Memory();
    ~PS2Memory();
    PS2Memory(const PS2Memory&) = delete;
    PS2Memory& operator=(const PS2Memory&) = delete;

    // Allocates and zeroes every memory; a second call starts over. False (with a
    // message) when an allocation fails or the size is not a usable RDRAM size.
    bool initialize(uint32_t rdramSize = kRdramSize);
    void release();

    uint8_t* getRDRAM() { return rdram_; }
    uint8_t* getScratchpad() { return scratchpad_; }
    uint8_t* getGSMemory() { return gsMemory_; }
    uint8_t* getIopRam() { return iopRam_; }
    uint8_t* getVU0Code() { return vu0Code_; }
    uint8_t* getVU0Data() { return vu0Data_; }
    uint8_t* getVU1Code() { return vu1Code_; }
    uint8_t* getVU1Data() { return vu1Data_; }
    uint32_t rdramSize() const { return rdramSize_; }
    // What the vector units use of the machine (vu_machine_port.cpp).
    uint8_t* vuMicroMemory(int unit);
    uint64_t vuMicroVersion(int unit) const;
    GSPrivRegs& gsRegisters() { return gsRegs_; }
    const GSPrivRegs& gsRegisters() const { return gsRegs_; }

    // --- translation ------------------------------------------------------------------
    // Physical address, or scratchpad offset when `scratchpad` comes back true. False
    // only for a TLB miss.
    bool translate(uint32_t vaddr, uint32_t& out, bool* scratchpad = nullptr) const;
    // Throws std::runtime_error "TLB miss for address: 0x..." on a miss.
    uint32_t translateOrThrow(uint32_t vaddr, bool* scratchpad = nullptr) const;
    int probeTlb(uint32_t vaddr) const;
    bool readTlbEntry(uint32_t index, uint32_t& vaddr, uint32_t& pfn, uint32_t& mask, uint8_t& valid) const;
    bool writeTlbEntry(uint32_t index, uint32_t vaddr, uint32_t pfn, uint32_t mask, uint8_t valid);

    // --- bus accesses (guest virtual addresses) ---------------------------------------
    // False means an address error (misaligned for the width, or a TLB miss) and nothing
    // was read or written. Unbacked addresses succeed: reads give 0, writes are dropped.
    bool read8(uint32_t vaddr, uint8_t& value);
    bool read16(uint32_t vaddr, uint16_t& value);
    bool read32(uint32_t vaddr, uint32_t& value);
    bool read64(uint32_t vaddr, uint64_t& value);
    bool read128(uint32_t vaddr, uint8_t out[16]);
    bool write8(uint32_t vaddr, uint8_t value);
    bool write16(uint32_t vaddr, uint16_t value);
    bool write32(uint32_t vaddr, uint32_t value);
    bool write64(uint32_t vaddr, uint64_t value);
    bool write128(uint32_t vaddr, const uint8_t in[16]);

    uint8_t read8OrThrow(uint32_t vaddr);
    bool write8OrThrow(uint32_t vaddr, uint8_t value);
    bool write32OrThrow(uint32_t vaddr, uint32_t value);
    bool write128OrThrow(uint32_t vaddr, const uint8_t in[16]);

    // --- register store (raw: no side effects) -----------------------------------------
    uint32_t readRegisterRaw(uint32_t address) const;
    void writeRegisterRaw(uint32_t address, uint32_t value);
    bool hasRegister(uint32_t address) const;

    // --- EE registers with their side effects (physical addresses) ----------------------
    uint32_t readIoRegister(uint32_t address);
    void writeIoRegister(uint32_t address, uint32_t value);
    // Sets INTC_STAT bit `cause`; causes above 31 are ignored. Delivery is the scheduler's.
    void raiseInterrupt(uint32_t cause);

    // --- EE timers -------------------------------------------------------------------
    // Advances the counting timers by elapsed EE cycles; returns the mask of timers that
    // raised a compare or overflow flag. A raised flag stays until the guest clears it.
    uint32_t advanceTimers(uint64_t cycles);
    // EE cycles until the earliest flag a timer would raise (at least 1), all ones for none.
    uint64_t cyclesToNextTimerEvent() const;
    void resetTimers();
    const std::array<EeTimer, 4>& timers() const { return timers_; }

    // The timer-access notifier is per thread: only accesses made by the thread that
    // installed it (the game thread) call back, with false before a timer register
    // access and true after a timer write. All null clears it.
    using TimerAccessNotifier = void (*)(void* context, bool afterWrite);
    static void setTimerAccessNotifier(PS2Memory* memory, void* context, TimerAccessNotifier callback);

    // --- DMA controller ----------------------------------------------------------------
    void startDma(uint32_t chcrAddress, uint32_t value);
    bool runScratchpadDma(uint32_t base, uint32_t value);
    void recordTransfer(uint32_t base, uint32_t address, uint32_t qwc);
    void processPendingTransfers();
    void submitGifPacket(uint32_t path, const uint8_t* bytes, uint32_t count, bool flushNow, bool arbiterFlag);
    void flushDeferredGifPackets(bool flushArbiter);
    void queueDmaCompletion(uint32_t channel);
    // Channels completed since the last call, oldest first. Safe from any thread.
    std::vector<uint32_t> takeDmaCompletions();
    bool dmaCompletionPending() const { return dmaCompletionPending_.load(std::memory_order_acquire); }
    // Microseconds spent in processPendingTransfers while profiling, reset by the read.
    static uint64_t takeDmaProfileMicros();

    bool path3Masked() const { return path3Masked_; }
    // Raw: the VIF1 MSKPATH3 command flushes the deferred packets itself when it unmasks.
    void setPath3Masked(bool masked) { path3Masked_ = masked; }
    size_t deferredPath3Count() const { return deferredPath3_.size(); }
    size_t pendingTransferCount() const { return gifQueue_.size() + vif0Queue_.size() + vif1Queue_.size(); }

    // --- VIF (the decoders belong to the VU and VIF subsystem) ---------------------------
    void runVif0(const uint8_t* data, uint32_t size);
    void runVif1(const uint8_t* data, uint32_t size);
    void processVif0Packet(uint32_t rdramOffset, uint32_t length);
    void processVif1Packet(uint32_t rdramOffset, uint32_t length);
    // The decoder runVif0/runVif1 hand their input to (runtime/vif_decoder.h); not
    // owned, null drops the input.
    void setVifDecoder(VifDecoder* decoder) { vifDecoder_ = decoder; }
    VifDecoder* vifDecoder() const { return vifDecoder_; }

    VifRegisters& vifRegisters(int unit) { return unit == 0 ? vif0Regs_ : vif1Regs_; }
    std::array<uint8_t, kVifUnpackStateSize>& vifUnpackState() { return vifUnpackState_; }
    uint32_t& vif1DirectRemaining() { return vif1DirectRemaining_; }
    uint8_t& vif1DirectFlag() { return vif1DirectFlag_; }
    std::vector<uint8_t>& vif1DirectStaging() { return vif1DirectStaging_; }

    // --- code regions ------------------------------------------------------------------
    void registerCodeRegion(uint32_t start, uint32_t end);
    bool isInCodeRegion(uint32_t address) const;
    void markCodeWritten(uint32_t address, uint32_t length);
    const std::vector<CodeRegion>& codeRegions() const { return codeRegions_; }

    // --- counters (atomic) ---------------------------------------------------------------
    uint64_t dmaStartCount() const { return dmaStarts_.load(); }
    uint64_t gifChunkCount() const { return gifChunks_.load(); }
    uint64_t gsWriteCount() const { return gsWrites_.load(); }
    uint64_t vifWriteCount() const { return vifWrites_.load(); }
    uint64_t vu0MicroGeneration() const { return vu0MicroGen_.load(); }
    uint64_t vu1MicroGeneration() const { return vu1MicroGen_.load(); }
    void bumpVu0MicroGeneration() { vu0MicroGen_.fetch_add(1); }
    void bumpVu1MicroGeneration() { vu1MicroGen_.fetch_add(1); }
    bool transferActivity() const { return transferActivity_ != 0; }

    PS2MemoryExtraState& extraState() { return extra_; }

    // --- save state (the MEM0 chunk payload) ----------------------------------------------
    void saveState(std::vector<uint8_t>& out);
    // Validates the whole payload before changing anything; false leaves all as it was.
    bool loadState(const uint8_t* data, size_t size, size_t& position);

    // --- bindings made by PS2Runtime::syncCoreSubsystems -----------------------------------
    using GifSink = std::function<void(const uint8_t* data, uint32_t size)>;
    using Vu1StartCallback = std::function<void(uint32_t startAddress, uint32_t itop, uint32_t top)>;
    using Vu1ContinueCallback = std::function<void(uint32_t itop, uint32_t top)>;
    void setGifSink(GifSink sink) { gifSink_ = std::move(sink); }
    void setGifArbiter(GifArbiter* arbiter);
    void setGifArbiterPort(GifArbiterPort port) { arbiter_ = std::move(port); }
    void setVu1Callbacks(Vu1StartCallback start, Vu1ContinueCallback cont) {
        vu1Start_ = std::move(start);
        vu1Continue_ = std::move(cont);
    }
    const Vu1StartCallback& vu1StartCallback() const { return vu1Start_; }
    const Vu1ContinueCallback& vu1ContinueCallback() const { return vu1Continue_; }
    // VIF0's MSCAL/MSCALF and MSCNT start and continue VU0 through these (same shapes).
    void setVu0Callbacks(Vu1StartCallback start, Vu1ContinueCallback cont) {
        vu0Start_ = std::move(start);
        vu0Continue_ = std::move(cont);
    }
    const Vu1StartCallback& vu0StartCallback() const { return vu0Start_; }
    const Vu1ContinueCallback& vu0ContinueCallback() const { return vu0Continue_; }

private:
    uint8_t* vuWindow(uint32_t physical, uint32_t width, int& unitMicro);
    uint8_t* backedPointer(uint32_t physical, bool scratchpad, uint32_t width, int& micro);
    void noteVuWrite(int micro);
    void resetRegisterStore();
    void releaseBlocks();
    void resetDmaState();
    uint32_t timerRead(uint32_t timer, uint32_t reg);
    void timerWrite(uint32_t timer, uint32_t reg, uint32_t value);
    void notifyTimerAccess(bool afterWrite);
    void writeVif1Register(uint32_t address, uint32_t value);
    void completeChannel(uint32_t channel);
    bool walkChain(uint32_t base, uint32_t value);
    void sendPath3(const uint8_t* bytes, uint32_t count);
    void runRecords(uint32_t base, std::vector<DmaTransferRecord>& records);
    void recycleBuffer(std::vector<uint8_t>&& buffer);
    std::vector<uint8_t> takePoolBuffer();
    bool gifBound() const { return static_cast<bool>(gifSink_) || static_cast<bool>(arbiter_); }

    uint8_t* rdram_ = nullptr;
    uint8_t* scratchpad_ = nullptr;
    uint8_t* gsMemory_ = nullptr;
    uint8_t* iopRam_ = nullptr;
    uint8_t* vu0Code_ = nullptr;
    uint8_t* vu0Data_ = nullptr;
    uint8_t* vu1Code_ = nullptr;
    uint8_t* vu1Data_ = nullptr;
    uint32_t rdramSize_ = 0;

    GSPrivRegs gsRegs_;

    // EE register window: one dense word per aligned word, a written bitmap, and a map
    // for everything else written raw.
    std::vector<uint32_t> regDense_;
    std::vector<uint64_t> regWritten_;
    std::unordered_map<uint32_t, uint32_t> regMap_;

    VifRegisters vif0Regs_;
    VifRegisters vif1Regs_;
    std::array<uint8_t, kVifUnpackStateSize> vifUnpackState_{};
    uint32_t vif1DirectRemaining_ = 0;
    uint8_t vif1DirectFlag_ = 0;
    std::vector<uint8_t> vif1DirectStaging_;

    std::vector<TlbEntry> tlb_;
    std::vector<CodeRegion> codeRegions_;
    std::array<EeTimer, 4> timers_{};
    PS2MemoryExtraState extra_;

    std::atomic<uint64_t> dmaStarts_{0};
    std::atomic<uint64_t> gifChunks_{0};
    std::atomic<uint64_t> gsWrites_{0};
    std::atomic<uint64_t> vifWrites_{0};
    std::atomic<uint64_t> vu0MicroGen_{0};
    std::atomic<uint64_t> vu1MicroGen_{0};
    uint8_t transferActivity_ = 0;

    // DMA
    std::vector<DmaTransferRecord> gifQueue_;
    std::vector<DmaTransferRecord> vif0Queue_;
    std::vector<DmaTransferRecord> vif1Queue_;
    std::vector<std::vector<uint8_t>> bufferPool_;
    std::vector<std::vector<uint8_t>> deferredPath3_;
    bool path3Masked_ = false;
    std::mutex dmaCompletionMutex_;
    std::vector<uint32_t> dmaCompletions_;
    std::atomic<bool> dmaCompletionPending_{false};

    GifSink gifSink_;
    GifArbiterPort arbiter_;
    Vu1StartCallback vu1Start_;
    Vu1ContinueCallback vu1Continue_;
    Vu1StartCallback vu0Start_;
    Vu1ContinueCallback vu0Continue_;
    VifDecoder* vifDecoder_ = nullptr;
};
