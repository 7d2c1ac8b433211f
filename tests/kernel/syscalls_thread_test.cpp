// Thread and kernel-object call handlers: guest-record checks (non-zero, aligned,
// wholly inside RDRAM or the scratchpad) before anything is used, the error codes in
// their check order, status records, exit handlers and preemption.
#include "tests/kernel/guest_script.h"

using namespace kcalltest;
using schedtest::journal;

namespace {
constexpr uint32_t kEntry = 0x250000;
// StartVal is not needed here: nothing is ever bound at this address, so CreateThread accepts it
// as an entry and StartThread is the call that answers -1.
constexpr uint32_t kUnbound = 0x250800;
constexpr uint32_t kExitHandler = 0x251000;
constexpr uint32_t kRecord = 0x100000;
constexpr uint32_t kIds = 0x100300;

void idle(uint8_t*, R5900Context& ctx, PS2Runtime&) { ctx.pc = guestGpr32(ctx, r5900::kRegRa); }

// Logs the argument it receives in a0, so a registered entry {kExitHandler, 7} appears in the
// journal as H7, then returns to ra.
void exitHandler(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    journal().add("H" + std::to_string(guestGpr32(ctx, r5900::kRegA0)));
    ctx.pc = guestGpr32(ctx, r5900::kRegRa);
}
}  // namespace

class SyscallsThreadTest : public ScriptFixture {
protected:
    void SetUp() override {
        ScriptFixture::SetUp();
        bind(kEntry, idle);
        bind(kExitHandler, exitHandler, 1);
    }
    // Writes nine 32-bit words, 36 bytes, through a host pointer, so the same helper serves RDRAM
    // and the scratchpad. Word 1 is the entry, 2 the stack, 3 its size and 5 the priority; word 4
    // stays 0 unless a test sets offset 16 afterwards.
    void writeThreadRecord(uint8_t* at, uint32_t entry, uint32_t stack, int32_t size, int32_t prio) {
        const uint32_t words[9] = {0, entry, stack, static_cast<uint32_t>(size), 0, static_cast<uint32_t>(prio), 0, 0, 0};
        std::memcpy(at, words, sizeof words);
    }
};

