// The IOP machine executor: IOP time, the run loop under a budget, the step that
// recognises import stubs, interrupt entry, nested calls, DMA-completion and CD-callback
// queues, IRX loading and the machine's save-state piece.
#include "iop/machine/iop_emulator.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <sstream>

#include "platform/byte_stream.h"
#include "platform/state_limits.h"
#include "iop/machine/export_registry.h"
#include "iop/machine/iop_cdvdman.h"
#include "iop/machine/iop_fileio.h"
#include "iop/machine/iop_interpreter.h"
#include "iop/machine/iop_interpreter_fast.h"
#include "iop/machine/iop_intrman.h"
#include "iop/machine/iop_memory.h"
#include "iop/machine/iop_memory_bus.h"
#include "iop/machine/iop_run_limit.h"
#include "iop/machine/iop_sysclib.h"
#include "iop/machine/iop_sysmem.h"
#include "iop/machine/irx_loader.h"
#include "iop/machine/jit/iop_jit.h"
#include "iop/machine/iop_thread_manager.h"
#include "iop/machine/iop_timers.h"
#include "iop/machine/sif_hle.h"
#include "iop/machine/virtual_disc.h"
#include "spu2/spu2.h"

namespace qorv::iop::detail {

namespace {
constexpr uint32_t kExecutorVersion = 1;
constexpr uint32_t kFirstModuleId = 1;
constexpr size_t kReservedBytes = 24;
constexpr uint32_t kMaxStateRecords = 4096;
constexpr uint32_t kMaxStateString = 4096;
constexpr uint64_t kNever = ~uint64_t{0};
constexpr uint32_t kThreadReturn = 0x1FFFFF00;
constexpr uint32_t kCallReturn = 0x1FFFFF04;
// Outside RAM, so that a pc there never reaches compiled code or an import stub.
static_assert((kThreadReturn & IopMemory::kAddressMask) >= IopMemory::kRamSize &&
              (kCallReturn & IopMemory::kAddressMask) >= IopMemory::kRamSize);
constexpr uint32_t kDefaultBudget = 2000000;
constexpr uint32_t kCdCallbackBudget = 100000;
constexpr uint64_t kCdCallbackDelay = 128;
// Thread slices: short enough that timers, wake-ups and DMA completions are served on
// time; without interrupts shorter still, with no event to bound them.
constexpr uint64_t kSliceCycles = 4096;
constexpr uint64_t kSliceCyclesNoInterrupts = 256;
// An event-flag wait outside any thread lets due interrupts and callbacks run this often.
constexpr int kWaitRetries = 16;
constexpr uint16_t kEventFlagWait = 10;
// Nested calls get 8 KiB stacks from the top of RAM, above the heap arena.
constexpr uint32_t kNestedStackTop = 0x1FFEE0;
constexpr uint32_t kNestedStackStride = 0x2000;
constexpr uint32_t kNestedStackLevels = 7;
// Deeper calls with nothing to nest under use what is left of the reserved top area
// below the seventh stack (0x1F0000-0x1F1EE0), never the heap arena.
constexpr uint32_t kFallbackStack = kNestedStackTop - kNestedStackLevels * kNestedStackStride;

std::string hex(uint64_t v) {
    std::ostringstream s;
    s << std::hex << v;
    return s.str();
}

// inDelaySlot = 0, written as one store over it and loadDelayPending: the run loop tests
// both with one load right after an import, and a load wider than the store before it
// waits for that store to retire instead of taking its value.
void leaveDelaySlot(IopCpuState& c) {
    static_assert(offsetof(IopCpuState, inDelaySlot) == offsetof(IopCpuState, loadDelayPending) + 1);
    const uint16_t both = c.loadDelayPending;  // little-endian: inDelaySlot is the high byte
    std::memcpy(&c.loadDelayPending, &both, sizeof both);
}

struct DmaCompletion {
    uint32_t interruptNumber = 0;
    uint64_t dueCycle = 0;
};

struct CdCallback {
    uint32_t func = 0, gp = 0, reason = 0;
};
}  // namespace

struct IopEmulator::Impl final : IopGuestExecutor {
    Impl(IopHost& h, IopTime& t)
        : host(h),
          time(t),
          sysmem(h, memory),
          threadManager(memory),
          cd(std::make_unique<IopCdState>(host, memory, threadManager)),
          vblank(threadManager),
          sif(host, memory, threadManager),
          sysclib(memory),
          heaplib(memory),
          intrman(memory),
          ioman(h, memory),
          jit(memory),
          exports(memory),
          loadcore(memory, exports) {
        // What no disc image can serve comes from the volume over the CD root folder.
        cd->setVirtualDisc(std::make_unique<CdRootVirtualDisc>(host));
    }

    IopHost& host;
    IopTime& time;
    IopMemory memory;
    SysmemHle sysmem;
    ThreadManager threadManager;
    std::unique_ptr<IopCdState> cd;
    VblankHle vblank;
    SifHle sif;
    SysclibHle sysclib;
    HeaplibHle heaplib;
    IntrmanHle intrman;
    TimrmanHle timers;
    IomanHle ioman;
    IopJit jit;
    ExportRegistry exports;
    LoadcoreHle loadcore;

