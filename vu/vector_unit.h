#pragma once
// One vector unit (VU0 or VU1, by unitIndex): register file, decoded-pair cache,
// pending-result pools and scoreboards, the XGKICK staging buffer and the run state.
// Its micro and data memories belong to the machine (PS2Memory) and are passed in on
// every call; so are the GS core and the machine itself (XGKICK's destinations).
// GameThread only; nothing here is locked.
//
// A call runs a microprogram for at most a budget of VU cycles on one of three roads,
// chosen per call by execute:
//  - compiled blocks (VuJit::run), only when the call owns its micro memory (the
//    pointer is the machine's micro memory of this unit), nothing is in flight, no
//    D/T stop is enabled and at least 4096 cycles of budget remain;
//  - a block interpreter (interpretPrecise or interpretFast, through
//    VuStepperOps::interpret), when the call
//    owns its micro memory, tpc is 8-aligned, the micro size is at most 0x4000 and the
//    data memory is a power of two of at least 16 bytes;
//  - otherwise the reference stepper (vu_execute.cpp).
// All three keep the same fields, so a run may leave one road at a pair boundary and
// go on in another. VU1 runs fast (flush-to-zero, flags not kept) only when the
// reachability walk (vuEntryStateFor) finds no flag read from the start pair.
//
// Faults (reserved instructions, full pools, XGKICK overflow) are one log line through
// reportReservedInstruction, which sets `halted` and ends the run; nothing is thrown.

#include <atomic>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <vector>

#include "vu/vu_types.h"

class GSCore;
class VuJit;
class VuMachinePort;
class VuStepperOps;

// Process-wide VU1 profile counters, added to by execute while LUMBREL_PROFILE is on;
// the profiler line exchanges them with 0.
std::atomic<uint64_t>& vu1ProfileCycles();
std::atomic<uint64_t>& vu1ProfileBudgetCaps();

// The reachability walk: the entry state (VuJit::kEntryFast or kEntryPrecise) of start
// pair `start` over a decoded table of `pairs` entries (1..2048). Precise when a status
// or MAC flag read (FSxx/FMxx; JR/JALR too when the program reads flags) is reachable,
// or when no E bit is.
uint8_t vuEntryStateFor(const VuDecodedPair* decoded, uint32_t pairs, uint32_t start, bool programReadsFlags);

class VectorUnit {
public:
    static constexpr uint32_t kDecodedPairs = 2048;
    static constexpr uint32_t kXgkickBufferSize = 0x10000;

    explicit VectorUnit(int unitIndex);
    ~VectorUnit();
    VectorUnit(const VectorUnit&) = delete;
    VectorUnit& operator=(const VectorUnit&) = delete;

    // Clears the register file; VF0.w, Q and R read 1.0, P and I 0; cycle 0; precise.
    void reset();
    // Empties every pool, ring and XGKICK transfer (the buffer's bytes stay) and the
    // ready tables that lie ahead of cycle. Keeps the registers, cycle, writeSeq and the
    // last-write tables, so stamps stay unique across programs.
    void resetRunState();

    // MSCAL/MSCALF/VCALLMS: a clean run from pc (masked to the unit's micro memory).
    // A program that an earlier budget paused is dropped.
    void startProgram(uint8_t* micro, uint32_t microSize, uint8_t* data, uint32_t dataSize, GSCore* gs,
                      VuMachinePort* memory, uint32_t pc, uint32_t top, uint32_t itop, uint32_t cycleBudget);
    // MSCNT: resumes from tpc with everything as the last run left it.
    void continueProgram(uint8_t* micro, uint32_t microSize, uint8_t* data, uint32_t dataSize, GSCore* gs,
                         VuMachinePort* memory, uint32_t top, uint32_t itop, uint32_t cycleBudget);
    // Runs for up to cycleBudget cycles. The caller reads stoppedByD/T and the registers.
    void execute(uint8_t* micro, uint32_t microSize, uint8_t* data, uint32_t dataSize, GSCore* gs,
                 VuMachinePort* memory, uint32_t cycleBudget);

