// Nested guest invocations.
#include <stdexcept>

#include "tests/kernel/scheduler_fixture.h"

using namespace schedtest;

namespace {

// Runs guest functions as frames stacked on a thread and checks how control, registers and stacks
// pass between the levels. A guest function builds a frame with frameAt, stores its own resume
// address in pc and calls enterInvocation, which leaves by throwing; the dispatch loop then runs
// the frame, calls its completion and re-enters the caller at the stored pc. Each depth runs on
// its own stack, taken from the top of guest memory and kept for reuse. Most tests compare the
// shared journal with an expected string; the last one drives the scheduler without the loop.
constexpr uint32_t kBoot = 0x200000;
constexpr uint32_t kCaller = 0x200100;
constexpr uint32_t kCallee = 0x200200;
constexpr uint32_t kChainA = 0x200300;
constexpr uint32_t kChainB = 0x200400;
constexpr uint32_t kNester = 0x200500;
constexpr uint32_t kUnbound = 0x200600;
constexpr uint32_t kExiter = 0x200700;
constexpr uint32_t kSleeper = 0x200800;
// Tops of the first three invocation stacks, going down from the end of memory. They lie 0x2800
// (10240) bytes apart: 0x1FFFFF0 - 0x2800 = 0x1FFD7F0, and again 0x1FFAFF0.
constexpr uint32_t kStackTop0 = 0x1FFFFF0, kStackTop1 = 0x1FFD7F0, kStackTop2 = 0x1FFAFF0;

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%x", v);
    return buf;
}

// Builds a frame from the kernel's default registers with only kind and pc set. It has no stack
// pointer of its own choosing: the scheduler supplies the stack when the frame runs, which is what
// the sp entries in the journal show.
EeInvocationFrame frameAt(uint32_t pc, uint8_t kind = kFrameSifRpc) {
    EeInvocationFrame f;
    f.kind = kind;
    f.context = makeKernelDefaultContext();
    f.context.pc = pc;
    return f;
}

void sleeps(uint8_t*, R5900Context& ctx, PS2Runtime&) { sleepHere(ctx, ctx.pc + 4); }

// v0 = a0 + 1, and where its stack is.
void callee(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    journal().add("callee sp=" + hex(guestGpr32(ctx, r5900::kRegSp)) + " ra=" + hex(guestGpr32(ctx, r5900::kRegRa)));
    ctx.gpr[r5900::kRegV0].lo = ctx.gpr[r5900::kRegA0].lo + 1;
    ctx.pc = guestGpr32(ctx, r5900::kRegRa);
}

void caller(uint8_t*, R5900Context& ctx, PS2Runtime& rt) {
    if (ctx.pc == kCaller + 4) {
        journal().add("caller v0=" + std::to_string(ctx.gpr[r5900::kRegV0].lo));
        rt.requestStop();
        ctx.pc = 0;
        return;
    }
    // Must be set before enterInvocation, which does not return here. With the old pc the caller
    // would start from the top again and enter the callee without end.
    ctx.pc = kCaller + 4;  // after the SYSCALL
    EeInvocationFrame f = frameAt(kCallee);
    f.context.gpr[r5900::kRegA0].lo = 5;
    // The first context is the finished frame's, the second that of the code below it. Nothing
    // passes between them by itself, so the result is copied here: a0 = 5 gives v0 = 6 in the
    // callee, doubled to 12 for the caller.
    f.completion = [](const R5900Context& done, R5900Context& under) {
        under.gpr[r5900::kRegV0].lo = done.gpr[r5900::kRegV0].lo * 2;
    };
    sched().enterInvocation(std::move(f));
}

}  // namespace

class NestedInvocationsTest : public SchedulerFixture {};

TEST_F(NestedInvocationsTest, InvocationReturnsToTheCallerOnlyThroughItsCompletion) {
    bind(kBoot, caller);
    bind(kCaller, caller);
    bind(kCallee, callee);
    startAt(kCaller);
    runLoop();
    EXPECT_EQ(journal().joined(), "callee sp=" + hex(kStackTop0) + " ra=0 caller v0=12");
}