    std::map<uint32_t, IrxModuleRecord> modules;
    std::vector<DmaCompletion> dmaCompletions;
    std::multimap<uint64_t, CdCallback> cdCallbacks;
    bool cdCallbackDropLogged = false;  // one line per run, not one per dropped callback
    // The next DMA completion and CD callback, and whether the handlers of each are running.
    IopEventTimes events;
    uint32_t nextModuleId = kFirstModuleId;
    uint32_t arenaCursor = kIrxArenaBegin;
    uint64_t steps = 0;
    uint64_t spu2SyncCycle = 0;
    IopCpuState* currentContext = nullptr;
    uint32_t callDepth = 0;

    void reset() {
        memory.reset();
        threadManager.reset();
        modules.clear();
        exports.reset();
        jit.reset();
        sif.reset();
        cd->reset();
        intrman.reset();
        timers.reset();
        ioman.reset();
        dmaCompletions.clear();
        cdCallbacks.clear();
        cdCallbackDropLogged = false;
        events.clear();
        nextModuleId = kFirstModuleId;
        arenaCursor = kIrxArenaBegin;
        steps = 0;
        spu2SyncCycle = 0;
        currentContext = nullptr;
        callDepth = 0;
        time = IopTime{};
    }

    bool interruptReady(const IopCpuState& c) const {
        const uint32_t status = c.cop0[kCop0Status];
        return (status & 1) && !(status & 2) && memory.iCtrl != 0 && (memory.iStat & memory.iMask);
    }

    bool checkInterrupt(IopCpuState& c) {
        if (!interruptReady(c)) return false;
        c.cop0[kCop0Cause] |= 0x400;
        raiseIopException(c, kIopExcInterrupt, c.pc, c.inDelaySlot != 0);
        return true;
    }

    void scheduleDmaCompletion() {
        if (!memory.dmaIrqPending) return;
        memory.dmaIrqPending = false;
        const uint64_t due = time.cycles + memory.dmaIrqDelay;
        auto it = std::find_if(dmaCompletions.begin(), dmaCompletions.end(),
                               [&](const DmaCompletion& d) { return d.interruptNumber == memory.dmaIrqNumber; });
        if (it != dmaCompletions.end())
            it->dueCycle = due;
        else
            dmaCompletions.push_back({memory.dmaIrqNumber, due});
        events.setNextDmaCompletion(earliestDmaCompletion(dmaCompletions));
    }

    static uint64_t earliestDmaCompletion(const std::vector<DmaCompletion>& completions) {
        uint64_t next = kNever;
        for (const auto& d : completions) next = std::min(next, d.dueCycle);
        return next;
    }

    // An event kind's handlers marked as running for the scope.
    struct Serving {
        IopEventTimes& events;
        void (IopEventTimes::*mark)(bool);
        Serving(IopEventTimes& e, void (IopEventTimes::*m)(bool)) : events(e), mark(m) { (events.*mark)(true); }
        ~Serving() { (events.*mark)(false); }
        Serving(const Serving&) = delete;
        Serving& operator=(const Serving&) = delete;
    };

    void processDmaCompletions() {
        if (events.inDmaCompletion() || time.cycles < events.nextDmaCompletion()) return;
        const Serving serving{events, &IopEventTimes::setInDmaCompletion};
        std::vector<uint32_t> due;
        for (size_t i = 0; i < dmaCompletions.size();) {
            if (dmaCompletions[i].dueCycle > time.cycles) {
                ++i;
                continue;
            }
            due.push_back(dmaCompletions[i].interruptNumber);
            dmaCompletions[i] = dmaCompletions.back();
            dmaCompletions.pop_back();
        }
        events.setNextDmaCompletion(earliestDmaCompletion(dmaCompletions));
        for (const uint32_t line : due) intrman.dispatchInterrupt(static_cast<int32_t>(line), *this);
    }

    void processCdCallbacks() {
        if (events.inCdCallback() || time.cycles < events.nextCdCallback()) return;
        std::vector<CdCallback> due;
        while (!cdCallbacks.empty() && cdCallbacks.begin()->first <= time.cycles) {
            due.push_back(cdCallbacks.begin()->second);
            cdCallbacks.erase(cdCallbacks.begin());
        }
        events.setNextCdCallback(cdCallbacks.empty() ? kNever : cdCallbacks.begin()->first);
        const Serving serving{events, &IopEventTimes::setInCdCallback};
        for (const auto& cb : due)
            if (cb.func) callGuest(cb.func, cb.reason, 0, 0, 0, cb.gp, kCdCallbackBudget);
    }