    // The unit's JIT state, created on first use (compiled code's runtime calls read it
    // often: the created case stays in line).
    VuJit& jitState() { return jit ? *jit : createJitState(); }
    // The decoder, executors, pools and interpreters the stepper calls; null restores
    // the real set (defaultVuStepperOps). Not owned.
    void setStepperOps(VuStepperOps* ops);
    VuStepperOps& stepperOps() { return *ops_; }

    // The binding of the minimal base set (the real one is bindProgram): decodes every
    // pair into `decoded` with the current stepper ops, works out programReadsFlags, clears the entry states,
    // stores the binding in both the unit and its VuJit and flushes compiled blocks.
    void bindProgramDefault(const uint8_t* micro, uint32_t microSize, VuMachinePort* memory, uint64_t version);

    // --- XGKICK (vu_xgkick.cpp) ---------------------------------------------------------
    // Starts a transfer at data address viValue x 16 (VU1 with data memory of at least
    // 16 bytes only). The first quadword moves at the end of the starting cycle.
    void startXgkick(uint32_t viValue);
    // One transfer step; called after every executed cycle while a transfer is active.
    void xgkick();
    // The drain's bulk form: completes an active transfer, advancing cycle by the
    // credit each step spends.
    void finishXgkick();

    // "[VU<n> reserved upper|lower] cycle=<n> pc=0x<tpc> instruction=0x<word>"; sets halted.
    void reportReservedInstruction(bool isUpper, uint32_t word);

    // One idle cycle: cycle + 1, retire what became ready, one XGKICK step.
    void stepCycle();
    // Anything in a pool, a ring, the single ACC write or Q.
    bool anythingPending() const;

    // --- the float rules (vu_float_rules.cpp); precise mode, currentUpperWord set -------
    // Flags of each lane of a host result and its stored form; lanes outside destMask
    // get 0 and are left alone.
    void computeLaneFlags(uint32_t result[4], uint32_t destMask, uint8_t flags[4]) const;
    // The current upper operation's lane recomputed in double; false when not covered.
    bool exactUpperLane(int lane, double& out) const;
    // Z, S, U, O (bits 0..3) of the products of a multiply-accumulate; 0 otherwise.
    uint32_t productFlags(uint32_t destMask) const;
    void pushMacStatus(const uint8_t flags[4], uint32_t destMask, uint32_t productFlagBits);
    void pushClipJudgement(uint32_t judgement);
    void writeVfWithFlags(int dest, const uint32_t result[4], uint32_t destMask);
    void writeAccWithFlags(const uint32_t result[4], uint32_t destMask);

    // --- pipelines (vu_pipelines.cpp) -----------------------------------------------------
    // Lands every result whose ready cycle has come, in a fixed order: flag pipe, Q, P,
    // stores, the FMAC ring, VF writes, VI writes, the single ACC write, ACC writes.
    void retirePipelines();
    // Moves cycle to target in one jump (one XGKICK step after it) unless two pools must
    // land in order, then one idle step at a time. Nothing when target <= cycle.
    void advanceTo(uint64_t target);
    // Q of DIV/SQRT/RSQRT: replaces a pending Q; divFlags 0x10 I, 0x20 D.
    void queueQResult(uint32_t value, uint32_t latency, uint32_t divFlags);
    // P of an EFU operation; a third pending result is fault -7.
    void queuePResult(uint32_t value, uint32_t latency);
    // A lower-unit store: queued one cycle while an XGKICK runs or stores are queued
    // (fault -4 when full), else written at once; out-of-range stores are dropped.
    void storeQuadword(uint32_t address, const uint32_t value[4], uint8_t mask);
    // Delayed register writes stamped with ++writeSeq (faults -9 and -10).
    void queueVfWrite(uint8_t reg, uint8_t mask, const uint32_t value[4], uint32_t latency);
    void queueViWrite(uint8_t reg, uint32_t value, uint32_t latency);
    // FSSET and FCSET: cancel the status or clip result of this cycle's upper half, then
    // queue the new value four cycles ahead (faults -2 and -6).
    // Takes the lowest free flag-pipe entry for a result landing at `ready` (issued four
    // cycles before), cleared and marked valid; null when all eight are in use.
    VuFlagPipeEntry* claimFlagPipeEntry(uint64_t ready);
    void queueStatusSet(uint32_t value);
    void queueClipSet(uint32_t value);
    // A lower VF result of a block interpreter into the FMAC ring slot of cycle + 4.
    void queueLowerVfResult(uint8_t reg, uint8_t mask, const uint32_t value[4], bool special);
    // The flag ring a block-interpreter run owns.
    void queueFlagRingUpper(VuFlagRing& ring, uint32_t mac, uint32_t statusLow, uint32_t sticky) const;
    void queueFlagRingClip(VuFlagRing& ring, uint32_t judgement);
    void queueFlagRingClipSet(VuFlagRing& ring, uint32_t value);
    void queueFlagRingStatusSet(VuFlagRing& ring, uint32_t value) const;
    void applyFlagRingEntry(VuFlagRingSlot& slot);
    void commitFlagRing(VuFlagRing& ring, uint64_t upTo);
    void spillFlagRing(VuFlagRing& ring);

