// The EESC payload: a byte-exact round trip of the scheduler and every kernel object,
// checked by a reader of its own written from the payload's layout, and a table of
// malformed payloads that must be refused with the running state untouched.
#include <stdexcept>

#include "tests/kernel/kernel_call_fixture.h"

using namespace kcalltest;

namespace {

// --- an independent reader of the payload layout ----------------------------------------
struct Cursor {
    // Only a reference, so the vector must outlive the cursor.
    const std::vector<uint8_t>& b;
    size_t p = 0;
    void need(size_t n) const {
        // The subtraction would wrap to a huge number if p were past the end; the second test
        // catches that case.
        if (b.size() - p < n || p > b.size()) throw std::out_of_range("short EESC payload");
    }
    // Builds the value from the lowest byte up, for n up to 8. The bytes 70 06 00 00 give 0x670,
    // which is 1648. The position moves only after the length check has passed.
    uint64_t le(size_t n) {
        need(n);
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v |= uint64_t{b[p + i]} << (8 * i);
        p += n;
        return v;
    }
    uint8_t u8() { return static_cast<uint8_t>(le(1)); }
    uint16_t u16() { return static_cast<uint16_t>(le(2)); }
    uint32_t u32() { return static_cast<uint32_t>(le(4)); }
    int32_t i32() { return static_cast<int32_t>(le(4)); }
    uint64_t u64() { return le(8); }
};

// Fields ending in At are byte offsets from the start of the payload, kept so that a test can
// patch exactly that field. The others are decoded values to compare.
struct ThreadView {
    size_t at = 0, contextAt = 0, initialPriorityAt = 0, statusAt = 0, ownsStackAt = 0, waitKindAt = 0, altAt = 0;
    size_t waitResumeAt = 0, pendingResumeAt = 0;
    int32_t key = 0, id = 0, initialPriority = 0, currentPriority = 0, semaId = 0;
    uint32_t entry = 0;
    uint8_t status = 0, waitKind = 0, alt = 0;
};
// Shared by semaphores, event flags and alarms. Alarms have no waiters, so their list stays empty
// and firstWaiterAt stays 0.
struct ObjectView {
    size_t at = 0;
    int32_t key = 0, id = 0;
    std::vector<int32_t> waiters;
    size_t firstWaiterAt = 0;
};
struct HandlerView {
    size_t at = 0, enabledAt = 0;
    int32_t key = 0, id = 0, cause = 0;
    uint32_t function = 0;
};
// One parsed payload. Its offsets are valid for any copy of the same bytes, because patches
// overwrite fields in place and never change the length.
struct PayloadView {
    std::vector<std::vector<int32_t>> ready;
    std::vector<size_t> readyCountAt;
    std::vector<ThreadView> threads;
    std::vector<ObjectView> semaphores, eventFlags, alarms;
    std::vector<HandlerView> intc, dmac;
    size_t countersAt = 0, currentAt = 0, flagsAt = 0, timeAt = 0, stackCacheAt = 0;
    int32_t counters[11] = {};
    uint32_t intcMask = 0, dmacMask = 0;
    int32_t current = 0;
    // The tests use slot 0 as the EE cycle, 1 as the slice end, 4 as the tick, 5 as the vsync rate
    // and 6 as the vsync period.
    uint64_t time[8] = {};
    uint32_t hooks[5] = {};
    std::vector<std::pair<uint64_t, uint32_t>> stackCache;
    std::vector<size_t> timedKindAt, postedKindAt;
    std::vector<uint64_t> timedCycles;
    size_t end = 0;
};

// A resume record takes 17 bytes: a kind byte and four words. It is skipped here; tests patch its
// kind through the offset noted by the caller.
void readResume(Cursor& c) {
    c.u8();
    for (int i = 0; i < 4; ++i) c.u32();
}

// Reads a count and then records of 33 bytes each. The INTC and the DMAC table share this form and
// follow one another in the payload.
std::vector<HandlerView> readHandlerTable(Cursor& c) {
    std::vector<HandlerView> out(c.u32());
    for (HandlerView& h : out) {
        h.at = c.p;
        h.key = c.i32();
        h.id = c.i32();
        h.cause = c.i32();
        h.function = c.u32();
        c.u32();  // argument
        c.u32();  // gp
        c.u32();  // sp
        h.enabledAt = c.p;
        c.u8();
        c.i32();  // order
    }
    return out;
}

// The payload has no section marks, so each field has to be read in its place even when its value
// is not kept. One field too many or too few would shift everything after it.
PayloadView parsePayload(const std::vector<uint8_t>& bytes) {
    Cursor c{bytes};
    PayloadView v;
    // The version word comes first, then the size of a thread's register context. The || reads
    // them in that order.
    if (c.u32() != 1 || c.u32() != 1648) throw std::runtime_error("EESC header");
    // One queue for each priority from 0 to 127. An empty queue still takes four bytes for its
    // count.
    for (int p = 0; p < 128; ++p) {
        // The offset of the count, so the first id of a queue that is not empty lies 4 bytes
        // further on.
        v.readyCountAt.push_back(c.p);
        std::vector<int32_t> q(c.u32());
        for (int32_t& id : q) id = c.i32();
        v.ready.push_back(std::move(q));
    }
    v.threads.resize(c.u32());
    for (ThreadView& t : v.threads) {
        t.at = c.p;
        t.key = c.i32();
        t.id = c.i32();
        t.contextAt = c.p;
        // The context is stored as one raw block. Its length is checked by hand because the
        // position is moved without going through le().
        c.need(1648);
        c.p += 1648;
        t.entry = c.u32();
        for (int i = 0; i < 6; ++i) c.u32();  // stack, size, gp, attr, option, start argument
        t.initialPriorityAt = c.p;
        t.initialPriority = c.i32();
        t.currentPriority = c.i32();
        // The status is a single byte, so the suspend count starts 1 byte after it and the wakeup
        // count 5 bytes after it. The malformed-payload cases rely on these distances.
        t.statusAt = c.p;
        t.status = c.u8();
        c.i32();  // suspend count
        c.i32();  // wakeup count
        t.ownsStackAt = c.p;
        c.u8();
        c.u32();  // reserved
        t.waitKindAt = c.p;
        t.waitKind = c.u8();
        t.altAt = c.p;
        t.alt = c.u8();
        // The alternative decides how many bytes follow: none for 0, 4 for 1, 16 for 2 and 12 for
        // 3 or 4. An unknown one has no known length, so reading cannot go on.
        switch (t.alt) {
        case 0: break;
        case 1: t.semaId = c.i32(); break;
        case 2: c.i32(), c.u32(), c.u32(), c.u32(); break;
        case 3: c.u64(), c.i32(); break;
        case 4: c.i32(), c.u64(); break;
        default: throw std::runtime_error("target alternative");
        }
        t.waitResumeAt = c.p;
        readResume(c);
        t.pendingResumeAt = c.p;
        readResume(c);
    }
    v.semaphores.resize(c.u32());
    for (ObjectView& s : v.semaphores) {
        s.at = c.p;
        s.key = c.i32();
        s.id = c.i32();
        for (int i = 0; i < 5; ++i) c.u32();  // count, max, initial, attr, option
        s.waiters.resize(c.u32());
        s.firstWaiterAt = c.p;
        for (int32_t& id : s.waiters) id = c.i32();
    }
    v.eventFlags.resize(c.u32());
    for (ObjectView& f : v.eventFlags) {
        f.at = c.p;
        f.key = c.i32();
        f.id = c.i32();
        for (int i = 0; i < 4; ++i) c.u32();  // attr, option, initial bits, bits
        f.waiters.resize(c.u32());
        f.firstWaiterAt = c.p;
        for (int32_t& id : f.waiters) id = c.i32();
    }
    v.alarms.resize(c.u32());
    for (ObjectView& a : v.alarms) {
        a.at = c.p;
        a.key = c.i32();
        a.id = c.i32();
        c.u16();
        for (int i = 0; i < 4; ++i) c.u32();
    }
    v.intc = readHandlerTable(c);
    v.dmac = readHandlerTable(c);
    v.countersAt = c.p;
    for (int32_t& k : v.counters) k = c.i32();
    v.intcMask = c.u32();
    v.dmacMask = c.u32();
    v.currentAt = c.p;
    v.current = c.i32();
    v.flagsAt = c.p;
    c.u8(), c.u8(), c.u8();
    c.u32();  // latched timer bits
    v.timeAt = c.p;
    for (uint64_t& t : v.time) t = c.u64();
    for (uint32_t& h : v.hooks) h = c.u32();
    v.stackCacheAt = c.p;
    v.stackCache.resize(c.u32());
    for (auto& [key, sp] : v.stackCache) {
        key = c.u64();
        sp = c.u32();
    }
    const uint32_t timed = c.u32();
    for (uint32_t i = 0; i < timed; ++i) {
        v.timedCycles.push_back(c.u64());
        // Noted after the 8-byte cycle, so the cycle of timed event k starts at timedKindAt[k] -
        // 8.
        v.timedKindAt.push_back(c.p);
        c.u8(), c.u32(), c.u64(), c.u64();
    }
    const uint32_t posted = c.u32();
    for (uint32_t i = 0; i < posted; ++i) {
        // Posted events carry no cycle, so their record starts with the kind and takes 13 bytes.
        v.postedKindAt.push_back(c.p);
        c.u8(), c.u32(), c.u64();
    }
    // Compared with the size of the buffer to show that no bytes follow the last section.
    v.end = c.p;
    return v;
}

// Overwrites four bytes, lowest first, without checking bounds. The offset has to come from a
// parse of the same payload.
void patch32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void patch64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Moves guest time whole: the EE cycle, the slice end and every timed event keep their
// distances, the EE cycle lands on `cycle`.
void shiftClocks(std::vector<uint8_t>& b, const PayloadView& v, uint64_t cycle) {
    // Unsigned, so a shift to an earlier cycle works too: the difference wraps and the additions
    // wrap back.
    const uint64_t delta = cycle - v.time[0];
    patch64(b, v.timeAt, v.time[0] + delta);
    patch64(b, v.timeAt + 8, v.time[1] + delta);
    for (size_t k = 0; k < v.timedKindAt.size(); ++k) patch64(b, v.timedKindAt[k] - 8, v.timedCycles[k] + delta);
}

constexpr uint32_t kHandler = 0x260000;
void handler(uint8_t*, R5900Context& ctx, PS2Runtime&) { ctx.pc = guestGpr32(ctx, r5900::kRegRa); }

}  // namespace