    // Inline: compiled code's loop serves an import call on every way round.
    __attribute__((always_inline)) int dispatchImport(const ImportCall& call, IopCpuState& c) {
        switch (call.libraryId) {
            case kLibLoadcore:
                if (loadcore.handle(call.functionNumber, c)) return 0;
                break;
            case kLibSysmem:
                if (sysmem.handle(call.functionNumber, c)) return 0;
                break;
            case kLibIntrman:
                if (intrman.handle(call.functionNumber, c, *this)) return 0;
                break;
            case kLibIoman:
                if (ioman.handle(call.functionNumber, c, *this)) return 0;
                break;
            case kLibStdio:
                if (iopPrintf(host, memory, call.functionNumber, c)) return 0;
                break;
            case kLibHeaplib:
                if (heaplib.handle(call.functionNumber, c)) return 0;
                break;
            case kLibSysclib: return sysclib.handle(call.functionNumber, c) ? 0 : 2;
            case kLibCdvdman:
                if (cd->handleCdvdman(call.functionNumber, c)) {
                    scheduleCdCallback(cd->takePendingCallback());
                    return 0;
                }
                break;
            case kLibDmacman:
                c.gpr[2] = 0;
                return 0;
            // Libraries whose handler ends the call itself: not served, v0 as it was.
            case kLibThbase: return threadManager.handleThbase(call.functionNumber, c, time.cycles) ? 0 : 2;
            case kLibThsemap: return threadManager.handleThsemap(call.functionNumber, c) ? 0 : 2;
            case kLibThevent:
                if (!threadManager.handleThevent(call.functionNumber, c)) return 2;
                if (call.functionNumber == kEventFlagWait) retryEventFlagWait(c);
                return 0;
            case kLibSifcmd: return sif.handleSifcmd(call.functionNumber, c) ? 0 : 2;
            case kLibSifman: return sif.handleSifman(call.functionNumber, c) ? 0 : 2;
            case kLibVblank:
                if (vblank.handle(call.functionNumber, c, time.cycles)) return 0;
                break;
            case kLibTimrman:
                if (timers.handle(call.functionNumber, c, time.cycles)) return 0;
                break;
            default: break;
        }
        if (const uint32_t target = exports.resolve(call)) {
            c.pc = target;
            leaveDelaySlot(c);
            return 1;
        }
        std::ostringstream line;
        line << "[IOP] unhandled import " << call.libraryName() << ':' << call.functionNumber << " version=0x"
             << std::hex << call.version << " pc=0x" << c.pc;
        host.log(kIopLogWarning, line.str());
        c.gpr[2] = 0;
        return 2;
    }

    // The callback of a completed CD command runs once 128 more IOP cycles have passed.
    // While interrupts stay off nothing takes the queue, so it is bounded where it grows
    // (at what a save state holds): on the hardware completions that find the CD
    // interrupt still pending fold into it, so the newest one beyond the bound is dropped.
    void scheduleCdCallback(const CdPendingCallback& p) {
        if (!p.pendingCallback) return;
        if (cdCallbacks.size() >= kMaxStateRecords) {
            if (!cdCallbackDropLogged) host.log(kIopLogWarning, "[IOP] CD callback queue full: callback dropped");
            cdCallbackDropLogged = true;
            return;
        }
        const uint64_t due = time.cycles + kCdCallbackDelay;
        cdCallbacks.emplace(due, CdCallback{p.pendingFunc, p.pendingGp, p.pendingReason});
        events.setNextCdCallback(std::min(events.nextCdCallback(), due));
        time.idle = false;  // an idle period worked out before this event is stale
    }

    // A wait that could not block (no thread is current: module start code, RPC
    // servers) lets the interrupts and callbacks that are already queued fall due, since
    // they are what would set the flag.
    void retryEventFlagWait(IopCpuState& c) {
        if (c.gpr[2] != static_cast<uint32_t>(kIopErrEventFlagPoll) || (dmaCompletions.empty() && cdCallbacks.empty()))
            return;
        for (int i = 0; i < kWaitRetries && c.gpr[2] == static_cast<uint32_t>(kIopErrEventFlagPoll); ++i) {
            const uint64_t due = std::min(events.nextDmaCompletion(), events.nextCdCallback());
            if (due == kNever) break;
            time.cycles = std::max(time.cycles, due);
            processDmaCompletions();
            processCdCallbacks();
            threadManager.handleThevent(kEventFlagWait, c);
        }
    }

    // The import stub at c.pc, when there is one: served as one step (true), with `more`
    // saying whether the run goes on. A served call leaves no delay slot and no load
    // delay behind: it goes on at the return address or at the export it resolved to.
    __attribute__((always_inline)) bool serveImportStub(IopCpuState& c, bool& more) {
        // A stub described before, with no store since, holds the words it was described
        // from: only the others are read and looked at.
        const ImportCall* known = exports.cachedImport(c.pc);
        if (!known) {
            const uint32_t p = c.pc & IopMemory::kAddressMask;
            if ((c.pc & 3) || p + 7 >= IopMemory::kRamSize || readIopWord(memory, c.pc) != 0x03E00008) return false;
            const uint32_t second = readIopWord(memory, c.pc + 4);
            if ((second >> 16) != 0x2400 || !(known = exports.findImportStub(c.pc, second))) return false;
        }
        // A copy: a handler's nested guest call may describe other stubs into its slot.
        const ImportCall call = *known;
        // The stub's jr is the delay slot of a load made in the call's delay slot
        // (compilers put argument loads there): the library sees the value.
        if (c.loadDelayPending) {
            if (c.loadDelayReg != 0) c.gpr[c.loadDelayReg] = c.loadDelayValue;
            c.loadDelayPending = 0;
        }
        const int result = dispatchImport(call, c);
        ++steps;
        ++time.cycles;
        more = true;
        if (result == 1) return true;
        c.pc = c.gpr[31];
        leaveDelaySlot(c);
        more = !c.halted;
        return true;
    }

    bool step(IopCpuState& c) {
        if (c.halted) return false;
        if (c.pc == kThreadReturn || c.pc == kCallReturn) {
            c.halted = 1;
            return false;
        }
        const uint32_t p = c.pc & IopMemory::kAddressMask;
        if (p >= IopMemory::kRamSize) {
            host.log(kIopLogError, "[IOP] execution outside RAM pc=0x" + hex(c.pc));
            c.halted = 1;
            return false;
        }
        if (checkInterrupt(c)) return true;
        if (bool more = false; serveImportStub(c, more)) return more;
        const bool more = iopInterpretStepInline(memory, c);
        if (memory.dmaIrqPending) scheduleDmaCompletion();
        ++steps;
        ++time.cycles;
        return more;
    }