TEST_F(SyscallsThreadTest, CreateThreadChecksItsRecordAndStackRange) {
    bootCurrent();
    uint8_t* scratch = rt_->memory().getScratchpad();
    // 0x3FDC + 36 = 0x4000, the end of the scratchpad, and 0x1FFFFDC + 36 = 0x2000000, the end of
    // RDRAM. Both records hold valid fields, so acceptance at these edges depends on the address
    // alone.
    writeThreadRecord(scratch + 0x3FDC, kEntry, 0, 0, 10);
    writeThreadRecord(rdram() + 0x1FFFFDC, kEntry, 0, 0, 10);
    writeThreadRecord(rdram() + kRecord, kEntry, 0, 0, 10);
    // The rejected edge rows start 4 bytes later than the accepted ones: 0x1FFFFE0 + 36 =
    // 0x2000004 is one word beyond RDRAM, and 0x70003FE0 + 36 = 0x70004004 one word beyond the
    // scratchpad. The KSEG0, KSEG1 and mirror rows reach the same bytes as kRecord through another
    // base.
    struct Case {
        const char* what;
        uint32_t address;
        bool accepted;
    } cases[] = {
        {"zero", 0, false},
        {"odd", kRecord + 1, false},
        {"not a multiple of 4", kRecord + 2, false},
        {"plain RDRAM", kRecord, true},
        {"KSEG0", 0x80000000u + kRecord, true},
        {"KSEG1", 0xA0000000u + kRecord, true},
        {"mirror", 0x20000000u + kRecord, true},
        {"last 36 bytes of RDRAM", 0x1FFFFDC, true},
        {"ends past RDRAM", 0x1FFFFE0, false},
        {"past RDRAM", 0x2000000, false},
        {"register window", 0x10000000, false},
        {"last 36 bytes of the scratchpad", 0x70003FDC, true},
        {"through the scratchpad's high alias", 0xF0003FDC, true},
        {"ends past the scratchpad", 0x70003FE0, false},
        {"TLB-mapped", 0xC0000000u, false},
    };
    for (const Case& c : cases) {
        const int32_t r = result(32, c.address);
        // Thread 1 is the booted caller, so a new id is at least 2 while an error is negative; r >
        // 1 tells them apart.
        EXPECT_EQ(r > 1, c.accepted) << c.what << " -> " << r;
    }
    writeThreadRecord(rdram() + kRecord, kEntry, 0, -16, 10);
    EXPECT_EQ(result(32, kRecord), -1) << "negative stack size";
    // 0x1FFF000 + 0x2000 = 0x2001000, so the stack starts inside RDRAM but ends 0x1000 bytes past
    // it.
    writeThreadRecord(rdram() + kRecord, kEntry, 0x1FFF000, 0x2000, 10);
    EXPECT_EQ(result(32, kRecord), -1) << "stack running past RDRAM";
    // One byte more than the 0x4000 the scratchpad holds; the next case uses exactly 0x4000 and
    // passes, so a stack may touch the end but not cross it.
    writeThreadRecord(rdram() + kRecord, kEntry, 0x70000000, 0x4001, 10);
    EXPECT_EQ(result(32, kRecord), -1) << "stack larger than the scratchpad";
    writeThreadRecord(rdram() + kRecord, kEntry, 0x70000000, 0x4000, 10);
    EXPECT_GT(result(32, kRecord), 1) << "a stack that is the whole scratchpad";
    // Stack and size are back to 0, leaving the priority as the one bad field. It has its own
    // code, -403, where the address and stack checks answer -1.
    writeThreadRecord(rdram() + kRecord, kEntry, 0, 0, 128);
    EXPECT_EQ(result(32, kRecord), -403);
}

TEST_F(SyscallsThreadTest, ThreadCallErrorCodes) {
    bootCurrent();
    writeThreadRecord(rdram() + kRecord, kEntry, 0, 0, 10);
    // The table needs threads in fixed states: one created but not started, one started, and one
    // whose entry has no function. The caller runs at priority 0, above their 10, so the started
    // thread stays ready and does not run.
    const int32_t dormant = result(32, kRecord);
    const int32_t started = result(32, kRecord);
    ASSERT_EQ(result(34, started, 0), 0);
    writeThreadRecord(rdram() + kRecord, kUnbound, 0, 0, 10);
    const int32_t unbound = result(32, kRecord);
    // Negative numbers select the interrupt-context forms, for example -42 for
    // iChangeThreadPriority. Id 999 is a thread that does not exist and gives -407; 0, or the
    // caller's own id 1, gives -406 in the calls that refuse to act on their caller.
    struct Case {
        const char* what;
        int32_t number;
        uint32_t a0, a1;
        int32_t expected;
    } cases[] = {
        {"StartThread no thread", 34, 999, 0, -407},
        {"StartThread started", 34, static_cast<uint32_t>(started), 0, -414},
        {"StartThread entry without a function", 34, static_cast<uint32_t>(unbound), 0, -1},
        {"DeleteThread 1", 33, 1, 0, -406},
        {"DeleteThread 0", 33, 0, 0, -406},
        {"DeleteThread no thread", 33, 999, 0, -407},
        {"DeleteThread not dormant", 33, static_cast<uint32_t>(started), 0, -414},
        {"TerminateThread 0", 37, 0, 0, -406},
        {"TerminateThread caller", -38, 1, 0, -406},
        {"TerminateThread no thread", 37, 999, 0, -407},
        {"TerminateThread dormant", 37, static_cast<uint32_t>(dormant), 0, -413},
        {"SuspendThread no thread", 55, 999, 0, -407},
        {"SuspendThread dormant", -56, static_cast<uint32_t>(dormant), 0, -413},
        {"ResumeThread 0", 57, 0, 0, -406},
        {"ResumeThread not suspended", -58, static_cast<uint32_t>(started), 0, -415},
        {"ChangeThreadPriority 0", 41, static_cast<uint32_t>(started), 0, -403},
        {"iChangeThreadPriority no thread", -42, 999, 5, -407},
        {"WakeupThread 0", 51, 0, 0, -406},
        {"WakeupThread caller", 51, 1, 0, -406},
        {"iWakeupThread no thread", -52, 999, 0, -407},
        {"WakeupThread dormant", 51, static_cast<uint32_t>(dormant), 0, -413},
        {"CancelWakeupThread no thread", 53, 999, 0, -407},
        {"iCancelWakeupThread 0", -54, 0, 0, -406},
        {"ReleaseWaitThread 0", 45, 0, 0, -406},
        {"ReleaseWaitThread no thread", 45, 999, 0, -407},
        {"iReleaseWaitThread not waiting", -46, static_cast<uint32_t>(started), 0, -416},
        {"ReferThreadStatus no thread", 48, 999, kRecord, -407},
        {"ReferThreadStatus bad record", -49, 0, kRecord + 2, -1},
        {"GetThreadId", -47, 0, 0, 1},
    };
    // The rows share the same threads and run in order, so a row must leave their states as it
    // found them. A new row that really starts, suspends or deletes one would change the answers
    // of the rows after it.
    for (const Case& c : cases) EXPECT_EQ(result(c.number, c.a0, c.a1), c.expected) << c.what;
    int32_t old = 0;
    // Id 0 is accepted here, unlike in the WakeupThread rows. Success and the earlier priority
    // travel separately, the first as the return value and the second through old, and both happen
    // to be 0.
    EXPECT_EQ(s().changePriority(0, 9, false, old), 0);
    EXPECT_EQ(old, 0) << "ChangeThreadPriority(0) is the caller";
}