namespace {
void chainMember(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    journal().add(ctx.pc == kChainA ? "A" : "B");
    ctx.pc = guestGpr32(ctx, r5900::kRegRa);
}
void chainCaller(uint8_t*, R5900Context& ctx, PS2Runtime& rt) {
    if (ctx.pc == kCaller + 4) {
        journal().add("back");
        rt.requestStop();
        ctx.pc = 0;
        return;
    }
    ctx.pc = kCaller + 4;
    std::vector<EeInvocationFrame> frames;
    frames.push_back(frameAt(kChainA, kFrameThreadExitHandler));
    frames.back().completion = [](const R5900Context&, R5900Context&) { journal().add("doneA"); };
    frames.push_back(frameAt(kChainB, kFrameThreadExitHandler));
    frames.back().completion = [](const R5900Context&, R5900Context&) { journal().add("doneB"); };
    // The whole list is handed over at once. Each completion runs before the next frame starts,
    // and the caller resumes only after the last one.
    sched().enterInvocationChain(std::move(frames));
}
}  // namespace

TEST_F(NestedInvocationsTest, ChainRunsItsFramesInListOrder) {
    bind(kCaller, chainCaller);
    bind(kChainA, chainMember);
    bind(kChainB, chainMember);
    startAt(kCaller);
    runLoop();
    EXPECT_EQ(journal().joined(), "A doneA B doneB back");
}

namespace {
// Depth 0 enters a nested frame of its own (depth 1), twice over two vertical blanks.
void nester(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    // Second entry, after the nested callee has finished; returning to ra now ends the outer
    // frame.
    if (ctx.pc == kNester + 4) {
        ctx.pc = guestGpr32(ctx, r5900::kRegRa);
        return;
    }
    journal().add("outer sp=" + hex(guestGpr32(ctx, r5900::kRegSp)));
    ctx.pc = kNester + 4;
    sched().enterInvocation(frameAt(kCallee));
}
void stopSecondVsync(uint8_t*, R5900Context& ctx, PS2Runtime& rt) {
    // Registered after nester on the same cause, so it runs after it in every blank. Stopping at
    // the second blank therefore gives nester exactly two full runs.
    if (sched().vsyncCount() >= 2) rt.requestStop();
    ctx.pc = guestGpr32(ctx, r5900::kRegRa);
}
}  // namespace

TEST_F(NestedInvocationsTest, EachDepthHasItsOwnStackAndReusesItOnLaterRuns) {
    bind(kBoot, sleeps);
    bind(kNester, nester);
    bind(kCallee, callee);
    bind(kChainA, stopSecondVsync);
    startAt(kBoot);
    s().addHandler(EeHandlerKind::INTC, 2, kNester, true, 0, 0, 0);
    s().addHandler(EeHandlerKind::INTC, 2, kChainA, true, 0, 0, 0);
    runLoop();
    // Depth 0 gets the first stack and depth 1 the second. The same text twice means the second
    // blank took both from the cache instead of allocating lower ones.
    const std::string once = "outer sp=" + hex(kStackTop0) + " callee sp=" + hex(kStackTop1) + " ra=0";
    EXPECT_EQ(journal().joined(), once + " " + once);
    EXPECT_EQ(s().invocationStackCacheSize(), 2u) << "the stop handler reused depth 0's stack";
}

namespace {
// Thread 2 takes the last stack and ends inside its frame; thread 3 gets the stack of
// the deleted thread; thread 4 finds every cached stack in use.
void entersFrame(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    // Moves past the call first, since enterInvocation does not come back to this point.
    ctx.pc = ctx.pc + 4;
    const uint32_t target = sched().currentThreadId() == 2 ? kExiter : kSleeper;
    sched().enterInvocation(frameAt(target));
}
void exitsInsideFrame(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    journal().add("t2 sp=" + hex(guestGpr32(ctx, r5900::kRegSp)));
    // The thread ends with its frame still open, so the frame never completes normally; its stack
    // must become free all the same, or thread 3 would have none.
    sched().exitCurrentThread(true);
}
void sleepsInsideFrame(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    journal().add("t" + std::to_string(sched().currentThreadId()) + " sp=" + hex(guestGpr32(ctx, r5900::kRegSp)));
    sleepHere(ctx, kSleeper + 4);
}
}  // namespace

