// The "EESC" save-state payload: the whole guest-kernel state of EeScheduler (threads,
// ready queues, kernel objects, interrupt handlers, counters, guest time and pending
// events), little-endian. Nested invocations and wait continuations are host state and
// are not part of it: saving happens only at a quiescent safe point.
//
// The reader parses and checks everything into temporaries first, including that every
// id a queue or waiter list names is a restored thread in the matching state and that
// every thread is found where its own state places it, and only then replaces the
// running state in one step; a refused payload changes nothing.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>

#include "platform/byte_stream.h"
#include "kernel/ee_scheduler.h"
#include "runtime/ps2_runtime.h"

namespace {

constexpr uint32_t kFormatVersion = 1;
constexpr uint32_t kContextSize = sizeof(R5900Context);
constexpr uint32_t kMaxCount = 4096;

bool readCount(ByteReader& r, uint32_t& n) { return r.u32(n) && n <= kMaxCount; }
bool readBool(ByteReader& r, bool& v) {
    uint8_t b;
    if (!r.u8(b) || b > 1) return false;
    v = b != 0;
    return true;
}

void writeResume(ByteWriter& w, const EeResumeRecord& rec) {
    w.u8(rec.kind);
    for (uint32_t v : rec.values) w.u32(v);
}
bool readResume(ByteReader& r, EeResumeRecord& rec) {
    if (!r.u8(rec.kind) || rec.kind > 2) return false;
    for (uint32_t& v : rec.values)
        if (!r.u32(v)) return false;
    return true;
}

void writeThread(ByteWriter& w, int32_t key, const EeThread& t) {
    w.i32(key);
    w.i32(t.id);
    w.bytes(&t.context, kContextSize);
    w.u32(t.entry);
    w.u32(t.stack);
    w.i32(t.stackSize);
    w.u32(t.gp);
    w.u32(t.attr);
    w.u32(t.option);
    w.u32(t.startArgument);
    w.i32(t.initialPriority);
    w.i32(t.currentPriority);
    w.u8(static_cast<uint8_t>(t.status));
    w.i32(t.suspendCount);
    w.i32(t.wakeupCount);
    w.u8(t.ownsStack ? 1 : 0);
    w.u32(t.reserved);
    w.u8(static_cast<uint8_t>(t.wait.kind));
    w.u8(static_cast<uint8_t>(t.wait.target.index()));
    if (const int32_t* sema = std::get_if<int32_t>(&t.wait.target)) {
        w.i32(*sema);
    } else if (const auto* ev = std::get_if<EeEventWaitTarget>(&t.wait.target)) {
        w.i32(ev->eventFlagId);
        w.u32(ev->pattern);
        w.u32(ev->mode);
        w.u32(ev->resultAddress);
    } else if (const auto* vs = std::get_if<EeVsyncWaitTarget>(&t.wait.target)) {
        w.u64(vs->targetCount);
        w.i32(vs->result);
    } else if (const auto* ex = std::get_if<EeExternalWaitTarget>(&t.wait.target)) {
        w.i32(ex->key);
        w.u64(ex->value);
    }
    writeResume(w, t.wait.resume);
    writeResume(w, t.pendingResume);
}

// The target alternative a wait kind needs; -1 for the kinds that accept any.
int requiredAlternative(EeWaitKind kind) {
    switch (kind) {
    case EeWaitKind::SEMA: return 1;
    case EeWaitKind::EVENT: return 2;
    case EeWaitKind::VSYNC: return 3;
    case EeWaitKind::EXTERNAL:
    case EeWaitKind::MPEG: return 4;
    default: return -1;
    }
}

bool readThread(ByteReader& r, int32_t& key, EeThread& t) {
    uint8_t status, waitKind, alternative;
    if (!r.i32(key) || !r.i32(t.id) || !r.bytes(&t.context, kContextSize)) return false;
    if (!r.u32(t.entry) || !r.u32(t.stack) || !r.i32(t.stackSize) || !r.u32(t.gp) || !r.u32(t.attr) ||
        !r.u32(t.option) || !r.u32(t.startArgument))
        return false;
    if (!r.i32(t.initialPriority) || !r.i32(t.currentPriority)) return false;
    if (t.initialPriority < 0 || t.initialPriority >= EeScheduler::kPriorityCount || t.currentPriority < 0 ||
        t.currentPriority >= EeScheduler::kPriorityCount)
        return false;
    if (!r.u8(status) || status > static_cast<uint8_t>(EeThreadStatus::DORMANT)) return false;
    t.status = static_cast<EeThreadStatus>(status);
    if (!r.i32(t.suspendCount) || !r.i32(t.wakeupCount) || !readBool(r, t.ownsStack) || !r.u32(t.reserved))
        return false;
    if (!r.u8(waitKind) || waitKind > static_cast<uint8_t>(EeWaitKind::MPEG)) return false;
    if (!r.u8(alternative) || alternative > 4) return false;
    t.wait.kind = static_cast<EeWaitKind>(waitKind);
    const int required = requiredAlternative(t.wait.kind);
    if (required >= 0 && alternative != required) return false;
    switch (alternative) {
    case 0: t.wait.target = std::monostate{}; break;
    case 1: {
        int32_t id;
        if (!r.i32(id)) return false;
        t.wait.target = id;
        break;
    }
    case 2: {
        EeEventWaitTarget ev;
        if (!r.i32(ev.eventFlagId) || !r.u32(ev.pattern) || !r.u32(ev.mode) || !r.u32(ev.resultAddress))
            return false;
        t.wait.target = ev;
        break;
    }
    case 3: {
        EeVsyncWaitTarget vs;
        if (!r.u64(vs.targetCount) || !r.i32(vs.result)) return false;
        t.wait.target = vs;
        break;
    }
    default: {
        EeExternalWaitTarget ex;
        if (!r.i32(ex.key) || !r.u64(ex.value)) return false;
        t.wait.target = ex;
        break;
    }
    }
    return readResume(r, t.wait.resume) && readResume(r, t.pendingResume);
}

void writeHandlers(ByteWriter& w, const std::unordered_map<int32_t, EeHandlerRecord>& table) {
    w.u32(static_cast<uint32_t>(table.size()));
    // In key order: a hash table's own order depends on its history, and a state saved,
    // restored and saved again must give the same bytes.
    std::map<int32_t, const EeHandlerRecord*> sorted;
    for (const auto& [key, h] : table) sorted.emplace(key, &h);
    for (const auto& [key, hp] : sorted) {
        const EeHandlerRecord& h = *hp;
        w.i32(key);
        w.i32(h.id);
        w.i32(h.cause);
        w.u32(h.function);
        w.u32(h.argument);
        w.u32(h.gp);
        w.u32(h.sp);
        w.u8(h.enabled ? 1 : 0);
        w.i32(h.order);
    }
}

bool readHandlers(ByteReader& r, std::unordered_map<int32_t, EeHandlerRecord>& table) {
    uint32_t n;
    if (!readCount(r, n)) return false;
    table.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        int32_t key;
        EeHandlerRecord h;
        if (!r.i32(key) || !r.i32(h.id) || !r.i32(h.cause) || !r.u32(h.function) ||
            !r.u32(h.argument) || !r.u32(h.gp) || !r.u32(h.sp) || !readBool(r, h.enabled) || !r.i32(h.order))
            return false;
        if (key != h.id || !table.emplace(key, h).second) return false;
    }
    return true;
}