TEST_F(SyscallsThreadTest, ICancelWakeupOfZeroDoesNotStartTheScheduler) {
    R5900Context& boot = rt_->bootContext();
    // bootCurrent is not called in this test, so the scheduler is still down when the call is made
    // on the bare boot context. Id 0 must be refused before anything brings it up.
    boot.reset();
    setArgs(boot, 0);
    syscallAt(*rt_, rdram(), boot, 0x200004, -54);
    EXPECT_EQ(v0of(boot), -406);
    EXPECT_FALSE(s().started());
}

TEST_F(SyscallsThreadTest, ReferThreadStatusDescribesTheThread) {
    bootCurrent();
    writeThreadRecord(rdram() + kRecord, kEntry, 0x300000, 0x800, 12);
    // Offset 16 is word 4 of the record, which the helper leaves at 0; the value must come back in
    // word 4 of the status.
    put32(rdram(), kRecord + 16, 0x4444);
    const int32_t id = result(32, kRecord);
    EeThread& t = *s().findThread(id);
    // The state is set by hand so that one status record shows a wait, a suspension and pending
    // wakeups together. The thread was never started, so no ready queue contradicts it.
    t.status = EeThreadStatus::WAITSUSP;
    t.wait.kind = EeWaitKind::MPEG;
    t.wait.target = EeExternalWaitTarget{1, 2};
    t.wakeupCount = 3;
    // The fill covers all 12 words, so the expected zeros pass only if the call writes them.
    std::memset(rdram() + 0x100400, 0xAB, 48);
    ASSERT_EQ(result(48, id, 0x100400), 0);
    // 0x0C is WAITSUSP, the two 12s are the initial and current priority, 5 is the MPEG wait and
    // the final 3 the wakeup count. Word 10 is 0 even though the wait has the target {1, 2}.
    const uint32_t expected[12] = {0x0C, kEntry, 0x300000, 0x800, 0x4444, 12, 12, 0, 0, 5, 0, 3};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(get32(rdram(), 0x100400 + 4 * i), expected[i]) << "word " << i;

    ASSERT_EQ(result(-49, 0, 0x70000010), 0) << "a0 = 0: the caller, into the scratchpad";
    uint32_t status;
    std::memcpy(&status, rt_->memory().getScratchpad() + 0x10, 4);
    EXPECT_EQ(status, 0x01u);
}