    // --- instructions (vu_upper.cpp, vu_lower.cpp) -----------------------------------------
    // One upper word straight on the register file (the stepper takes care of latency).
    void executeUpper(uint32_t word);
    // One lower word at once on the register file, data memory and the pipelines.
    void executeLowerWord(uint32_t word);
    // A branch's VI operand: the value before the previous pair's integer write.
    uint32_t readViForBranch(uint8_t reg) const;

    // --- block interpreters (vu_interpreter.cpp) ----------------------------------------------
    // Run the bound program pair by pair from the analysis records until budgetEnd, an
    // E bit (after its delay slot), a D/T stop (*ended set) or a fault (`halted`). The
    // memories and XGKICK context are the ones execute stored in the unit; microSize
    // bounds tpc. A stall that reaches budgetEnd leaves its pair unissued. The precise
    // one keeps every flag; the fast one keeps no MAC/status flags (the host flushes
    // denormals) and skips upper instructions without a register result.
    void interpretPrecise(const uint8_t* micro, uint32_t microSize, uint8_t* data, uint32_t dataSize, GSCore* gs,
                          VuMachinePort* memory, uint64_t budgetEnd, bool* ended);
    void interpretFast(const uint8_t* micro, uint32_t microSize, uint8_t* data, uint32_t dataSize, GSCore* gs,
                       VuMachinePort* memory, uint64_t budgetEnd, bool* ended);

    // --- binding and analysis (vu_analysis.cpp) ---------------------------------------------
    VuDecodedPair decodePair(const uint8_t* micro, uint32_t offset) const;
    // Decodes every pair, fills the JIT's analysis records and dead-result bytes, runs
    // the flag-liveness pass and stores the binding.
    void bindProgram(const uint8_t* micro, uint32_t microSize, VuMachinePort* memory, uint64_t version);
    void finishBinding(VuJit& j, const uint8_t* micro, uint32_t microSize, VuMachinePort* machine, uint64_t version,
                       uint8_t readsFlags);
    uint64_t operandsReadyCycle(const VuDecodedPair& pair) const;
    void recordResultLatency(const VuDecodedPair& pair);

    // --- save state (vu_save_state.cpp) ----------------------------------------------------
    // Appends the unit's payload (version 1, registers and every in-flight result and
    // transfer; 5140 bytes plus the staged XGKICK bytes).
    void saveState(std::vector<uint8_t>& out) const;
    // Parses a whole payload into a temporary and commits it only when every field is
    // sound; on false the unit is unchanged. A load clears the binding and the JIT's
    // records, so the next owned run rebinds.
    bool loadState(const uint8_t* data, size_t size, size_t& consumed);

    // Byte-address mask of micro memory: 0xFFF on VU0, 0x3FFF on VU1.
    uint32_t pcMask() const { return unitIndex == 0 ? 0xFFFu : 0x3FFFu; }

    VuRegisters& regs() { return registers; }
    const VuRegisters& regs() const { return registers; }
    // Starts and continues so far (a test hook of the callers).
    uint64_t startCount() const { return starts_; }
    VuJit& createJitState();