bool isWaiting(const EeThread& t) { return t.status == EeThreadStatus::WAIT || t.status == EeThreadStatus::WAITSUSP; }

bool listed(const std::deque<int32_t>& waiters, int32_t id) {
    return std::find(waiters.begin(), waiters.end(), id) != waiters.end();
}

// Each waiter must be a restored thread that waits on exactly this object, listed once.
template <typename Matches>
bool waitersValid(const std::deque<int32_t>& waiters, const std::map<int32_t, EeThread>& threads, Matches matches) {
    std::set<int32_t> seen;
    for (int32_t id : waiters) {
        auto it = threads.find(id);
        if (it == threads.end() || !isWaiting(it->second) || !matches(it->second) || !seen.insert(id).second)
            return false;
    }
    return true;
}

// Guest time and the pending events must be a schedule the scheduler itself could
// have left: nothing further ahead than the longest alarm, and (once started) exactly
// one vertical-blank start, at most one period ahead and less than one period behind.
// An EE cycle far past the vertical blank would make the pacing fire one blank after
// another without end; an event near 2^63 would hold the idle jump for hours. Every
// clock lies below a ceiling far past any run (2^62 cycles is about 500 years of guest
// time), so the next blank, the blank's end and an alarm's lead never wrap to a cycle
// already due. The slice ends at most one slice ahead (it starts at the EE cycle); a
// later end would keep the running thread from yielding to its equals.
bool clocksAgree(uint64_t eeCycle, uint64_t sliceEnd, uint64_t period, bool started,
                 const std::vector<EeTimedEvent>& events) {
    constexpr uint64_t kLongestLead = uint64_t{0xFFFF} * EeScheduler::kCyclesPerAlarmUnit;
    constexpr uint64_t kCycleCeiling = uint64_t{1} << 62;
    if (eeCycle > kCycleCeiling || sliceEnd > eeCycle + EeScheduler::kSliceCycles) return false;
    uint32_t vsyncStarts = 0;
    for (const EeTimedEvent& e : events) {
        if (e.cycle > kCycleCeiling) return false;
        if (e.cycle > eeCycle && e.cycle - eeCycle > kLongestLead) return false;
        if (e.kind != kEventVsyncStart) continue;
        ++vsyncStarts;
        if (e.cycle > eeCycle ? e.cycle - eeCycle > period : eeCycle - e.cycle >= period) return false;
    }
    return vsyncStarts == (started ? 1u : 0u);
}