TEST_F(SyscallsThreadTest, ExitRunsTheExitHandlersInOrderThenEndsTheThread) {
    // The calls run the same handlers but leave different states: 35 and 4 keep the thread as
    // dormant, 36 removes it. Journal, scripts and step counters outlive a pass, so each pass
    // resets them before it starts.
    for (int32_t number : {35, 4, 36}) {
        SCOPED_TRACE(number);
        journal().entries.clear();
        scripts().clear();
        const uint32_t exiter = script(1, {sys(number)});
        // Boot lowers itself to priority 50, so starting the priority-10 exiter switches to it at
        // once. The handlers must therefore be registered between CreateThread, which supplies the
        // id kept at kIds, and StartThread.
        const uint32_t boot = script(0, {sys(41, 0, 50), sys(32, kRecord), keep(kIds),
                                         [](uint8_t* rd, R5900Context&) {
                                             std::lock_guard<std::mutex> lock(schedtest::currentRuntime()->registryLock());
                                             // The middle entry has function 0 and is passed over,
                                             // which is why the journal reads H7 H8 with no H1
                                             // between them.
                                             schedtest::currentRuntime()->exitHandlersLocked()[static_cast<int32_t>(
                                                 get32(rd, kIds))] = {{kExitHandler, 7}, {0, 1}, {kExitHandler, 8}};
                                             return kNoCall;
                                         },
                                         sysWith(34, kIds), note("back"), stopRun()});
        writeThreadRecord(rdram() + kRecord, exiter, 0, 0x400, 10);
        put32(rdram(), kStepCounters, 0);
        put32(rdram(), kStepCounters + 4, 0);
        startAt(boot);
        runLoop();
        // The boot script ended by requesting a stop; the request has to be withdrawn before the
        // next pass can run its loop.
        rt_->clearStopRequest();
        EXPECT_EQ(journal().joined(), "H7 H8 back=0");
        const int32_t id = static_cast<int32_t>(get32(rdram(), kIds));
        if (number == 36) {
            EXPECT_EQ(s().findThread(id), nullptr) << "ExitDeleteThread deletes it";
        } else {
            ASSERT_NE(s().findThread(id), nullptr);
            EXPECT_EQ(s().findThread(id)->status, EeThreadStatus::DORMANT);
        }
    }
}

TEST_F(SyscallsThreadTest, DeleteThreadFreesItsHeapStackAndForgetsItsExitHandlers) {
    bootCurrent();
    rt_->setGuestHeapBase(0x800000, 0x900000);
    // Stack 0 with a non-zero size makes the thread take its stack, here 0x2000 bytes, from the
    // guest heap set up above.
    writeThreadRecord(rdram() + kRecord, kEntry, 0, 0x2000, 10);
    const int32_t id = result(32, kRecord);
    ASSERT_EQ(result(34, id, 0), 0);
    // Read before TerminateThread, which gives the block back and clears the thread's stack field.
    const uint32_t stack = s().findThread(id)->stack;
    ASSERT_EQ(result(37, id), 0);
    {
        // Registered after the termination, so DeleteThread itself has to drop the entry; ids are
        // reused, and a later thread could otherwise inherit it. The inner scope releases the lock
        // before the next call, since a std::mutex cannot be taken twice by one thread.
        std::lock_guard<std::mutex> lock(rt_->registryLock());
        rt_->exitHandlersLocked()[id] = {{kExitHandler, 1}};
    }
    ASSERT_EQ(result(33, id), 0);
    EXPECT_TRUE(rt_->takeThreadExitHandlers(id).empty());
    EXPECT_EQ(rt_->guestMalloc(0x2000, 16), stack) << "the stack went back to the heap";
}