    // How many instructions may run before the run loop has to look at its events again.
    uint64_t plainRunLimit(uint64_t left) const { return plainRunLimit(left, time.cycles); }
    // The same at IOP time `now` (the run loop's copy of time.cycles).
    uint64_t plainRunLimit(uint64_t left, uint64_t now) const {
        return events.limit(left, now, memory.iCtrl != 0);
    }

    enum class Compiled { kGoOn, kStep };

    // Compiled code from c.pc, when the context can enter it: kStep when the next
    // instruction is the interpreter's. An import stub that compiled code reaches is
    // served here and compiled code entered again at once, whenever the run loop would
    // do nothing else in between (`left` is what its budget leaves). Out of line, so
    // that its loop gets registers of its own rather than those of the whole run
    // loop with every host function in it.
    __attribute__((noinline)) Compiled runCompiled(IopCpuState& c, uint32_t left) {
        // How far compiled code may run before events are looked at; worked out again
        // after each import call served here.
        //
        // Neither compiled code nor the JIT's own work moves steps or IOP time, so both are
        // carried here in registers, stored after each compiled run and read back only
        // after an import handler, which may move them (a nested call runs steps, an
        // event-flag wait moves time): each call then adds to them without first reading
        // back the value it has just stored.
        uint64_t now = time.cycles, stepsNow = steps;
        uint64_t limit = plainRunLimit(left, now);
        // A served import call leaves both clear, whichever way it returns.
        if (c.loadDelayPending || c.inDelaySlot) return Compiled::kStep;
        for (;;) {
            const uint32_t p = c.pc & IopMemory::kAddressMask;
            // A DMA completion reported outside a step is scheduled by the next step, as
            // on the interpreter alone, so that its due time does not move. The return
            // sentinels lie outside RAM: the step ends the run there.
            if ((p & 3) || p >= IopMemory::kRamSize || memory.dmaIrqPending) return Compiled::kStep;
            if (checkInterrupt(c)) return Compiled::kGoOn;
            if (limit == 0) return Compiled::kStep;
            uint32_t reason = kJitExitInterpreter;
            // The tests above are those of the JIT's checked entry: a pc aligned and in
            // RAM, some budget, and the JIT enabled (the run loop's reason to come here).
            // limit <= left, a u32: it fits as it is.
            const uint32_t n = jit.runChecked(c, static_cast<uint32_t>(limit), reason);
            stepsNow += n;
            steps = stepsNow;
            now += n;
            time.cycles = now;
            left -= n;
            if (reason == kJitExitBudget) return Compiled::kGoOn;
            if (reason == kJitExitNoBlock) return jit.compileBlock(c.pc) ? Compiled::kGoOn : Compiled::kStep;
            // Compiled code that spent the budget on the instruction before one it leaves
            // to the interpreter ends the run there, as the interpreter alone would.
            if (left == 0) return Compiled::kGoOn;
            // What the step would test first, before it reaches the stub, gives nothing
            // here: halted is clear (the run loop came in with it clear and compiled code
            // never sets it), and the return sentinels lie outside RAM, where no stub is
            // found, which sends them to the step as its tests would. Its interrupt test
            // is the one above: compiled code changes nothing that test reads (COP0 and
            // the interrupt registers are the interpreter's). A call that ends the run
            // halts the context, which the test of halted below sees as the run loop does.
            bool more = false;
            if (!serveImportStub(c, more)) return Compiled::kStep;
            // The call's own step and every step a nested guest call ran count against
            // the budget, as the run loop counts them on the interpreter alone.
            const uint64_t served = steps - stepsNow;
            if (c.halted || c.yieldRequested || served >= left) return Compiled::kGoOn;
            left -= static_cast<uint32_t>(served);
            stepsNow = steps;
            // IOP time is now the value carried here and the import's cycle, unless the
            // handler moved it (a nested call, an event-flag wait). That is tested rather
            // than read back, so that the next limit, and through the budget the cycles the
            // next compiled run gives, do not wait on the stores just made; the empty asm
            // keeps the compiler from folding both ways into that read.
            if (const uint64_t t = time.cycles; t != now + 1) [[unlikely]] {
                now = t;
            } else {
                ++now;
                asm("" : "+r"(now));
            }
            // With some budget left, no limit means an event is due.
            limit = plainRunLimit(left, now);
            if (limit == 0) return Compiled::kGoOn;
        }
    }

    __attribute__((flatten)) uint32_t run(IopCpuState& c, uint32_t budget) {
        IopCpuState* const saved = currentContext;
        const uint64_t start = steps;
        currentContext = &c;
        time.idle = false;
        struct Restore {
            IopCpuState*& slot;
            IopCpuState* value;
            ~Restore() { slot = value; }
        } restore{currentContext, saved};
        // The run ends on the same test wherever it is made. The steps of the handlers
        // that served events count against the budget as well: a run whose budget they
        // spent ends with them, rather than working out what is left below zero.
        const auto over = [&] { return c.halted || c.yieldRequested || steps - start >= budget; };
        while (!over()) {
            if (memory.iCtrl != 0) {
                if (!events.inDmaCompletion() && time.cycles >= events.nextDmaCompletion()) {
                    processDmaCompletions();
                    if (over()) break;
                }
                if (!events.inCdCallback() && time.cycles >= events.nextCdCallback()) {
                    processCdCallbacks();
                    if (over()) break;
                }
            }
            if (jit.enabled()) {
                // What the budget leaves, below it (the loop ends once it is spent).
                const Compiled next = runCompiled(c, budget - static_cast<uint32_t>(steps - start));
                if (next == Compiled::kStep && !step(c)) break;
                continue;
            }
            // Runs of plain RAM instructions skip the per-step tests: none of them can
            // change what those tests read, and the run ends before the budget or the
            // next due event would have been seen. A DMA completion reported outside a
            // step (a library handler, a test) is scheduled by the next plain step, so its
            // due time counts from there.
            if (const uint64_t plain = plainRunLimit(budget - (steps - start));
                plain && !memory.dmaIrqPending && !interruptReady(c)) {
                const uint64_t n = iopInterpretRun(memory, c, plain);
                steps += n;
                time.cycles += n;
                if (n) continue;
            }
            if (!step(c)) break;
        }
        return static_cast<uint32_t>(steps - start);
    }