TEST_F(NestedInvocationsTest, ExhaustedStackAreaReusesFreeStacksThenStopsTheRun) {
    bind(kBoot, sleeps);
    bind(kCaller, entersFrame);
    bind(kExiter, exitsInsideFrame);
    bind(kSleeper, sleepsInsideFrame);
    startAt(kBoot);
    // Takes the two upper stack areas away, which leaves room for a single invocation stack at
    // kStackTop2. The asserts also confirm the addresses the expected journal relies on.
    ASSERT_EQ(rt_->allocateGuestTop(10240, 16), kStackTop0);
    ASSERT_EQ(rt_->allocateGuestTop(10240, 16), kStackTop1);
    // Priorities 1, 2 and 3 make the threads run in id order: 2 frees the stack, 3 takes it and
    // sleeps on it, and 4 finds nothing left.
    addThread(2, kCaller, 1);
    addThread(3, kCaller, 2);
    addThread(4, kCaller, 3);
    testing::internal::CaptureStderr();
    try {
        runLoop();
        ADD_FAILURE() << "the run should have stopped";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "EE invocation stack space exhausted");
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(journal().joined(), "t2 sp=" + hex(kStackTop2) + " t3 sp=" + hex(kStackTop2));
    EXPECT_NE(err.find("[lumbrel:invstack-reuse-fail] thread=4 depth=0 cached=1"), std::string::npos) << err;
    // The exception passes out through the dispatch loop, which must still clear its running flag
    // on the way.
    EXPECT_FALSE(s().dispatchLoopRunning());
}

TEST_F(NestedInvocationsTest, StackWithoutCurrentThreadIsALogicError) {
    // The boot thread exists but is not current until the loop or ensureRunning picks it, so there
    // is no owner for a stack.
    startAt(kBoot);
    EXPECT_THROW(s().acquireInvocationStack(), std::logic_error);
}

namespace {
void entersUnbound(uint8_t*, R5900Context& ctx, PS2Runtime& rt) {
    if (ctx.pc == kCaller + 4) {
        journal().add("back");
        rt.requestStop();
        ctx.pc = 0;
        return;
    }
    ctx.pc = kCaller + 4;
    EeInvocationFrame f = frameAt(kUnbound);
    // The completion runs even though no guest code did, and it sees pc 0 instead of the unbound
    // address, just as after a normal return.
    f.completion = [](const R5900Context& done, R5900Context&) { journal().add("done pc=" + hex(done.pc)); };
    sched().enterInvocation(std::move(f));
}
}  // namespace

TEST_F(NestedInvocationsTest, FrameWithoutGeneratedFunctionFinishesAtOnce) {
    bind(kCaller, entersUnbound);
    startAt(kCaller);
    testing::internal::CaptureStderr();
    runLoop();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(journal().joined(), "done pc=0 back");
    EXPECT_EQ(err.find("[guest-branch:missing-target]"), std::string::npos) << "a frame ends silently";
}

TEST_F(NestedInvocationsTest, QuiescenceAndFrameQueries) {
    startAt(kBoot);
    s().ensureRunning(rdram(), rt_->bootContext());
    EXPECT_TRUE(s().isQuiescent());
    EXPECT_FALSE(s().hasFrameOfKind(kFrameSyscallOverride, 0x3C));

    EeInvocationFrame f = frameAt(kCallee, kFrameSyscallOverride);
    f.tag = 0x3C;
    // With no dispatch loop to catch it, the transfer reaches the test. By then the frame is
    // already on the thread, as the queries below show.
    EXPECT_THROW(s().enterInvocation(std::move(f)), EeDispatcherTransfer);
    EXPECT_EQ(s().currentThreadId(), 1) << "the thread stays current; the loop runs the frame";
    // Both kind and tag have to match: 0x3C is found, while 0x3D of the same kind is not.
    EXPECT_TRUE(s().hasFrameOfKind(kFrameSyscallOverride, 0x3C));
    EXPECT_FALSE(s().hasFrameOfKind(kFrameSyscallOverride, 0x3D));
    EXPECT_FALSE(s().isQuiescent());
    EXPECT_EQ(s().currentGuestContext()->pc, kCallee);
    // Dropped by hand, because no loop is running that could finish the frame.
    s().findThread(1)->frames.clear();

    // A vsync wait with a continuation is not quiescent; a plain sleep is.
    EXPECT_THROW(s().waitVSync(0, -1, [](R5900Context&) {}), EeDispatcherTransfer);
    EXPECT_EQ(s().findThread(1)->status, EeThreadStatus::WAIT);
    EXPECT_FALSE(s().isQuiescent());
    s().cancelWait(*s().findThread(1));
    EXPECT_TRUE(s().isQuiescent());

    // A queued interrupt frame is enough to end quiescence, even though no thread has an open
    // frame or a pending continuation.
    s().queueInterruptInvocation(frameAt(kCallee, kFrameInterruptHandler));
    EXPECT_FALSE(s().isQuiescent());
}