TEST_F(SyscallsThreadTest, SignalFromAThreadSwitchesToTheHigherPriorityWaiter) {
    constexpr uint32_t kSema = 0x100100;
    const uint32_t waiter = script(1, {sysWith(68, kSema), note("waiter")});
    const uint32_t boot = script(0, {
        [](uint8_t* rd, R5900Context& ctx) {
            // A zeroed parameter block gives the semaphore a count of 0, so the waiter's WaitSema
            // blocks. The step returns 64, the number of the call to make with these arguments,
            // and keep(kSema) then stores the new id for both scripts.
            std::memset(rd + 0x100040, 0, 24);
            setArgs(ctx, 0x100040);
            return 64;
        },
        keep(kSema), sys(41, 0, 20), sys(32, kRecord), keep(kIds), sysWith(34, kIds),
        note("started"),  // the waiter ran first and now waits
        sysWith(66, kSema), note("signalled"), stopRun()});
    writeThreadRecord(rdram() + kRecord, waiter, 0, 0x400, 10);
    startAt(boot);
    runLoop();
    const std::string id = std::to_string(get32(rdram(), kSema));
    // The waiter's entry stands before signalled, so the switch happens inside SignalSema: the
    // priority-20 caller gets its own result only after the priority-10 thread has run.
    EXPECT_EQ(journal().joined(), "started=0 waiter=" + id + " signalled=" + id);
}

namespace {
constexpr uint32_t kSpinner = 0x252000;
constexpr uint32_t kIntc = 0x253000;
constexpr uint32_t kSemaId = 0x100110;

// Thread 1 at priority 20: waits in a charged loop for the first vertical blank.
void spinsUntilVsync(uint8_t*, R5900Context& ctx, PS2Runtime& rt) {
    for (;;) {
        // Set on every pass, so that when chargeLoopBackEdge asks the function to return, the
        // thread resumes at kSpinner + 4. The loop keeps nothing in locals, so entering again from
        // the top loses nothing.
        ctx.pc = kSpinner + 4;
        // The blank alone is not enough: the interrupt must be delivered, its handler frame gone,
        // and both the handler and the waiter must have logged before boot stops the run.
        if (schedtest::sched().vsyncCount() >= 1 && schedtest::sched().pendingInterrupts().empty() &&
            schedtest::sched().currentThread()->frames.empty() && journal().entries.size() >= 2) {
            journal().add("boot");
            rt.requestStop();
            return;
        }
        if (chargeLoopBackEdge(rt)) return;
    }
}
// INTC cause 2: iSignalSema for the priority-10 waiter, then more handler work.
void vsyncHandler(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    // kIntc + 4 is the address the call returns to. Entered there, the handler must skip the call,
    // or it would signal the semaphore a second time.
    if (ctx.pc != kIntc + 4) {
        setArgs(ctx, get32(rdram, kSemaId));
        syscallAt(rt, rdram, ctx, kIntc + 4, -67);
    }
    journal().add("handler v0=" + std::to_string(v0of(ctx)));
    ctx.pc = guestGpr32(ctx, r5900::kRegRa);
}
}  // namespace