class EescChunkTest : public KernelCallFixture {
protected:
    // The function is bound before each test because an alarm needs a handler with a function
    // behind it. Tests also call SetUp midway to go on with a fresh scheduler.
    void SetUp() override {
        KernelCallFixture::SetUp();
        bind(kHandler, handler);
    }
    // saveState appends to the vector it gets, so an empty one yields the bare payload.
    std::vector<uint8_t> save() {
        std::vector<uint8_t> out;
        s().saveState(out);
        return out;
    }
    // pos is both input and output: it moves to the end of the payload on success and stays where
    // it was on refusal.
    bool restore(const std::vector<uint8_t>& bytes, size_t& pos) {
        return s().restoreState(bytes.data(), bytes.size(), pos);
    }
    // Thread 1 running, 2 READY, 3 on a semaphore, 4 on an event flag, 5 suspended in a
    // sleep, a pseudo-thread; an alarm, handlers, a stack-cache entry and a posted event.
    void buildRichState() {
        bootCurrent();
        // Puts a thread straight into the table as DORMANT, without a kernel call, so the thread
        // id counter stays at 2 although ids up to 6 exist.
        auto addThread = [&](int32_t id, int32_t prio) -> EeThread& {
            EeThread t;
            t.id = id;
            t.context = makeKernelDefaultContext();
            t.context.pc = kHandler;
            // A different register value for each thread, such as 0x3333 for thread 3, so that
            // mixed-up contexts would show in the saved bytes.
            t.context.gpr[16].lo = 0x1111u * static_cast<uint32_t>(id);
            t.entry = kHandler;
            t.initialPriority = t.currentPriority = prio;
            t.status = EeThreadStatus::DORMANT;
            t.reserved = 0;
            return s().threads().emplace(id, std::move(t)).first->second;
        };
        s().makeReady(addThread(2, 10), false);
        const int32_t sema = s().createSemaphore(0, 3, 0x10, 0x20);
        const int32_t flag = s().createEventFlag(0x5, 0x2, 0x30);
        EeThread& t3 = addThread(3, 12);
        t3.status = EeThreadStatus::WAIT;
        t3.wait.kind = EeWaitKind::SEMA;
        // The wait target and the semaphore's waiter list have to name each other; restore refuses
        // a payload in which only one side does. The event-flag wait below follows the same rule.
        t3.wait.target = sema;
        s().findSemaphore(sema)->waiters.push_back(3);
        EeThread& t4 = addThread(4, 12);
        t4.status = EeThreadStatus::WAITSUSP;
        t4.suspendCount = 1;
        t4.wait.kind = EeWaitKind::EVENT;
        t4.wait.target = EeEventWaitTarget{flag, 0x8, 0x11, 0x100400};
        s().findEventFlag(flag)->waiters.push_back(4);
        EeThread& t5 = addThread(5, 40);
        t5.status = EeThreadStatus::WAIT;
        t5.wait.kind = EeWaitKind::VSYNC;
        // Threads 3 to 6 use target alternatives 1 to 4 in turn: semaphore, event flag, vertical
        // blank and external wait.
        t5.wait.target = EeVsyncWaitTarget{7, -1};
        t5.wait.resume.kind = 1;
        // The two resume records differ in kind and in the value slot they fill, so a swap of the
        // records or of their words would be noticed.
        t5.wait.resume.values[0] = 0x123;
        t5.pendingResume.kind = 2;
        t5.pendingResume.values[3] = 9;
        EeThread& t6 = addThread(6, 41);
        t6.status = EeThreadStatus::WAIT;
        t6.wait.kind = EeWaitKind::MPEG;
        t6.wait.target = EeExternalWaitTarget{1, 0xABCDEF0123ull};
        t6.ownsStack = true;
        t6.stack = 0x800000;
        t6.stackSize = 0x1000;
        s().interruptThread();  // pseudo-thread -1, DORMANT
        // A failing ASSERT returns from this function only; the calling test would go on with a
        // partly built state.
        ASSERT_NE(s().setAlarm(5, kHandler, 1, 2, 3), 0xFFFFFFFFu);
        s().addHandler(EeHandlerKind::INTC, 2, kHandler, true, 4, 5, 6);
        s().addHandler(EeHandlerKind::INTC, 3, kHandler, false, 7, 8, 9);
        s().addHandler(EeHandlerKind::DMAC, 5, kHandler, true, 1, 1, 1);
        s().setHandlerEnabled(EeHandlerKind::INTC, 1, false);
        // Clears bit 5 of the DMAC mask, which is then expected to be 0xFFFFFFDF.
        s().setInterruptEnabled(EeHandlerKind::DMAC, 5, false);
        s().acquireInvocationStack();
        s().setVSyncFlagAddresses(0x100500, 0x100508);
        s().setVSyncCallback(kHandler, 0x4444);
        // Carries the same pair as thread 6's wait target. It must stay unserved until the save,
        // or the posted queue would be empty.
        s().postEvent(kEventExternalWake, 1, 0xABCDEF0123ull);
    }
};