    uint32_t callGuest(uint32_t pc, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t gp, uint32_t budget) {
        time.idle = false;
        if (callDepth >= kMaxCallDepth) {
            host.log(kIopLogError,
                     "[IOP] nested call refused at depth " + std::to_string(callDepth) + " pc=0x" + hex(pc));
            return 0;
        }
        const uint32_t depth = callDepth++;
        struct Depth {
            uint32_t& d;
            ~Depth() { --d; }
        } guard{callDepth};
        IopCpuState c;
        c.gpr[4] = a0;
        c.gpr[5] = a1;
        c.gpr[6] = a2;
        c.gpr[7] = a3;
        c.gpr[28] = gp;
        c.gpr[31] = kCallReturn;
        c.pc = pc;
        c.gpr[29] = IopEmulator::nestedCallStack(depth, currentContext ? &currentContext->gpr[29] : nullptr);
        run(c, budget);
        return c.gpr[2];
    }

    uint32_t call(uint32_t pc, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t gp) override {
        return callGuest(pc, a0, a1, a2, a3, gp, kDefaultBudget);
    }
    uint32_t callWithBudget(uint32_t pc, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t gp,
                            uint32_t budget) override {
        return callGuest(pc, a0, a1, a2, a3, gp, budget);
    }

    void syncSpu2() {
        if (time.cycles > spu2SyncCycle && time.cycles - spu2SyncCycle >= kSpu2SyncCycles) {
            memory.spu2().advance(time.cycles - spu2SyncCycle);
            spu2SyncCycle = time.cycles;
        }
    }

    // Due DMA completions, CD callbacks and timer events; answers the next timer event.
    uint64_t serveDueEvents() {
        if (memory.iCtrl == 0) return kNever;
        if (time.cycles >= events.nextDmaCompletion()) processDmaCompletions();
        if (time.cycles >= events.nextCdCallback()) processCdCallbacks();
        uint64_t deadline = timers.nextEventTime(kNever);
        if (time.cycles >= deadline) {
            timers.fireDueEvents(time.cycles, *this);
            deadline = timers.nextEventTime(kNever);
        }
        return deadline;
    }

    // Runs one slice of `thread`, at most `limit` cycles, cut to the next timer event and
    // wake-up while interrupts are on; answers the cycles that passed (at least 1).
    uint64_t runSlice(IopThread& thread, uint64_t limit, uint64_t deadline) {
        uint64_t slice = limit;
        if (memory.iCtrl != 0) {
            if (deadline > time.cycles) slice = std::min(slice, deadline - time.cycles);
            const uint64_t wake = threadManager.nextWakeTime(kNever);
            if (wake > time.cycles) slice = std::min(slice, wake - time.cycles);
            slice = std::min(slice, kSliceCycles);
        } else {
            slice = std::min(slice, kSliceCyclesNoInterrupts);
        }
        slice = std::max<uint64_t>(slice, 1);
        const uint64_t before = time.cycles;
        run(thread.cpu, static_cast<uint32_t>(slice));
        threadManager.switchOut(&thread, kThreadReturn);
        if (time.cycles == before) ++time.cycles;
        return time.cycles - before;
    }

    void advance(uint64_t n) {
        const uint64_t target = time.cycles + n;
        if (time.idle && target < time.idleUntil) {
            time.cycles = target;
            syncSpu2();
            return;
        }
        time.idle = false;
        while (time.cycles < target) {
            const uint64_t deadline = serveDueEvents();
            if (IopThread* thread = threadManager.pickNextThread(time.cycles)) {
                runSlice(*thread, target - time.cycles, deadline);
                continue;
            }
            uint64_t wake = threadManager.nextWakeTime(kNever);
            if (memory.iCtrl != 0) wake = std::min({wake, events.nextDmaCompletion(), events.nextCdCallback(), deadline});
            if (wake > target) {
                time.cycles = target;
                time.idle = true;
                time.idleUntil = wake;
                break;
            }
            time.cycles = std::max(time.cycles + 1, wake);
        }
        syncSpu2();
    }

    IopRpcReply serveRpc(const IopRpcRequest& request) {
        time.idle = false;
        // Ready threads run first (a server thread that was woken reaches its RPC loop);
        // the time they take is repaid from later EE time.
        uint64_t sum = 0;
        while (sum < kRpcDrainCycles) {
            const uint64_t deadline = serveDueEvents();
            IopThread* thread = threadManager.pickNextThread(time.cycles);
            if (!thread) break;
            sum += runSlice(*thread, std::min(kSliceCycles, kRpcDrainCycles - sum), deadline);
        }
        time.cyclesAhead += sum;
        syncSpu2();
        return sif.serveRpc(request, *this);
    }