    // ------------------------------------------------------------------------------------
    // State, in the order the other roads and the save state expect.
    uint8_t unitIndex;
    uint8_t preciseMode = 1;
    std::unique_ptr<VuJit, void (*)(VuJit*)> jit;
    VuRegisters registers{};

    std::unique_ptr<VuDecodedPair[]> decoded;  // kDecodedPairs entries, one per pair
    const uint8_t* boundMicro = nullptr;
    VuMachinePort* boundMemory = nullptr;
    uint32_t boundMicroSize = 0;
    uint64_t boundMicroVersion = 0;
    uint8_t decodedValid = 0;

    VuFlagPipeEntry flagPipe[8]{};
    VuQPending qPending{};
    VuPSlot pPipe[2]{};
    VuStoreSlot storeQueue[8]{};
    VuVfWrite vfWriteQueue[16]{};
    VuViWrite viWriteQueue[8]{};
    VuAccWrite accWriteQueue[8]{};

    // One XGKICK transfer.
    std::unique_ptr<uint8_t[]> xgkickBuffer;  // kXgkickBufferSize bytes
    uint32_t xgkickAddress = 0;    // data-memory byte address of the first quadword
    uint32_t xgkickPacketEnd = 0;  // end of the EOP tag's data; 0 until that tag is read
    uint32_t xgkickCopied = 0;     // bytes staged so far (a multiple of 16)
    uint32_t xgkickTagEnd = 0;     // end of the current tag's data; 0: a GIFtag comes next
    uint32_t xgkickCredit = 0;     // cycles earned and not spent; a quadword costs 2
    uint64_t xgkickStartCycle = 0;
    uint8_t xgkickActive = 0;
    uint8_t xgkickEop = 0;

    uint64_t vfReadyCycle[32][4]{};
    uint64_t viReadyCycle[16]{};
    uint64_t accReadyCycle[4]{};
    uint64_t vfLastWriteSeq[32][4]{};
    uint64_t viLastWriteSeq[16]{};
    uint64_t accLastWriteSeq[4]{};

    VuFmacRingSlot fmacRing[8]{};
    alignas(16) uint32_t accPendingValue[4]{};
    uint64_t accPendingReady = 0;
    uint8_t accPendingMask = 0;
    uint64_t lastPipeUpdateCycle = 0;
    uint8_t fmacRingMask = 0;
    uint8_t fmacRingSpecial = 0;  // bit per slot: a lower result with a special lane

    uint64_t cycle = 0;     // only grows; reset and construction set it to 0
    uint64_t writeSeq = 0;  // stamp of delayed writes
    uint64_t maxVfReady = 0, maxViReady = 0, maxAccReady = 0;
    uint64_t flagPipeNextEvent = 0;  // 0: none
    uint64_t efuBusyUntil = 0;
    uint32_t flagPipeMask = 0, pPipeMask = 0, storeQueueMask = 0;
    uint32_t vfWriteQueueMask = 0, viWriteQueueMask = 0, accWriteQueueMask = 0;
    uint32_t clipShadow = 0;        // the clipping flag as the next CLIP sees it
    uint32_t currentUpperWord = 0;  // the upper word being executed (the flag rules read it)
    uint32_t viOldValue = 0;
    uint8_t viOldReg = 0;
    uint8_t viOldValid = 0;

    // The run context of the current call.
    uint8_t* dataMem = nullptr;
    uint32_t dataSize = 0;
    GSCore* gsCore = nullptr;
    VuMachinePort* memory = nullptr;
    uint8_t halted = 0;
    uint8_t pendingStopD = 0, pendingStopT = 0;

private:
    void runStepper(const uint8_t* micro, uint32_t microSize, bool ownsMicro, uint64_t budgetEnd, bool& stopped);
    void drainAfterStop();
    void queueAccWrite(const uint32_t value[4], uint8_t mask);
    void handOnXgkickPacket();
    void copyFromData(uint32_t offset, uint8_t* out, uint32_t length) const;

    VuStepperOps* ops_;
    uint64_t starts_ = 0;
};