TEST_F(EescChunkTest, RoundTripIsByteExactAndMatchesTheLayout) {
    buildRichState();
    const std::vector<uint8_t> first = save();
    const PayloadView v = parsePayload(first);
    EXPECT_EQ(v.end, first.size()) << "nothing follows the posted-event queue";
    // The pseudo-thread and threads 1 to 6.
    ASSERT_EQ(v.threads.size(), 7u);
    EXPECT_EQ(v.threads[0].id, -1) << "table order: the pseudo-thread first";
    EXPECT_EQ(v.threads[1].id, 1);
    EXPECT_EQ(v.current, 1);
    EXPECT_EQ(v.ready[10], (std::vector<int32_t>{2}));
    ASSERT_EQ(v.semaphores.size(), 1u);
    EXPECT_EQ(v.semaphores[0].waiters, (std::vector<int32_t>{3}));
    EXPECT_EQ(v.eventFlags[0].waiters, (std::vector<int32_t>{4}));
    EXPECT_EQ(v.alarms.size(), 1u);
    ASSERT_EQ(v.intc.size(), 2u);
    EXPECT_EQ(v.intc[0].cause, 2);
    EXPECT_EQ(v.dmac.size(), 1u);
    EXPECT_EQ(v.dmacMask, ~(1u << 5));
    EXPECT_EQ(v.counters[0], 2) << "thread id counter";
    EXPECT_EQ(v.counters[1], -2) << "pseudo-thread counter";
    EXPECT_EQ(v.counters[8], 1001) << "INTC tail order";
    EXPECT_EQ(v.counters[7], -1) << "INTC head order";
    EXPECT_EQ(v.time[5], 60u) << "vsync rate";
    EXPECT_EQ(v.hooks[2], kHandler);
    EXPECT_EQ(v.hooks[3], 0x4444u);
    ASSERT_EQ(v.stackCache.size(), 1u);
    EXPECT_EQ(v.stackCache[0].first, (uint64_t{1} << 32) | 0);
    // Index 0 is the vsync start and index 1 the alarm. The clock tests below patch the events by
    // these positions.
    EXPECT_EQ(v.timedKindAt.size(), 2u) << "the first vsync start and the alarm";
    EXPECT_EQ(v.postedKindAt.size(), 1u);
    R5900Context ctx;
    // Entry 3 is thread 3, since -1, 1 and 2 come before it. The bytes are copied out because the
    // offset need not be aligned for a context.
    std::memcpy(&ctx, first.data() + v.threads[3].contextAt, sizeof ctx);
    EXPECT_EQ(ctx.pc, kHandler);
    EXPECT_EQ(ctx.status, 0x10001u);

    // Into a scheduler that is running something else entirely.
    SetUp();
    bootCurrent(0x200000);
    // Something the restored state must not contain. If it survived, the second save would differ
    // from the first.
    s().createSemaphore(9, 9, 9, 9);
    size_t pos = 0;
    ASSERT_TRUE(restore(first, pos));
    EXPECT_EQ(pos, first.size());
    // Shows in one comparison that nothing was lost, added or left over from the scheduler that
    // was running.
    EXPECT_EQ(save(), first) << "saved again after restore: byte for byte the same";
    EXPECT_EQ(s().currentThreadId(), 1);
    EXPECT_EQ(s().findThread(5)->pendingResume.kind, 2);
    EXPECT_EQ(s().findThread(6)->ownsStack, true);
    EXPECT_EQ(s().pendingInterrupts().size(), 0u);
    EXPECT_TRUE(s().eventPending()) << "the posted event is served at once";
}