    IopModuleLoadResult fail() { return IopModuleLoadResult{true, -1, -1}; }

    IopModuleLoadResult loadIrx(std::string_view path, const std::vector<uint8_t>& image, const uint8_t* args,
                                int32_t argLength) {
        time.idle = false;
        std::vector<IopRange> occupied;
        for (const auto& [id, m] : modules) occupied.push_back({m.base, m.base + m.size});
        const IrxLoadInfo info = parseIrxElf(image, memory, arenaCursor, occupied);
        arenaCursor = info.nextArenaCursor;
        if (info.status == kIrxNotMips) {
            host.log(kIopLogError, "[IOP] rejected invalid/non-MIPS IRX ELF");
            return fail();
        }
        if (info.status == kIrxArenaFull) {
            host.log(kIopLogError, "[IOP] module arena exhausted");
            return fail();
        }
        if (info.status != kIrxLoaded) {
            host.log(kIopLogError, "[IOP] refused IRX '" + std::string(path) + "': " + info.error);
            return fail();
        }
        if (!info.relocationsOk) host.log(kIopLogWarning, "[IOP] one or more IRX relocations were unsupported");
        const uint32_t id = nextModuleId++;
        const std::string name = irxModuleName(path);

        // Modules start as main(argc, argv): argv[0] is the module name, the argument
        // bytes give the rest; the block lives in the IOP heap while the start runs.
        const uint32_t length = args && argLength > 0 ? static_cast<uint32_t>(argLength) : 0;
        uint32_t argc = 0;
        const std::vector<uint8_t> probe = buildIrxArgv(0, name, args, length, argc);
        uint32_t block = memory.allocate(static_cast<uint32_t>(std::min<size_t>(probe.size(), 0xFFFFFFFF)), 16);
        uint32_t argv = 0;
        if (block) {
            const std::vector<uint8_t> laid = buildIrxArgv(block, name, args, length, argc);
            memory.writeBlock(block, laid.data(), laid.size());
            argv = block;
            if (memory.dmaIrqPending) scheduleDmaCompletion();
        } else {
            argc = 0;
        }
        const auto start = static_cast<int32_t>(callGuest(info.entry, argc, argv, 0, 0, info.gp, kDefaultBudget));
        if (block) memory.free(block);
        IrxModuleRecord record{id, std::string(path), name, info.base, info.size, info.entry, info.gp,
                               (start & ~2) == 0};
        modules[id] = record;
        std::ostringstream line;
        line << "[IOP] loaded IRX id=" << id << " entry=0x" << std::hex << info.entry << " base=0x" << info.base
             << std::dec << " start=" << start;
        host.log(kIopLogInfo, line.str());
        return IopModuleLoadResult{true, static_cast<int32_t>(id), start};
    }
};

struct PendingIopState {
    IopTime time;
    uint64_t steps = 0, spu2SyncCycle = 0;
    uint32_t nextModuleId = kFirstModuleId, arenaCursor = kIrxArenaBegin;
    std::map<uint32_t, IrxModuleRecord> modules;
    std::vector<DmaCompletion> dma;
    std::multimap<uint64_t, CdCallback> cd;
    std::unique_ptr<PendingIopMemoryState> memory;
    PendingThreadManagerStatePtr threads;
    std::unique_ptr<PendingSifState> sif;
    std::unique_ptr<PendingExportState> exports;
    std::unique_ptr<PendingIntrmanState> intrman;
    std::unique_ptr<PendingTimerState> timers;
    std::unique_ptr<PendingCdState> cdLibrary;
    std::unique_ptr<PendingIomanState> ioman;
};

std::unique_ptr<IopEmulator> IopEmulator::create(IopHost& host) { return std::make_unique<IopEmulator>(host); }

IopEmulator::IopEmulator(IopHost& host) : host_(host), impl_(std::make_unique<Impl>(host, time_)) { reset(); }
IopEmulator::~IopEmulator() = default;

void IopEmulator::reset() { impl_->reset(); }
void IopEmulator::advance(uint64_t iopCycles) { impl_->advance(iopCycles); }
void IopEmulator::syncSpu2() { impl_->syncSpu2(); }

IopRpcReply IopEmulator::serveRpc(const IopRpcRequest& request) { return impl_->serveRpc(request); }

bool IopEmulator::hasRpcServer(uint32_t sid) const { return impl_->sif.hasServer(sid); }

IopModuleLoadResult IopEmulator::loadIrxFromPath(std::string_view guestPath, const uint8_t* args, int32_t argLength) {
    std::vector<uint8_t> image;
    if (!readIrxFile(host_, guestPath, image)) {
        host_.log(kIopLogWarning, "[IOP] failed to open IRX '" + std::string(guestPath) + "'");
        return impl_->fail();
    }
    return impl_->loadIrx(guestPath, image, args, argLength);
}

IopModuleLoadResult IopEmulator::loadIrxFromBuffer(uint32_t eeAddress, const uint8_t* args, int32_t argLength) {
    std::vector<uint8_t> image;
    if (!readIrxFromEeMemory(host_, eeAddress, image)) return impl_->fail();
    return impl_->loadIrx("buffer@0x" + hex(eeAddress), image, args, argLength);
}

IopModuleLoadResult IopEmulator::loadIrx(std::string_view path, const std::vector<uint8_t>& image,
                                         const uint8_t* args, int32_t argLength) {
    return impl_->loadIrx(path, image, args, argLength);
}

uint32_t IopEmulator::nestedCallStack(uint32_t depth, const uint32_t* runningSp) {
    if (depth < kNestedStackLevels) return kNestedStackTop - depth * kNestedStackStride;
    if (runningSp && *runningSp > 0x1F0040) return (*runningSp - 64) & ~15u;
    return kFallbackStack;
}

uint32_t IopEmulator::run(IopCpuState& context, uint32_t budget) { return impl_->run(context, budget); }
int IopEmulator::dispatchImport(const ImportCall& call, IopCpuState& context) {
    return impl_->dispatchImport(call, context);
}
IopMemory& IopEmulator::memory() { return impl_->memory; }
ExportRegistry& IopEmulator::exports() { return impl_->exports; }
ThreadManager& IopEmulator::threadManager() { return impl_->threadManager; }
SifHle& IopEmulator::sif() { return impl_->sif; }
TimrmanHle& IopEmulator::timers() { return impl_->timers; }
IopCdState& IopEmulator::cd() { return *impl_->cd; }
IopGuestExecutor& IopEmulator::executor() { return *impl_; }
IntrmanHle& IopEmulator::intrman() { return impl_->intrman; }
IomanHle& IopEmulator::ioman() { return impl_->ioman; }
const std::map<uint32_t, IrxModuleRecord>& IopEmulator::modules() const { return impl_->modules; }
uint32_t IopEmulator::arenaCursor() const { return impl_->arenaCursor; }

bool IopEmulator::ramRange(uint32_t address, uint64_t length, uint32_t& physical) {
    const uint32_t segment = address & 0xE0000000u;
    if (segment != 0 && segment != 0x80000000u && segment != 0xA0000000u) return false;
    physical = address & 0x1FFFFFFFu;
    return physical < kRamSize && length <= kRamSize - physical;
}

bool IopEmulator::readIopMemory(uint32_t address, void* dst, uint64_t length) const {
    uint32_t p;
    if (!ramRange(address, length, p) || (length && !dst)) return false;
    return impl_->memory.readBlock(p, dst, length);
}

bool IopEmulator::writeIopMemory(uint32_t address, const void* src, uint64_t length) {
    uint32_t p;
    if (!ramRange(address, length, p) || (length && !src)) return false;
    time_.idle = false;
    return impl_->memory.writeBlock(p, src, length);
}

bool IopEmulator::zeroIopMemory(uint32_t address, uint64_t length) {
    uint32_t p;
    if (!ramRange(address, length, p)) return false;
    time_.idle = false;
    return impl_->memory.zeroBlock(p, length);
}

uint32_t IopEmulator::allocateIopHeap(uint32_t size, uint32_t alignment) { return impl_->memory.allocate(size, alignment); }
bool IopEmulator::freeIopHeap(uint32_t address) { return impl_->memory.free(address); }

uint64_t IopEmulator::steps() const { return impl_->steps; }
uint32_t IopEmulator::moduleCount() const { return static_cast<uint32_t>(impl_->modules.size()); }
uint32_t IopEmulator::threadCount() const { return static_cast<uint32_t>(impl_->threadManager.threadCount()); }
uint32_t IopEmulator::rpcServerCount() const { return static_cast<uint32_t>(impl_->sif.serverCount()); }

uint64_t IopEmulator::spu2QueuedFrames() { return impl_->memory.spu2().queuedFrames(); }

uint64_t IopEmulator::spu2PullFrames(int16_t* out, uint64_t frames) { return impl_->memory.spu2().pullFrames(out, frames); }

uint64_t IopEmulator::spu2DropFrames(uint64_t frames, uint64_t crossfadeFrames) {
    return impl_->memory.spu2().dropFrames(frames, crossfadeFrames);
}

// The executor's own fields, then the member pieces: IOP memory, the thread manager, the
// SIF library, the export registry, intrman, the timers, the CD library and ioman.
bool IopEmulator::writeIopState(std::vector<uint8_t>& out, std::string* error) const {
    const Impl& m = *impl_;
    // Loaded modules are what the guest's module list shows: a table the reader would
    // refuse makes the save refuse, never a shortened list.
    if (!stateCountsFit(error,
                        {{"IOP modules", m.modules.size()},
                         {"IOP DMA completions", m.dmaCompletions.size()},
                         {"IOP CD callbacks", m.cdCallbacks.size()}},
                        kMaxStateRecords))
        return false;
    for (const auto& [key, r] : m.modules)
        if (!stateCountsFit(error, {{"IOP module path bytes", r.path.size()}, {"IOP module name bytes", r.name.size()}},
                            kMaxStateString))
            return false;
    const size_t start = out.size();
    ByteWriter w(out);
    w.u32(kExecutorVersion);
    w.u32(static_cast<uint32_t>(m.modules.size()));
    for (const auto& [key, r] : m.modules) {
        w.u32(key);
        w.u32(r.id);
        w.u32(static_cast<uint32_t>(r.path.size()));
        w.bytes(r.path.data(), r.path.size());
        w.u32(static_cast<uint32_t>(r.name.size()));
        w.bytes(r.name.data(), r.name.size());
        w.u32(r.base);
        w.u32(r.size);
        w.u32(r.entry);
        w.u32(r.gp);
        w.u8(r.resident ? 1 : 0);
    }
    w.u32(static_cast<uint32_t>(m.dmaCompletions.size()));
    for (const auto& d : m.dmaCompletions) {
        w.u32(d.interruptNumber);
        w.u64(d.dueCycle);
    }
    w.u32(static_cast<uint32_t>(m.cdCallbacks.size()));
    for (const auto& [due, cb] : m.cdCallbacks) {
        w.u64(due);
        w.u32(cb.func);
        w.u32(cb.gp);
        w.u32(cb.reason);
    }
    w.u32(m.nextModuleId);
    w.u32(m.arenaCursor);
    w.u64(time_.cycles);
    w.u64(m.steps);
    w.u64(time_.eeCycleRemainder);
    w.u64(time_.cyclesAhead);
    w.u64(m.spu2SyncCycle);
    const uint8_t reserved[kReservedBytes] = {};
    w.bytes(reserved, sizeof reserved);
    m.memory.saveState(out);
    m.threadManager.writeState(out);
    m.sif.writeState(out);
    if (!m.exports.writeState(out, error)) {
        out.resize(start);
        return false;
    }
    m.intrman.writeState(out);
    m.timers.writeState(out);
    m.cd->saveState(out);
    m.ioman.writeState(out);
    return true;
}

void PendingIopStateDeleter::operator()(PendingIopState* state) const { delete state; }

PendingIopStatePtr IopEmulator::parseIopState(const uint8_t* data, size_t size, size_t& position) const {
    if (!data || position > size) return nullptr;
    ByteReader r(data, size, position);
    PendingIopStatePtr s(new PendingIopState);
    uint32_t version, count;
    if (!r.u32(version) || version != kExecutorVersion || !r.u32(count) || count > kMaxStateRecords) return nullptr;
    auto readString = [&](std::string& out) { return getLengthText(r, out, kMaxStateString); };
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t key;
        IrxModuleRecord rec;
        uint8_t resident;
        if (!r.u32(key) || !r.u32(rec.id) || !readString(rec.path) || !readString(rec.name) || !r.u32(rec.base) ||
            !r.u32(rec.size) || !r.u32(rec.entry) || !r.u32(rec.gp) || !r.u8(resident))
            return nullptr;
        rec.resident = resident != 0;
        s->modules[key] = std::move(rec);
    }
    if (!r.u32(count) || count > kMaxStateRecords) return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        DmaCompletion d;
        if (!r.u32(d.interruptNumber) || !r.u64(d.dueCycle)) return nullptr;
        s->dma.push_back(d);
    }
    if (!r.u32(count) || count > kMaxStateRecords) return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t due;
        CdCallback cb;
        if (!r.u64(due) || !r.u32(cb.func) || !r.u32(cb.gp) || !r.u32(cb.reason)) return nullptr;
        s->cd.emplace(due, cb);
    }
    if (!r.u32(s->nextModuleId) || !r.u32(s->arenaCursor) || !r.u64(s->time.cycles) || !r.u64(s->steps) ||
        !r.u64(s->time.eeCycleRemainder) || !r.u64(s->time.cyclesAhead) || !r.u64(s->spu2SyncCycle) ||
        !r.skip(kReservedBytes))
        return nullptr;
    if (s->time.eeCycleRemainder > 7) return nullptr;
    size_t p = r.position();
    s->memory = impl_->memory.parseState(data, size, p);
    if (!s->memory) return nullptr;
    s->threads = impl_->threadManager.parseState(data, size, p);
    if (!s->threads) return nullptr;
    s->sif = impl_->sif.parseState(data, size, p);
    if (!s->sif) return nullptr;
    s->exports = impl_->exports.parseState(data, size, p);
    if (!s->exports) return nullptr;
    s->intrman = impl_->intrman.parseState(data, size, p);
    if (!s->intrman) return nullptr;
    s->timers = impl_->timers.parseState(data, size, p);
    if (!s->timers) return nullptr;
    s->cdLibrary = impl_->cd->parseState(data, size, p);
    if (!s->cdLibrary) return nullptr;
    // Last: it reopens host files, which a refusal of an earlier piece would only close.
    s->ioman = impl_->ioman.parseState(data, size, p);
    if (!s->ioman) return nullptr;
    position = p;
    return s;
}

