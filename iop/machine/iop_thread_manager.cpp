// IOP threads: creation, scheduling by priority, sleep / wake / delay, the system clock
// and the thread manager's save-state piece (which also carries the semaphores and event
// flags of iop_sema.cpp).
#include "iop/machine/iop_thread_manager.h"

#include <algorithm>

#include "platform/byte_stream.h"
#include "iop/machine/iop_memory.h"
#include "iop/machine/state_piece.h"

namespace qorv::iop::detail {

namespace {
// Names the byte layout that writeState produces and parseState expects. Any change to the order
// or width of a field needs a new number, since parseState rejects a piece whose version differs.
constexpr uint32_t kStateVersion = 1;
constexpr uint32_t kStackSlack = 64;  // the heap block is the stack plus this
// Upper bound for a state byte read from a save state. It must stay the last value of
// IopThreadState, or parseState would refuse valid threads.
constexpr uint32_t kMaxThreadState = kThreadExited;
constexpr uint32_t kNoneFound = static_cast<uint32_t>(-1);

// Forces a priority into 1 to 126: 0 becomes 1, 200 becomes 126, and 40 stays 40.
uint32_t clampPriority(uint32_t p) { return p == 0 ? ThreadManager::kMinPriority : std::min(p, ThreadManager::kMaxPriority); }

// Status codes of the status block by thread state.
uint32_t statusCode(uint8_t state) {
    // The four blocked states share code 4; waitType tells them apart. Dormant and exited threads
    // fall to the default, 16.
    switch (state) {
        case kThreadReady: return 2;
        case kThreadRunning: return 1;
        case kThreadSuspended: return 8;
        case kThreadSleeping:
        case kThreadDelayed:
        case kThreadWaitSema:
        case kThreadWaitEventFlag: return 4;
        default: return 16;
    }
}

uint32_t waitType(uint8_t state) {
    switch (state) {
        case kThreadSleeping: return 1;
        case kThreadDelayed: return 2;
        case kThreadWaitSema: return 3;
        case kThreadWaitEventFlag: return 4;
        default: return 0;
    }
}
}  // namespace

// A parsed save state that is not yet live. parseState fills it and commitState moves it into the
// manager, so a piece that fails halfway leaves the running threads as they were.
struct PendingThreadManagerState {
    uint32_t nextThreadId = 1, nextSemaphoreId = 1, nextEventFlagId = 1, currentId = 0;
    uint64_t wakeHint = ThreadManager::kNever;
    bool exitDeletePending = false;
    std::vector<std::unique_ptr<IopThread>> threads;
    std::map<uint32_t, IopSemaphore> semaphores;
    std::map<uint32_t, IopEventFlag> eventFlags;
};

// Defined here because the header only declares the struct, and delete needs the complete type.
void PendingThreadManagerStateDeleter::operator()(PendingThreadManagerState* state) const { delete state; }

ThreadManager::ThreadManager(IopMemory& memory) : memory_(memory) {}
ThreadManager::~ThreadManager() = default;

void ThreadManager::reset() {
    // Stack blocks are not freed: the IOP memory is reset beside the manager.
    threads_.clear();
    semaphores_.clear();
    eventFlags_.clear();
    nextThreadId_ = nextSemaphoreId_ = nextEventFlagId_ = 1;
    // The record this pointed to went with threads_.clear(), so the pointer must not outlive it.
    current_ = nullptr;
    wakeHint_ = earliestWake_ = kNever;
    wakeDirty_ = false;
    exitDeletePending_ = false;
}

IopThread* ThreadManager::findThread(uint32_t id) const {
    for (const auto& t : threads_)
        if (t->id == id) return t.get();
    return nullptr;
}

// A delayed thread that leaves its state by any road but pickNextThread makes the cached
// earliest wake stale.
void ThreadManager::leaveState(IopThread& thread, uint8_t state) {
    if (thread.state == kThreadDelayed) wakeDirty_ = true;
    thread.state = state;
}

// Reads five words at `block`: attr, option, entry, stack size and priority. The answer is the new
// id, or -400 when the table is full or the stack cannot be placed. A failure after the record is
// made drops it with the unique_ptr, so nothing stays in threads_.
uint32_t ThreadManager::createThread(uint32_t block) {
    const uint32_t id = nextThreadId_++;  // taken even when creation fails
    if (threads_.size() >= kMaxObjects) return static_cast<uint32_t>(kIopErrNoMemory);
    auto t = std::make_unique<IopThread>();
    t->id = id;
    t->attr = memory_.read32(block);
    t->option = memory_.read32(block + 4);
    t->entry = memory_.read32(block + 8);
    // Requests below 256 bytes are raised to 256; this size, not the requested one, is what the
    // status block reports and the stack pointer is computed from.
    t->stackSize = std::max(memory_.read32(block + 12), kMinStack);
    t->priority = t->initialPriority = clampPriority(memory_.read32(block + 16));
    // A stack larger than IOP RAM can never be placed; without this test the block size
    // (stack + 64) would wrap to a few bytes and the stack pointer land below the block.
    if (t->stackSize > IopMemory::kRamSize) return static_cast<uint32_t>(kIopErrNoMemory);
    t->stackBase = memory_.allocate(t->stackSize + kStackSlack, 16);
    if (t->stackBase == 0) return static_cast<uint32_t>(kIopErrNoMemory);
    // The record enters the list in its default dormant state, which pickNextThread passes over,
    // so the thread cannot run until function 6 or 7 starts it.
    threads_.push_back(std::move(t));
    return id;
}

// Frees a thread at once, or only marks it when it is the current one. In the first case `thread`
// is a dangling reference after the erase, so callers must not use it again.
void ThreadManager::deleteThread(IopThread& thread) {
    if (&thread == current_) {
        // The run loop still executes this record: it is freed when the slice ends.
        leaveState(thread, kThreadExited);
        exitDeletePending_ = true;
        thread.cpu.halted = 1;
        thread.cpu.yieldRequested = 1;
        return;
    }
    // The dormant state is short-lived; the call matters because a delayed thread being removed
    // must mark the cached earliest wake as stale.
    leaveState(thread, kThreadDormant);
    if (thread.stackBase) memory_.free(thread.stackBase);
    threads_.erase(std::find_if(threads_.begin(), threads_.end(), [&](const auto& t) { return t.get() == &thread; }));
}

// Blocks the current thread until `wakeTime`, an absolute cycle count. Both cached times are
// lowered with min: without the lower wakeHint_, pickNextThread would skip its scan and miss this
// wake. A new delay can only bring the earliest wake forward, so no recomputation is needed.
IopThread* ThreadManager::delayCurrentThread(uint64_t wakeTime, IopCpuState& cpu) {
    if (!current_) return nullptr;
    current_->wakeTime = wakeTime;
    current_->state = kThreadDelayed;
    cpu.yieldRequested = 1;
    wakeHint_ = std::min(wakeHint_, wakeTime);
    earliestWake_ = std::min(earliestWake_, wakeTime);
    return current_;
}

// Blocks without looking at wakeupCount, so wakeups already counted do not cancel this sleep;
// function 24 of handleThbase does use them up.
IopThread* ThreadManager::sleepCurrentThread(IopCpuState& cpu) {
    if (!current_) return nullptr;
    current_->state = kThreadSleeping;
    cpu.yieldRequested = 1;
    return current_;
}

bool ThreadManager::referThreadStatus(uint32_t id, uint32_t address) {
    const IopThread* t = findThread(id);
    if (!t || address == 0) return false;
    // The status block is 12 words, 48 bytes, in this order. For example the state code lands at
    // offset 8, the current priority at 32 and the wakeup count at 44. gpr[28] comes from the
    // thread's own CPU record.
    const uint32_t words[12] = {t->attr,      t->option,          statusCode(t->state), t->entry,
                                t->stackBase, t->stackSize,       t->cpu.gpr[28],       t->initialPriority,
                                t->priority,  waitType(t->state), t->waitId,            static_cast<uint32_t>(t->wakeupCount)};
    for (uint32_t i = 0; i < 12; ++i) memory_.write32(address + 4 * i, words[i]);
    return true;
}

// Makes delayed threads whose time has come ready, then picks the ready thread with the lowest
// priority number; a tie goes to the lower id. With id 1 at priority 20 and ids 2 and 3 at 10, id
// 2 runs. Null means no thread is ready.
IopThread* ThreadManager::pickNextThread(uint64_t now) {
    // wakeHint_ may be earlier than the real next wake, for instance when the delayed thread was
    // woken by other means. That costs one extra scan, which then sets it exactly. It must not be
    // later, or a due thread would stay asleep.
    if (now >= wakeHint_) {
        uint64_t earliest = kNever;
        for (const auto& t : threads_) {
            if (t->state != kThreadDelayed) continue;
            if (t->wakeTime <= now)
                t->state = kThreadReady;
            else
                earliest = std::min(earliest, t->wakeTime);
        }
        wakeHint_ = earliestWake_ = earliest;
        wakeDirty_ = false;
    }
    IopThread* best = nullptr;
    for (const auto& t : threads_) {
        if (t->state != kThreadReady) continue;
        if (!best || t->priority < best->priority || (t->priority == best->priority && t->id < best->id))
            best = t.get();
    }
    if (!best) return nullptr;
    current_ = best;
    best->state = kThreadRunning;
    // Both flags may be left over from the thread's last slice; a yieldRequested still set would
    // end the new slice early.
    best->cpu.halted = 0;
    best->cpu.yieldRequested = 0;
    return best;
}

// Ends a slice: settles the state of the thread that ran, clears current_, and frees the exited
// threads. `sentinel` is the pc value that counts as having returned. `thread` may be null, and
// the cleanup still runs.
void ThreadManager::switchOut(IopThread* thread, uint32_t sentinel) {
    if (thread) {
        // An exited thread stays exited so that the walk below frees it; a halted one
        // (it returned, exited or ran outside RAM) becomes dormant.
        if (thread->state == kThreadExited) {
        } else if (thread->cpu.pc == sentinel || thread->cpu.halted) {
            // Uses leaveState because the thread may have delayed itself before it halted, which
            // would leave its wake time in the cache.
            leaveState(*thread, kThreadDormant);
        } else if (thread->state == kThreadRunning) {
            // Only a thread still marked running goes back to ready. One that went to sleep,
            // delayed itself or was suspended during the slice keeps that state, or its blocking
            // call would have no effect.
            thread->state = kThreadReady;
        }
    }
    // Cleared before the walk below, so current_ does not point to a record the walk frees.
    current_ = nullptr;
    if (!exitDeletePending_) return;
    exitDeletePending_ = false;
    for (auto it = threads_.begin(); it != threads_.end();) {
        if ((*it)->state != kThreadExited) {
            ++it;
            continue;
        }
        if ((*it)->stackBase) memory_.free((*it)->stackBase);
        it = threads_.erase(it);
    }
}

// Gives the earliest wake of a delayed thread, but no later than `limit`, which is also the answer
// when nothing is delayed. The list is scanned only when a thread left the delayed state outside
// pickNextThread; otherwise the cached value is exact.
uint64_t ThreadManager::nextWakeTime(uint64_t limit) {
    if (wakeDirty_) {
        earliestWake_ = kNever;
        for (const auto& t : threads_)
            if (t->state == kThreadDelayed) earliestWake_ = std::min(earliestWake_, t->wakeTime);
        wakeDirty_ = false;
    }
    return std::min(earliestWake_, limit);
}

// Decodes one thread library call. `v0` is a reference into `cpu`, so the answer is written to the
// caller's registers directly. Neighbouring numbers that share a case run the same code, apart
// from the tests on `function`. No call switches threads here: a blocking call changes the state
// and sets yieldRequested, and the switch follows in switchOut and pickNextThread.
bool ThreadManager::handleThbase(uint16_t function, IopCpuState& cpu, uint64_t now) {
    if (function < 4 || function > 41) return false;
    const uint32_t a0 = cpu.gpr[4], a1 = cpu.gpr[5], a2 = cpu.gpr[6];
    uint32_t& v0 = cpu.gpr[2];
    IopThread* target = nullptr;
    // Functions that name a thread in a0 answer -1 when none has that id.
    auto named = [&](uint32_t id) {
        target = findThread(id);
        if (!target) v0 = kNoneFound;
        return target != nullptr;
    };
    switch (function) {
        case 4: v0 = createThread(a0); return true;
        case 5:
            if (named(a0)) {
                // When the thread deletes itself, `cpu` can be the state inside its own record.
                // deleteThread keeps that record until switchOut, which is why writing v0
                // afterwards is still valid.
                deleteThread(*target);
                v0 = 0;
            }
            return true;
        case 6:
        case 7:
            if (named(a0)) {
                leaveState(*target, kThreadReady);
                // A start begins with cleared registers. Function 6 passes a1 as the entry's
                // single argument, function 7 passes a1 and a2, and the starter's gpr[28] is
                // handed on. The state is built aside before it replaces target->cpu.
                IopCpuState fresh;
                fresh.pc = target->entry;
                fresh.gpr[4] = a1;
                fresh.gpr[5] = function == 7 ? a2 : 0;
                fresh.gpr[28] = cpu.gpr[28];
                // Rounds the stack top up to 16 and steps 16 down, so the pointer is aligned and
                // below the top. Base 0x120000 with size 0x104 gives 0x120104, rounded to
                // 0x120110, and a pointer of 0x120100.
                fresh.gpr[29] = ((target->stackBase + target->stackSize + 15) & ~15u) - 16;
                // An entry function that simply returns jumps to this address instead of into
                // code, and switchOut makes a thread found at its sentinel dormant.
                fresh.gpr[31] = kThreadReturn;
                target->cpu = fresh;
                v0 = 0;
            }
            return true;
        case 8:
        case 9:
            if (current_) {
                // Function 8 leaves the thread dormant with its stack, so it can be started again.
                // Function 9 marks it exited, and switchOut then frees record and stack.
                leaveState(*current_, function == 8 ? kThreadDormant : kThreadExited);
                if (function == 9) exitDeletePending_ = true;
                cpu.halted = 1;
                cpu.yieldRequested = 1;
            }
            v0 = 0;
            return true;
        case 10:
        case 11:
            if (named(a0)) {
                // The record and its stack stay allocated, so functions 6 and 7 can start the
                // thread again.
                leaveState(*target, kThreadDormant);
                v0 = 0;
            }
            return true;
        case 12:
        // These numbers are accepted and answer 0 without any other effect.
        case 13:
        case 35:
        case 36:
        case 37:
        case 38:
        case 41: v0 = 0; return true;
        case 14:
        case 15:
            // Id 0 stands for the current thread. Without one, 0 is looked up like any other id.
            // Only the current priority changes; initialPriority keeps the value from creation.
            if (named(a0 == 0 && current_ ? current_->id : a0)) {
                target->priority = clampPriority(a1);
                v0 = 0;
            }
            return true;
        case 16:
        case 17:
            v0 = 0;
            cpu.yieldRequested = 1;
            return true;
        case 18:
        case 19:
            if (named(a0)) {
                // The range covers the values 3 to 6: sleeping, delayed, and waiting for a
                // semaphore or an event flag. It relies on the order of IopThreadState. A thread
                // in another state is left alone, and the answer is still 0.
                if (target->state >= kThreadSleeping && target->state <= kThreadWaitEventFlag)
                    leaveState(*target, kThreadReady);
                v0 = 0;
            }
            return true;
        case 20: v0 = current_ ? current_->id : 0; return true;
        case 21: v0 = 4096; return true;
        case 22:
        case 23: v0 = referThreadStatus(a0, a1) ? 0 : kNoneFound; return true;
        case 24:
            if (current_) {
                // Wakeups that came before the sleep are used up first. After two early wakeups,
                // the next two sleeps return at once and the third one blocks.
                if (current_->wakeupCount > 0) {
                    --current_->wakeupCount;
                } else {
                    current_->state = kThreadSleeping;
                    cpu.yieldRequested = 1;
                }
            }
            v0 = 0;
            return true;
        case 25:
        case 26:
            if (named(a0)) {
                // A sleeping thread becomes ready without touching the count. In any other state
                // the wakeup is saved for a later function 24. Plain assignment is enough, since a
                // sleeping thread has no part in the cached wake time.
                if (target->state == kThreadSleeping)
                    target->state = kThreadReady;
                else
                    ++target->wakeupCount;
                v0 = 0;
            }
            return true;
        case 27:
        case 28:
            if (named(a0)) {
                // Answers the number of saved wakeups and drops them, so the next sleep blocks.
                v0 = static_cast<uint32_t>(target->wakeupCount);
                target->wakeupCount = 0;
            }
            return true;
        case 29:
        case 30:
            if (named(a0)) {
                // leaveState matters here because the target may be delayed; its wake time must no
                // longer count in nextWakeTime.
                leaveState(*target, kThreadSuspended);
                if (target == current_) cpu.yieldRequested = 1;
                v0 = 0;
            }
            return true;
        case 31:
        case 32:
            if (named(a0)) {
                // A thread that is not suspended is left as it is, and the call still answers 0.
                if (target->state == kThreadSuspended) target->state = kThreadReady;
                v0 = 0;
            }
            return true;
        case 33: {
            // Microseconds become cycles, rounded up so the delay is not short: 1 gives 37863999 /
            // 1000000 = 37. A delay of 0 still becomes 1 cycle, which puts the wake after `now`.
            // The 64-bit product holds the largest 32-bit delay.
            const uint64_t ticks = std::max<uint64_t>((uint64_t{a0} * kIopClock + 999999) / 1000000, 1);
            delayCurrentThread(now + ticks, cpu);
            v0 = 0;
            return true;
        }
        case 34:
            // The 64-bit cycle count is stored as two words, low word first; functions 39 and 40
            // use the same layout.
            memory_.write32(a0, static_cast<uint32_t>(now));
            memory_.write32(a0 + 4, static_cast<uint32_t>(now >> 32));
            v0 = 0;
            return true;
        case 39: {
            // Rounds down, unlike the delay above: 1 microsecond gives 36 cycles, and 1000000 give
            // 36864000.
            const uint64_t c = uint64_t{a0} * kIopClock / 1000000;
            memory_.write32(a1, static_cast<uint32_t>(c));
            memory_.write32(a1 + 4, static_cast<uint32_t>(c >> 32));
            v0 = 0;
            return true;
        }
        case 40: {
            const uint64_t c = memory_.read32(a0) | uint64_t{memory_.read32(a0 + 4)} << 32;
            const uint64_t t = c * 1000000 / kIopClock;  // the multiply wraps as the kernel's does
            // Splits the time into whole seconds and remaining microseconds; 55296000 cycles are
            // 1500000 microseconds, stored as 1 and 500000. A zero pointer skips that half.
            if (a1) memory_.write32(a1, static_cast<uint32_t>(t / 1000000));
            if (a2) memory_.write32(a2, static_cast<uint32_t>(t % 1000000));
            v0 = 0;
            return true;
        }
        default: return false;
    }
}

// ---- save state ----

void ThreadManager::writeState(std::vector<uint8_t>& out) const {
    // The order and widths here must match parseState field by field, since the piece carries no
    // field names. earliestWake_ and wakeDirty_ are not written, because commitState rebuilds them
    // from the threads.
    ByteWriter w(out);
    w.u32(kStateVersion);
    w.u32(nextThreadId_);
    w.u32(nextSemaphoreId_);
    w.u32(nextEventFlagId_);
    // A pointer has no meaning after a reload, so the id is stored, with 0 for no current thread.
    w.u32(current_ ? current_->id : 0);
    w.u64(wakeHint_);
    w.u8(exitDeletePending_ ? 1 : 0);
    w.u32(static_cast<uint32_t>(threads_.size()));
    for (const auto& t : threads_) {
        w.u32(t->id);
        w.u8(t->state);
        const IopCpuState& c = t->cpu;
        for (uint32_t r : c.gpr) w.u32(r);
        w.u32(c.hi);
        w.u32(c.lo);
        w.u32(c.pc);
        for (uint32_t r : c.cop0) w.u32(r);
        w.u32(c.loadDelayReg);
        w.u32(c.loadDelayValue);
        w.u8(c.loadDelayPending ? 1 : 0);
        w.u8(c.inDelaySlot ? 1 : 0);
        w.u32(c.branchTarget);
        w.u8(c.halted ? 1 : 0);
        w.u8(c.yieldRequested ? 1 : 0);
        w.u8(c.exceptionRaised ? 1 : 0);
        for (uint32_t v : {t->entry, t->stackBase, t->stackSize, t->priority, t->initialPriority, t->option, t->attr})
            w.u32(v);
        w.u64(t->wakeTime);
        for (uint32_t v : {t->waitId, t->waitPattern, t->waitMode, t->waitResultAddress}) w.u32(v);
        w.u32(static_cast<uint32_t>(t->wakeupCount));
    }
    w.u32(static_cast<uint32_t>(semaphores_.size()));
    // The map key is written beside the object's own id, and parseState uses the key to place the
    // entry.
    for (const auto& [key, s] : semaphores_)
        for (uint32_t v : {key, s.id, s.attr, s.option, static_cast<uint32_t>(s.count), static_cast<uint32_t>(s.max)})
            w.u32(v);
    w.u32(static_cast<uint32_t>(eventFlags_.size()));
    for (const auto& [key, f] : eventFlags_)
        for (uint32_t v : {key, f.id, f.bits, f.attr, f.option}) w.u32(v);
}

// Reads one piece from `position` into a separate object. `position` moves only on success, so
// after a null result the caller's offset is unchanged.
PendingThreadManagerStatePtr ThreadManager::parseState(const uint8_t* data, size_t size, size_t& position) const {
    if (!data || position > size) return nullptr;
    ByteReader r(data, size, position);
    PendingThreadManagerStatePtr s(new PendingThreadManagerState);
    uint32_t version, count;
    uint8_t flag;
    // The chain stops at the first short read or bad value. The count is checked before the loop,
    // so damaged data cannot make it build more than 4096 threads.
    if (!r.u32(version) || version != kStateVersion || !r.u32(s->nextThreadId) || !r.u32(s->nextSemaphoreId) ||
        !r.u32(s->nextEventFlagId) || !r.u32(s->currentId) || !r.u64(s->wakeHint) || !r.u8(flag) || !r.u32(count) ||
        count > kMaxObjects)
        return nullptr;
    s->exitDeletePending = flag != 0;
    // Any nonzero byte counts as true, and the stored flag is always exactly true or false.
    auto flagByte = [&](uint8_t& out) {
        uint8_t b;
        if (!r.u8(b)) return false;
        out = b != 0;
        return true;
    };
    for (uint32_t i = 0; i < count; ++i) {
        auto t = std::make_unique<IopThread>();
        IopCpuState& c = t->cpu;
        if (!r.u32(t->id) || !r.u8(t->state) || t->state > kMaxThreadState) return nullptr;
        for (uint32_t& g : c.gpr)
            if (!r.u32(g)) return nullptr;
        if (!r.u32(c.hi) || !r.u32(c.lo) || !r.u32(c.pc)) return nullptr;
        for (uint32_t& g : c.cop0)
            if (!r.u32(g)) return nullptr;
        uint32_t wakeups;
        if (!r.u32(c.loadDelayReg) || !r.u32(c.loadDelayValue) || !flagByte(c.loadDelayPending) ||
            !flagByte(c.inDelaySlot) || !r.u32(c.branchTarget) || !flagByte(c.halted) || !flagByte(c.yieldRequested) ||
            !flagByte(c.exceptionRaised) || !r.u32(t->entry) || !r.u32(t->stackBase) || !r.u32(t->stackSize) ||
            !r.u32(t->priority) || !r.u32(t->initialPriority) || !r.u32(t->option) || !r.u32(t->attr) ||
            !r.u64(t->wakeTime) || !r.u32(t->waitId) || !r.u32(t->waitPattern) || !r.u32(t->waitMode) ||
            !r.u32(t->waitResultAddress) || !r.u32(wakeups))
            return nullptr;
        // Register 0 of a MIPS CPU always reads as zero, so a nonzero value from the data must not
        // enter the state.
        c.gpr[0] = 0;
        t->wakeupCount = static_cast<int32_t>(wakeups);
        s->threads.push_back(std::move(t));
    }
    if (!r.u32(count) || count > kMaxObjects) return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t key, cnt, max;
        IopSemaphore sem;
        if (!r.u32(key) || !r.u32(sem.id) || !r.u32(sem.attr) || !r.u32(sem.option) || !r.u32(cnt) || !r.u32(max))
            return nullptr;
        sem.count = static_cast<int32_t>(cnt);
        sem.max = static_cast<int32_t>(max);
        // A key that appears twice keeps the later entry.
        s->semaphores[key] = sem;
    }
    if (!r.u32(count) || count > kMaxObjects) return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t key;
        IopEventFlag f;
        if (!r.u32(key) || !r.u32(f.id) || !r.u32(f.bits) || !r.u32(f.attr) || !r.u32(f.option)) return nullptr;
        s->eventFlags[key] = f;
    }
    // A current id that names no thread in the piece makes it invalid; otherwise commitState would
    // quietly end up without a current thread.
    if (s->currentId != 0 &&
        std::none_of(s->threads.begin(), s->threads.end(), [&](const auto& t) { return t->id == s->currentId; }))
        return nullptr;
    position = r.position();
    return s;
}