TEST_F(EescChunkTest, RestoreSetsTheVsyncCountAndReschedulesFromTheSavedCycles) {
    bootCurrent();
    std::vector<uint8_t> bytes = save();
    const PayloadView v = parsePayload(bytes);
    // Slot 4 of eight-byte clocks begins 32 bytes in. Only the low word is written, as the high
    // word of a fresh count is 0.
    patch32(bytes, v.timeAt + 4 * 8, 321);  // the tick, fifth of the clocks
    SetUp();
    bootCurrent();
    size_t pos = 0;
    ASSERT_TRUE(restore(bytes, pos));
    EXPECT_EQ(s().vsyncCount(), 321u);
    // The guest reads the count from this register, so restore has to update it together with the
    // scheduler's own count.
    EXPECT_EQ(rt_->memory().gsRegisters()[GSPrivRegs::VBLANK_COUNT], 321u);
    EXPECT_EQ(s().nextEventCycle(), v.timedCycles[0]) << "the restored event keeps its saved cycle";
}

TEST_F(EescChunkTest, StateSavedBeforeStartRestoresToEmptyTables) {
    // Saved before any thread exists. The boot that follows gives restore something to clear, and
    // current thread 0 means that none is running.
    const std::vector<uint8_t> empty = save();
    bootCurrent();
    size_t pos = 0;
    ASSERT_TRUE(restore(empty, pos));
    EXPECT_TRUE(s().threads().empty());
    EXPECT_EQ(s().currentThreadId(), 0);
    EXPECT_EQ(pos, empty.size());
}