struct TimeRow {
    uint64_t cycle, sliceEnd, eventSequence, frameSequence, tick, vsyncRate, vsyncPeriod, rotateLog;
};

}  // namespace

void EeScheduler::saveState(std::vector<uint8_t>& out) {
    ByteWriter w(out);
    w.u32(kFormatVersion);
    w.u32(kContextSize);
    for (const auto& q : readyQueues_) {
        w.u32(static_cast<uint32_t>(q.size()));
        for (int32_t id : q) w.i32(id);
    }
    w.u32(static_cast<uint32_t>(threads_.size()));
    for (const auto& [key, t] : threads_) writeThread(w, key, t);
    w.u32(static_cast<uint32_t>(semaphores_.size()));
    for (const auto& [key, s] : semaphores_) {
        w.i32(key);
        w.i32(s.id);
        w.i32(s.count);
        w.i32(s.maxCount);
        w.i32(s.initialCount);
        w.u32(s.attr);
        w.u32(s.option);
        w.u32(static_cast<uint32_t>(s.waiters.size()));
        for (int32_t id : s.waiters) w.i32(id);
    }
    w.u32(static_cast<uint32_t>(eventFlags_.size()));
    for (const auto& [key, f] : eventFlags_) {
        w.i32(key);
        w.i32(f.id);
        w.u32(f.attr);
        w.u32(f.option);
        w.u32(f.initialBits);
        w.u32(f.bits);
        w.u32(static_cast<uint32_t>(f.waiters.size()));
        for (int32_t id : f.waiters) w.i32(id);
    }
    w.u32(static_cast<uint32_t>(alarms_.size()));
    for (const auto& [key, a] : alarms_) {
        w.i32(key);
        w.i32(a.id);
        w.u16(a.time);
        w.u32(a.handler);
        w.u32(a.argument);
        w.u32(a.gp);
        w.u32(a.sp);
    }
    writeHandlers(w, intc_.records);
    writeHandlers(w, dmac_.records);
    for (int32_t v : {nextThreadId_, nextPseudoThreadId_, nextSemaphoreId_, nextEventFlagId_, nextAlarmId_, intc_.nextId,
                      dmac_.nextId, intc_.headOrder, intc_.tailOrder, dmac_.headOrder, dmac_.tailOrder})
        w.i32(v);
    w.u32(intc_.enableMask);
    w.u32(dmac_.enableMask);
    w.i32(currentThreadId());
    w.u8(requeue_ ? 1 : 0);
    w.u8(requeueToBack_ ? 1 : 0);
    w.u8(interruptFrameRunning_ ? 1 : 0);
    w.u32(latchedTimerBits_);
    for (uint64_t v : {eeCycle_, sliceEnd_, eventSequence_, frameSequence_, tick_.load(), vsyncRate_.load(),
                       vsyncPeriod_, uint64_t{rotateLogCounter_}})
        w.u64(v);
    for (uint32_t v : {vsyncFlagAddress_, vsyncCounterAddress_, vsyncCallback_.function, vsyncCallback_.gp,
                       vsyncCallback_.sp})
        w.u32(v);
    w.u32(static_cast<uint32_t>(stackCache_.size()));
    for (const auto& [key, entry] : stackCache_) {
        w.u64(static_cast<uint64_t>(key));
        w.u32(entry.sp);
    }
    std::lock_guard<std::mutex> lock(schedMutex_);
    w.u32(static_cast<uint32_t>(timedEvents_.size()));
    for (const EeTimedEvent& e : timedEvents_) {
        w.u64(e.cycle);
        w.u8(e.kind);
        w.u32(e.payload);
        w.u64(e.value);
        w.u64(e.sequence);
    }
    w.u32(static_cast<uint32_t>(postedEvents_.size()));
    for (const EePostedEvent& e : postedEvents_) {
        w.u8(e.kind);
        w.u32(e.payload);
        w.u64(e.value);
    }
}