void IopEmulator::commitIopState(PendingIopStatePtr s) {
    if (!s) return;
    Impl& m = *impl_;
    m.memory.commitState(std::move(s->memory));
    m.threadManager.commitState(std::move(s->threads));
    m.sif.commitState(std::move(s->sif));
    m.exports.commitState(std::move(s->exports));
    m.intrman.commitState(std::move(s->intrman));
    m.timers.commitState(std::move(s->timers));
    m.cd->commitState(std::move(s->cdLibrary));
    m.ioman.commitState(std::move(s->ioman));
    m.modules = std::move(s->modules);
    m.dmaCompletions = std::move(s->dma);
    m.cdCallbacks = std::move(s->cd);
    m.events.clear();
    m.events.setNextDmaCompletion(Impl::earliestDmaCompletion(m.dmaCompletions));
    m.events.setNextCdCallback(m.cdCallbacks.empty() ? kNever : m.cdCallbacks.begin()->first);
    m.nextModuleId = s->nextModuleId;
    m.arenaCursor = s->arenaCursor;
    m.steps = s->steps;
    m.spu2SyncCycle = s->spu2SyncCycle;
    m.currentContext = nullptr;
    m.callDepth = 0;
    time_ = s->time;  // idle and idleUntil start cleared
    m.jit.reset();
}

}  // namespace qorv::iop::detail