TEST_F(EescChunkTest, ReadyQueueOf4096IsAcceptedAnd4097Refused) {
    bootCurrent();
    EeThread& boot = *s().currentThread();
    // Set before thread 1 is queued below, so that it lands in queue 5 with the others and its
    // priority agrees with that queue.
    boot.currentPriority = 5;
    // Ids 2 to 4096 make 4095 threads, and thread 1 brings the queue to exactly 4096.
    for (int32_t id = 2; id <= 4096; ++id) {
        EeThread t;
        t.id = id;
        t.initialPriority = t.currentPriority = 5;
        s().makeReady(s().threads().emplace(id, std::move(t)).first->second, false);
    }
    // Thread 1 in the queue too, and nothing current: 4096 READY threads in queue 5.
    s().makeReady(boot, false);
    std::vector<uint8_t> bytes = save();
    const PayloadView v = parsePayload(bytes);
    ASSERT_EQ(v.ready[5].size(), 4096u);
    // The save still names thread 1 as current although it is READY now. Restore accepts only a
    // RUN thread as current, so the field is cleared.
    patch32(bytes, v.currentAt, 0);
    size_t pos = 0;
    ASSERT_TRUE(restore(bytes, pos));
    // Only the count changes; no id is added to match it.
    patch32(bytes, v.readyCountAt[5], 4097);
    pos = 0;
    EXPECT_FALSE(restore(bytes, pos));
}