bool EeScheduler::restoreState(const uint8_t* data, size_t size, size_t& position) {
    ByteReader r(data, size, position);
    uint32_t version, contextSize;
    if (!r.u32(version) || version != kFormatVersion || !r.u32(contextSize) || contextSize != kContextSize) return false;

    // --- first pass: everything into temporaries --------------------------------------
    std::array<std::deque<int32_t>, kPriorityCount> queues;
    for (auto& q : queues) {
        uint32_t n;
        if (!readCount(r, n)) return false;
        for (uint32_t i = 0; i < n; ++i) {
            int32_t id;
            if (!r.i32(id)) return false;
            q.push_back(id);
        }
    }

    std::map<int32_t, EeThread> threads;
    uint32_t n;
    if (!readCount(r, n)) return false;
    for (uint32_t i = 0; i < n; ++i) {
        int32_t key;
        EeThread t;
        if (!readThread(r, key, t)) return false;
        if (key != t.id || !threads.emplace(key, std::move(t)).second) return false;
    }

    std::map<int32_t, EeSemaphore> semaphores;
    if (!readCount(r, n)) return false;
    for (uint32_t i = 0; i < n; ++i) {
        int32_t key;
        EeSemaphore s;
        uint32_t w;
        if (!r.i32(key) || !r.i32(s.id) || !r.i32(s.count) || !r.i32(s.maxCount) ||
            !r.i32(s.initialCount) || !r.u32(s.attr) || !r.u32(s.option) || !readCount(r, w))
            return false;
        for (uint32_t k = 0; k < w; ++k) {
            int32_t id;
            if (!r.i32(id)) return false;
            s.waiters.push_back(id);
        }
        if (key != s.id || !semaphores.emplace(key, std::move(s)).second) return false;
    }

    std::map<int32_t, EeEventFlag> eventFlags;
    if (!readCount(r, n)) return false;
    for (uint32_t i = 0; i < n; ++i) {
        int32_t key;
        EeEventFlag f;
        uint32_t w;
        if (!r.i32(key) || !r.i32(f.id) || !r.u32(f.attr) || !r.u32(f.option) || !r.u32(f.initialBits) ||
            !r.u32(f.bits) || !readCount(r, w))
            return false;
        for (uint32_t k = 0; k < w; ++k) {
            int32_t id;
            if (!r.i32(id)) return false;
            f.waiters.push_back(id);
        }
        if (key != f.id || !eventFlags.emplace(key, std::move(f)).second) return false;
    }

    std::map<int32_t, EeAlarm> alarms;
    if (!readCount(r, n)) return false;
    for (uint32_t i = 0; i < n; ++i) {
        int32_t key;
        EeAlarm a;
        if (!r.i32(key) || !r.i32(a.id) || !r.u16(a.time) || !r.u32(a.handler) || !r.u32(a.argument) ||
            !r.u32(a.gp) || !r.u32(a.sp))
            return false;
        if (key != a.id || !alarms.emplace(key, a).second) return false;
    }

    HandlerTable intc, dmac;
    if (!readHandlers(r, intc.records) || !readHandlers(r, dmac.records)) return false;
    int32_t counters[11];
    for (int32_t& c : counters)
        if (!r.i32(c)) return false;
    // Pseudo-thread ids count down from -1; a counter at 0 or above would hand out the id
    // of an ordinary thread.
    if (counters[1] >= 0) return false;
    if (!r.u32(intc.enableMask) || !r.u32(dmac.enableMask)) return false;
    int32_t currentId;
    bool requeue, requeueToBack, interruptFrameRunning;
    uint32_t latched;
    if (!r.i32(currentId) || !readBool(r, requeue) || !readBool(r, requeueToBack) ||
        !readBool(r, interruptFrameRunning) || !r.u32(latched))
        return false;
    TimeRow time{};
    for (uint64_t* v : {&time.cycle, &time.sliceEnd, &time.eventSequence, &time.frameSequence, &time.tick,
                        &time.vsyncRate, &time.vsyncPeriod, &time.rotateLog})
        if (!r.u64(*v)) return false;
    if (time.vsyncRate < 1 || time.vsyncRate > 240 || time.vsyncPeriod < 1000) return false;
    // The period follows from the clock and the rate; any other value is not a state the
    // scheduler makes, and one near 2^64 would wrap the next vertical blank's cycle.
    if (time.vsyncPeriod != (kEeClockHz + time.vsyncRate / 2) / time.vsyncRate) return false;
    uint32_t hooks[5];
    for (uint32_t& h : hooks)
        if (!r.u32(h)) return false;

    std::map<int64_t, StackCacheEntry> stackCache;
    if (!readCount(r, n)) return false;
    for (uint32_t i = 0; i < n; ++i) {
        uint64_t key;
        uint32_t sp;
        if (!r.u64(key) || !r.u32(sp)) return false;
        const int64_t k = static_cast<int64_t>(key);
        const StackCacheEntry entry{static_cast<int32_t>(k >> 32), static_cast<uint32_t>(key & 0xFFFFFFFFu), sp};
        if (!stackCache.emplace(k, entry).second) return false;
    }

    std::vector<EeTimedEvent> timed;
    if (!readCount(r, n)) return false;
    timed.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        EeTimedEvent e;
        if (!r.u64(e.cycle) || !r.u8(e.kind) || e.kind >= 6 || !r.u32(e.payload) || !r.u64(e.value) ||
            !r.u64(e.sequence))
            return false;
        e.deadline = 0;
        timed.push_back(e);
    }
    std::deque<EePostedEvent> posted;
    if (!readCount(r, n)) return false;
    for (uint32_t i = 0; i < n; ++i) {
        EePostedEvent e;
        if (!r.u8(e.kind) || e.kind >= 6 || !r.u32(e.payload) || !r.u64(e.value)) return false;
        posted.push_back(e);
    }

    if (!clocksAgree(time.cycle, time.sliceEnd, time.vsyncPeriod, !threads.empty(), timed)) return false;

    // Cross-checks: every id a queue names must be a restored thread in the state that
    // queue implies, or the restored scheduler would run, wake or free the wrong thread.
    if (currentId != 0) {
        auto it = threads.find(currentId);
        if (it == threads.end() || it->second.status != EeThreadStatus::RUN) return false;
    }
    std::set<int32_t> ready;
    for (int32_t p = 0; p < kPriorityCount; ++p) {
        for (int32_t id : queues[static_cast<size_t>(p)]) {
            auto it = threads.find(id);
            if (it == threads.end() || it->second.status != EeThreadStatus::READY || it->second.currentPriority != p ||
                !ready.insert(id).second)
                return false;
        }
    }
    // And the other direction: what each thread says of itself must be what the queues,
    // the current thread and the objects say of it.
    for (const auto& [id, t] : threads) {
        if (t.suspendCount < 0 || t.wakeupCount < 0) return false;
        if (t.status == EeThreadStatus::READY && ready.count(id) == 0) return false;
        if (t.status == EeThreadStatus::RUN && id != currentId) return false;
        // The next interrupt takes the pseudo-thread counter's id: it must be free.
        if (id < 0 && counters[1] >= id) return false;
        if (!isWaiting(t)) continue;
        if (t.wait.kind == EeWaitKind::SEMA) {
            auto sema = semaphores.find(std::get<int32_t>(t.wait.target));
            if (sema == semaphores.end() || !listed(sema->second.waiters, id)) return false;
        } else if (t.wait.kind == EeWaitKind::EVENT) {
            auto flag = eventFlags.find(std::get<EeEventWaitTarget>(t.wait.target).eventFlagId);
            if (flag == eventFlags.end() || !listed(flag->second.waiters, id)) return false;
        }
    }
    for (const auto& [id, s] : semaphores) {
        const int32_t semaId = id;
        if (!waitersValid(s.waiters, threads, [semaId](const EeThread& t) {
                const int32_t* target = std::get_if<int32_t>(&t.wait.target);
                return t.wait.kind == EeWaitKind::SEMA && target && *target == semaId;
            }))
            return false;
    }
    for (const auto& [id, f] : eventFlags) {
        const int32_t flagId = id;
        if (!waitersValid(f.waiters, threads, [flagId](const EeThread& t) {
                const auto* target = std::get_if<EeEventWaitTarget>(&t.wait.target);
                return t.wait.kind == EeWaitKind::EVENT && target && target->eventFlagId == flagId;
            }))
            return false;
    }

    // --- second pass: commit ------------------------------------------------------------
    readyQueues_ = std::move(queues);
    threads_ = std::move(threads);
    semaphores_ = std::move(semaphores);
    eventFlags_ = std::move(eventFlags);
    alarms_ = std::move(alarms);
    intc_.records = std::move(intc.records);
    dmac_.records = std::move(dmac.records);
    nextThreadId_ = counters[0];
    nextPseudoThreadId_ = counters[1];
    nextSemaphoreId_ = counters[2];
    nextEventFlagId_ = counters[3];
    nextAlarmId_ = counters[4];
    intc_.nextId = counters[5];
    dmac_.nextId = counters[6];
    intc_.headOrder = counters[7];
    intc_.tailOrder = counters[8];
    dmac_.headOrder = counters[9];
    dmac_.tailOrder = counters[10];
    intc_.enableMask = intc.enableMask;
    dmac_.enableMask = dmac.enableMask;
    current_ = currentId != 0 ? findThread(currentId) : nullptr;
    requeue_ = requeue;
    requeueToBack_ = requeueToBack;
    interruptFrameRunning_ = interruptFrameRunning;
    latchedTimerBits_ = latched;
    eeCycle_ = time.cycle;
    sliceEnd_ = time.sliceEnd;
    eventSequence_ = time.eventSequence;
    frameSequence_ = time.frameSequence;
    vsyncRate_.store(time.vsyncRate, std::memory_order_release);
    vsyncPeriod_ = time.vsyncPeriod;
    rotateLogCounter_ = static_cast<uint32_t>(time.rotateLog);
    vsyncFlagAddress_ = hooks[0];
    vsyncCounterAddress_ = hooks[1];
    vsyncCallback_.function = hooks[2];
    vsyncCallback_.gp = hooks[3];
    vsyncCallback_.sp = hooks[4];
    stackCache_ = std::move(stackCache);

    tick_.store(time.tick, std::memory_order_release);
    runtime_.memory().gsRegisters()[GSPrivRegs::VBLANK_COUNT]
        .store(time.tick, std::memory_order_release);
    runtime_.sliceBudget = 0;
    runtime_.sliceExecuted = 0;
    sliceClock_ = EeSliceClock{};

    {
        std::lock_guard<std::mutex> lock(schedMutex_);
        pendingInterrupts_.clear();
        postedEvents_ = std::move(posted);
        timedEvents_ = std::move(timed);
        resync_.store(false, std::memory_order_release);
        resyncDeadlines();
        updateNextEvent();
        const uint64_t next = nextEventCycle_.load(std::memory_order_acquire);
        const bool pending = !postedEvents_.empty() || (next != 0 && eeCycle_ >= next) ||
                             stop_.load(std::memory_order_acquire);
        eventPending_.store(pending, std::memory_order_release);
        notified_.store(!postedEvents_.empty(), std::memory_order_release);
        setYieldRequest(pending);
    }

    bootMirrorCountdown_ = 0;
    lastPublishedTick_ = ~uint64_t{0};
    mirrorBootContext();
    publishSnapshot(true);

    { std::lock_guard<std::mutex> lock(tickMutex_); }
    tickCv_.notify_all();
    schedCv_.notify_all();

    position = r.position();
    return true;
}