void ThreadManager::commitState(PendingThreadManagerStatePtr s) {
    if (!s) return;
    // The replaced records are dropped without freeing their stacks: the IOP memory is
    // restored beside the manager.
    threads_ = std::move(s->threads);
    semaphores_ = std::move(s->semaphores);
    eventFlags_ = std::move(s->eventFlags);
    nextThreadId_ = s->nextThreadId;
    nextSemaphoreId_ = s->nextSemaphoreId;
    nextEventFlagId_ = s->nextEventFlagId;
    // Must follow the move of threads_, because findThread searches the live list and current_ has
    // to point into the new records.
    current_ = s->currentId ? findThread(s->currentId) : nullptr;
    earliestWake_ = kNever;
    for (const auto& t : threads_)
        if (t->state == kThreadDelayed) earliestWake_ = std::min(earliestWake_, t->wakeTime);
    // Takes the earlier of the stored hint and the actual earliest wake, so a stored hint that is
    // too late cannot make pickNextThread miss a delayed thread.
    wakeHint_ = std::min(earliestWake_, s->wakeHint);
    wakeDirty_ = true;
    exitDeletePending_ = s->exitDeletePending;
}

bool ThreadManager::readState(const uint8_t* data, size_t size, size_t& position) {
    return readStatePiece(*this, data, size, position);
}

}  // namespace qorv::iop::detail