TEST_F(EescChunkTest, MalformedPayloadsAreRefusedWithNothingChanged) {
    buildRichState();
    const std::vector<uint8_t> good = save();
    const PayloadView v = parsePayload(good);
    // Looks a thread up by id, because its index depends on the table order, where -1 comes first.
    // The result refers into v.
    auto threadNamed = [&](int32_t id) -> const ThreadView& {
        for (const ThreadView& t : v.threads)
            if (t.id == id) return t;
        throw std::runtime_error("no such thread in the payload");
    };
    using Mutation = std::function<void(std::vector<uint8_t>&)>;
    // Each case spoils a copy of the good payload at offsets taken from v. Some reach a
    // neighbouring field by distance: 4 after the initial priority is the current priority, and 4
    // after a queue's count is its first id.
    const struct Case {
        const char* what;
        Mutation mutate;
    } cases[] = {
        {"version 2", [](auto& b) { patch32(b, 0, 2); }},
        {"context size 1647", [](auto& b) { patch32(b, 4, 1647); }},
        {"thread count above 4096", [&](auto& b) { patch32(b, v.threads[0].at - 4, 4097); }},
        {"initial priority 128", [&](auto& b) { patch32(b, threadNamed(2).initialPriorityAt, 128); }},
        {"current priority 128", [&](auto& b) { patch32(b, threadNamed(2).initialPriorityAt + 4, 128); }},
        {"negative priority", [&](auto& b) { patch32(b, threadNamed(6).initialPriorityAt, 0xFFFFFFFFu); }},
        {"status 6", [&](auto& b) { b[threadNamed(6).statusAt] = 6; }},
        {"owns-stack byte 2", [&](auto& b) { b[threadNamed(6).ownsStackAt] = 2; }},
        {"wait kind 7", [&](auto& b) { b[threadNamed(6).waitKindAt] = 7; }},
        {"semaphore wait with an event-wait target", [&](auto& b) { b[threadNamed(6).waitKindAt] = 2; }},
        {"event wait with a semaphore target", [&](auto& b) { b[threadNamed(3).waitKindAt] = 3; }},
        {"target alternative 5", [&](auto& b) { b[threadNamed(1).altAt] = 5; }},
        {"wait resume kind 3", [&](auto& b) { b[threadNamed(5).waitResumeAt] = 3; }},
        {"pending resume kind 3", [&](auto& b) { b[threadNamed(5).pendingResumeAt] = 3; }},
        {"handler enabled byte 2", [&](auto& b) { b[v.intc[0].enabledAt] = 2; }},
        {"requeue flag 2", [&](auto& b) { b[v.flagsAt] = 2; }},
        {"interrupt-frame flag 2", [&](auto& b) { b[v.flagsAt + 2] = 2; }},
        {"pseudo-thread counter that is not negative", [&](auto& b) { patch32(b, v.countersAt + 4, 5); }},
        {"current thread that does not exist", [&](auto& b) { patch32(b, v.currentAt, 77); }},
        {"vsync rate 0", [&](auto& b) { patch32(b, v.timeAt + 5 * 8, 0); }},
        {"vsync rate 241", [&](auto& b) { patch32(b, v.timeAt + 5 * 8, 241); }},
        {"vsync period 999", [&](auto& b) {
             // The period has 64 bits, so both halves are written to make it exactly 999 while the
             // rate stays at 60.
             patch32(b, v.timeAt + 6 * 8, 999);
             patch32(b, v.timeAt + 6 * 8 + 4, 0);
         }},
        {"timed event kind 6", [&](auto& b) { b[v.timedKindAt[0]] = 6; }},
        // Clocks that disagree: a schedule the scheduler could not have left.
        {"vsync period that does not follow from the rate", [&](auto& b) { patch64(b, v.timeAt + 6 * 8, 4915201); }},
        {"vsync period near 2^64", [&](auto& b) { patch64(b, v.timeAt + 6 * 8, ~uint64_t{0} - 5); }},
        {"EE cycle a whole period past the vsync start",
         [&](auto& b) { patch64(b, v.timeAt, v.timedCycles[0] + 4915200); }},
        {"vsync start more than a period ahead", [&](auto& b) { patch64(b, v.timedKindAt[0] - 8, v.time[0] + 4915201); }},
        {"event beyond the longest alarm", [&](auto& b) { patch64(b, v.timedKindAt[1] - 8, v.time[0] + (1ull << 62)); }},
        {"event just beyond the longest alarm",
         [&](auto& b) { patch64(b, v.timedKindAt[1] - 8, v.time[0] + 0xFFFFull * 18875 + 1); }},
        // Distances that agree, but clocks so late that the next blank's cycle would wrap.
        {"every clock a few periods short of 2^64",
         [&](auto& b) { shiftClocks(b, v, ~uint64_t{0} - 3 * 4915200 - 0xFFFFull * 18875); }},
        {"EE cycle just above 2^62", [&](auto& b) { shiftClocks(b, v, (1ull << 62) + 1); }},
        {"event just above 2^62",
         [&](auto& b) { shiftClocks(b, v, (1ull << 62) + 1 - (v.timedCycles[1] - v.time[0])); }},
        {"slice end more than a slice ahead", [&](auto& b) { patch64(b, v.timeAt + 8, v.time[0] + 0x10001); }},
        {"slice end near 2^64", [&](auto& b) { patch64(b, v.timeAt + 8, ~uint64_t{0} - 5); }},
        {"two vsync starts", [&](auto& b) { b[v.timedKindAt[1]] = kEventVsyncStart; }},
        {"no vsync start although threads exist", [&](auto& b) { b[v.timedKindAt[0]] = kEventVsyncEnd; }},
        {"posted event kind 6", [&](auto& b) { b[v.postedKindAt[0]] = 6; }},
        // Ids that name no restored thread, or one in the wrong state.
        {"thread key differs from its id", [&](auto& b) { patch32(b, threadNamed(2).at, 9); }},
        {"semaphore key differs from its id", [&](auto& b) { patch32(b, v.semaphores[0].at, 9); }},
        {"event-flag key differs from its id", [&](auto& b) { patch32(b, v.eventFlags[0].at, 9); }},
        {"alarm key differs from its id", [&](auto& b) { patch32(b, v.alarms[0].at, 9); }},
        {"handler key differs from its id", [&](auto& b) { patch32(b, v.intc[0].at, 9); }},
        {"ready id that is no thread", [&](auto& b) { patch32(b, v.readyCountAt[10] + 4, 99); }},
        {"ready id that is not READY", [&](auto& b) { patch32(b, v.readyCountAt[10] + 4, 3); }},
        {"ready id at another priority", [&](auto& b) { patch32(b, threadNamed(2).initialPriorityAt + 4, 11); }},
        {"semaphore waiter that is no thread", [&](auto& b) { patch32(b, v.semaphores[0].firstWaiterAt, 99); }},
        {"semaphore waiter waiting on something else", [&](auto& b) { patch32(b, v.semaphores[0].firstWaiterAt, 4); }},
        {"semaphore waiter that is not waiting", [&](auto& b) { patch32(b, v.semaphores[0].firstWaiterAt, 2); }},
        {"event-flag waiter waiting on a semaphore", [&](auto& b) { patch32(b, v.eventFlags[0].firstWaiterAt, 3); }},
        {"current thread that is not RUN", [&](auto& b) { patch32(b, v.currentAt, 2); }},
        // And what a thread says of itself that the queues and objects do not confirm.
        {"READY thread in no ready queue", [&](auto& b) { b[threadNamed(-1).statusAt] = 1; }},
        {"RUN thread that is not current", [&](auto& b) { b[threadNamed(-1).statusAt] = 0; }},
        {"negative suspend count", [&](auto& b) { patch32(b, threadNamed(2).statusAt + 1, 0xFFFFFFFFu); }},
        {"negative wakeup count", [&](auto& b) { patch32(b, threadNamed(2).statusAt + 5, 0xFFFFFFFFu); }},
        {"pseudo-thread counter naming a restored pseudo-thread",
         [&](auto& b) { patch32(b, v.countersAt + 4, 0xFFFFFFFFu); }},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bad = good;
        c.mutate(bad);
        // A mutation that hit a field already holding that value would leave the payload valid and
        // test nothing.
        ASSERT_NE(bad, good) << c.what;
        const std::vector<uint8_t> before = save();
        size_t pos = 0;
        EXPECT_FALSE(restore(bad, pos)) << c.what;
        // A refusal must not move the position, even when the fault lies near the end of the
        // payload.
        EXPECT_EQ(pos, 0u) << c.what;
        EXPECT_EQ(save(), before) << c.what << ": the running state changed";
    }
    {
        // A ready thread listed twice.
        EeThread& t2 = *s().findThread(2);
        // The thread is already READY, so this lists it a second time in queue 10.
        s().makeReady(t2, false);
        const std::vector<uint8_t> twice = save();
        // Takes out one entry and leaves the other, so the state equals the good one again, as the
        // ASSERT confirms.
        s().removeFromReadyQueue(t2);
        const std::vector<uint8_t> before = save();
        ASSERT_EQ(before, good);
        size_t pos = 0;
        EXPECT_FALSE(restore(twice, pos)) << "ready thread listed twice";
        EXPECT_EQ(save(), before);
    }
    // A waiter that its semaphore or event flag does not list.
    auto refusedUnlisted = [&](std::deque<int32_t>& waiters, int32_t id, const char* what) {
        // Empties the list while the thread still says it is waiting, saves that, then puts the id
        // back. This works because each list holds just the one id.
        waiters.clear();
        const std::vector<uint8_t> unlisted = save();
        waiters.push_back(id);
        size_t pos = 0;
        EXPECT_FALSE(restore(unlisted, pos)) << what;
        // Checks the refusal and also that the list was put back as it was, since the next call
        // starts from the same state.
        EXPECT_EQ(save(), good);
    };
    refusedUnlisted(s().findSemaphore(threadNamed(3).semaId)->waiters, 3, "semaphore waiter missing from its list");
    refusedUnlisted(s().findEventFlag(1)->waiters, 4, "event-flag waiter missing from its list");
    // Every truncation of the good payload.
    const std::vector<uint8_t> before = save();
    // Runs from an empty buffer to one byte short, so the cut falls inside each field in turn.
    // ASSERT ends the test at the first length accepted, instead of reporting thousands.
    for (size_t n = 0; n < good.size(); ++n) {
        std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
        size_t pos = 0;
        ASSERT_FALSE(s().restoreState(cut.data(), cut.size(), pos)) << "cut at " << n;
    }
    EXPECT_EQ(save(), before);
    size_t pos = 0;
    // Without this, the refusals above could come from a fault in the starting payload and not
    // from the mutations.
    EXPECT_TRUE(restore(good, pos)) << "the good payload itself is accepted";
}