TEST_F(SyscallsThreadTest, ISignalSemaFromAHandlerDoesNotSwitchInsideTheCall) {
    bind(kSpinner, spinsUntilVsync, 2);
    bind(kIntc, vsyncHandler, 2);
    const uint32_t waiter = script(1, {sysWith(68, kSemaId), note("waiter")});
    startAt(kSpinner);
    EeThread& boot = *s().findThread(1);
    // Makes thread 1 the running thread first, because the direct scheduler calls below act on
    // behalf of a current thread.
    s().ensureRunning(rdram(), boot.context);
    int32_t old = 0;
    s().changePriority(1, 20, false, old);
    const int32_t sema = s().createSemaphore(0, 0, 0, 0);
    put32(rdram(), kSemaId, static_cast<uint32_t>(sema));
    EeThreadParams p;
    p.entry = waiter;
    p.initialPriority = 10;
    const int32_t id = s().createThread(p);
    s().startThread(id, 0, boot.context, false);
    s().addHandler(EeHandlerKind::INTC, 2, kIntc, true, 0, 0, 0);
    ASSERT_TRUE(s().requeueRequested()) << "the higher waiter runs first and blocks";
    runLoop();
    const std::string semaText = std::to_string(sema);
    // The handler logs before the waiter although the waiter was released inside iSignalSema: the
    // switch waits until the handler is done. Boot, at priority 20, comes last.
    EXPECT_EQ(journal().joined(), "handler v0=" + semaText + " waiter=" + semaText + " boot");
}

TEST_F(SyscallsThreadTest, InterruptHandlerAndMaskCalls) {
    bootCurrent();
    cur().gpr[r5900::kRegGp].lo = 0x7000;
    cur().gpr[r5900::kRegSp].lo = 0x1F00000;
    const int32_t first = result(16, 2, kEntry, 1, 0x55);
    const int32_t second = result(16, 2, kEntry, 0, 0x66);
    ASSERT_GT(first, 0);
    // A reference to the live table, so the later checks on enabled and count see the effect of
    // each call without fetching it again.
    const auto& intc = s().handlers(EeHandlerKind::INTC);
    EXPECT_GT(intc.at(first).order, intc.at(second).order) << "a2 = 0 puts the handler first";
    EXPECT_EQ(intc.at(first).argument, 0x55u);
    EXPECT_EQ(intc.at(first).gp, 0x7000u);
    // The caller's gp and sp, set at the top of the test, are stored with the handler when it is
    // added.
    EXPECT_EQ(intc.at(first).sp, 0x1F00000u);

    EXPECT_EQ(result(-27, 2), 0);
    EXPECT_EQ(s().interruptMask(EeHandlerKind::INTC) & (1u << 2), 0u);
    EXPECT_EQ(result(20, 2), 0);
    EXPECT_NE(s().interruptMask(EeHandlerKind::INTC) & (1u << 2), 0u);
    // DMAC starts with all 32 bits set, so clearing cause 5 leaves exactly ~(1u << 5), and setting
    // it again restores ~0u.
    EXPECT_EQ(result(23, 5), 0);
    EXPECT_EQ(s().interruptMask(EeHandlerKind::DMAC), ~(1u << 5));
    EXPECT_EQ(result(-28, 5), 0);
    EXPECT_EQ(s().interruptMask(EeHandlerKind::DMAC), ~0u);

    // Disabling and enabling find the handler by its id in a1; the cause passed is 0 although the
    // handler belongs to cause 2. Removal below does compare the cause.
    EXPECT_EQ(result(93, 0, first), 0);
    EXPECT_FALSE(intc.at(first).enabled);
    EXPECT_EQ(result(-92, 0, first), 0);
    EXPECT_TRUE(intc.at(first).enabled);
    // The call still answers 0 on a mismatch, so the result does not tell whether a handler was
    // removed; the count does.
    EXPECT_EQ(result(17, 3, first), 0) << "a cause that does not match";
    EXPECT_EQ(intc.count(first), 1u);
    EXPECT_EQ(result(17, 2, first), 0);
    EXPECT_EQ(intc.count(first), 0u);

    const int32_t dmac = result(18, 5, kEntry, 1, 0);
    ASSERT_GT(dmac, 0);
    EXPECT_EQ(result(-95, 0, dmac), 0);
    EXPECT_FALSE(s().handlers(EeHandlerKind::DMAC).at(dmac).enabled);
    EXPECT_EQ(result(19, 5, dmac), 0);
    EXPECT_TRUE(s().handlers(EeHandlerKind::DMAC).empty());
}