TEST_F(EescChunkTest, ClockBoundsAcceptTheFarthestScheduleTheSchedulerMakes) {
    buildRichState();
    const std::vector<uint8_t> good = save();
    const PayloadView v = parsePayload(good);
    std::vector<uint8_t> edge = good;
    // The vertical blank due but not yet fired, one cycle short of a period behind, and
    // the longest alarm.
    patch64(edge, v.timeAt, v.timedCycles[0] + 4915199);
    // The alarm is measured from the patched EE cycle: 65,535 units of 18,875 cycles are
    // 1,236,973,125 cycles ahead, the farthest that is accepted. One more is refused in the table
    // above.
    patch64(edge, v.timedKindAt[1] - 8, v.timedCycles[0] + 4915199 + 0xFFFFull * 18875);
    size_t pos = 0;
    ASSERT_TRUE(restore(edge, pos));
    // At rate 60 a period is 4,915,200 cycles. The clock stands 4,915,199 past the blank, so the
    // next blank is one cycle ahead and must not fire yet.
    s().processDueEvents();
    EXPECT_EQ(s().vsyncCount(), 1u) << "the overdue blank fires once, the next one lies ahead";
}

// The latest clocks a state may hold: the blank overdue by one cycle short of a period,
// the longest alarm ending at the ceiling, the slice ending a whole slice ahead. The
// overdue blank fires once and the next one lies ahead: nothing wraps to a cycle due.
TEST_F(EescChunkTest, ClockBoundsAcceptClocksUpToTheCeiling) {
    buildRichState();
    std::vector<uint8_t> edge = save();
    const PayloadView v = parsePayload(edge);
    const uint64_t lead = 0xFFFFull * 18875;
    // Chosen so that the clock plus the longest alarm is exactly 2^62. One cycle more is refused
    // as above the ceiling.
    const uint64_t cycle = (1ull << 62) - lead;
    patch64(edge, v.timeAt, cycle);
    // A slice is 0x10000 cycles, so this is the farthest end allowed; 0x10001 is refused.
    patch64(edge, v.timeAt + 8, cycle + 0x10000);
    patch64(edge, v.timedKindAt[0] - 8, cycle - 4915199);
    patch64(edge, v.timedKindAt[1] - 8, cycle + lead);
    size_t pos = 0;
    ASSERT_TRUE(restore(edge, pos));
    EXPECT_EQ(s().sliceEnd(), cycle + 0x10000);
    s().processDueEvents();
    EXPECT_EQ(s().vsyncCount(), 1u) << "the overdue blank fires once, the next one lies ahead";
    // The overdue blank lay at cycle - 4915199, so the next one falls on cycle + 1. A wrapped sum
    // would be a small number and fail here.
    EXPECT_GT(s().nextEventCycle(), cycle);
}

TEST_F(EescChunkTest, RestoreReadsFromThePositionAndStopsAtThePayloadsEnd) {
    bootCurrent();
    // Bytes in front of the payload, as in a larger buffer that holds other data too. saveState
    // has to append after them.
    std::vector<uint8_t> bytes = {0xEE, 0xEE, 0xEE};
    s().saveState(bytes);
    // Taken before the trailing byte is added, so it counts the payload alone.
    const size_t payload = bytes.size() - 3;
    bytes.push_back(0x99);
    size_t pos = 3;
    ASSERT_TRUE(restore(bytes, pos));
    // The position stops before the trailing 0x99, which restore must leave for whoever reads
    // next.
    EXPECT_EQ(pos, 3 + payload);
}
