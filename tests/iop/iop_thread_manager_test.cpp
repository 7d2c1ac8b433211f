// The thread manager's tables and edges called directly: creation clamps and failures,
// clock conversions, semaphore and event-flag corners, deleting the running thread, and
// its save-state piece.
#include "iop/machine/iop_thread_manager.h"

#include <gtest/gtest.h>

#include "iop/machine/iop_memory.h"

using namespace qorv::iop::detail;

namespace {

// The parameter block is filled by the create helpers just before each call; results the manager
// stores go to kOut.
constexpr uint32_t kBlock = 0x1000, kOut = 0x2000;

// The cpu here belongs to the caller of a service. Threads have their own register sets inside the
// manager, and the tests reach those through the IopThread pointer.
struct ThreadManagerTest : ::testing::Test {
    IopMemory memory;
    ThreadManager tm{memory};
    IopCpuState cpu;

    // The time is an argument because the manager gets its clock from the caller, which lets a
    // test choose any moment.
    uint32_t thbase(uint16_t f, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint64_t now = 0) {
        cpu.gpr[4] = a0;
        cpu.gpr[5] = a1;
        cpu.gpr[6] = a2;
        EXPECT_TRUE(tm.handleThbase(f, cpu, now));
        return cpu.gpr[2];
    }
    uint32_t sema(uint16_t f, uint32_t a0 = 0, uint32_t a1 = 0) {
        cpu.gpr[4] = a0;
        cpu.gpr[5] = a1;
        EXPECT_TRUE(tm.handleThsemap(f, cpu));
        return cpu.gpr[2];
    }
    uint32_t event(uint16_t f, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0) {
        cpu.gpr[4] = a0;
        cpu.gpr[5] = a1;
        cpu.gpr[6] = a2;
        cpu.gpr[7] = a3;
        EXPECT_TRUE(tm.handleThevent(f, cpu));
        return cpu.gpr[2];
    }
    // Writes the entry at offset 8, the stack size at 12 and the priority at 16, then answers the
    // new id or a negative error. It shares the block with makeSema, so neither may rely on what
    // an earlier call left there.
    uint32_t create(uint32_t stack, uint32_t priority, uint32_t entry = 0x4000) {
        memory.write32(kBlock + 8, entry);
        memory.write32(kBlock + 12, stack);
        memory.write32(kBlock + 16, priority);
        return thbase(4, kBlock);
    }
    uint32_t makeSema(int32_t initial, int32_t max) {
        memory.write32(kBlock + 8, static_cast<uint32_t>(initial));
        memory.write32(kBlock + 12, static_cast<uint32_t>(max));
        return sema(4, kBlock);
    }
};

// The block is the clamped stack plus 64 bytes, rounded up to 16. A stack of 300 gives 364 and so
// 368, while a stack of 16 is first raised to 256 and gives 320. Priorities are held between 1 and
// 126.
struct CreateCase {
    uint32_t stack, priority;
    uint32_t wantStack, wantPriority, wantBlock;
};
class ThreadCreateTest : public ThreadManagerTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(ThreadCreateTest, StacksAndPrioritiesAreClamped) {
    const CreateCase& c = GetParam();
    const uint32_t id = create(c.stack, c.priority);
    const IopThread* t = tm.findThread(id);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->stackSize, c.wantStack);
    EXPECT_EQ(t->priority, c.wantPriority);
    EXPECT_EQ(t->initialPriority, c.wantPriority);
    ASSERT_EQ(memory.blocks().size(), 1u);
    EXPECT_EQ(memory.blocks()[0].size, c.wantBlock);
    thbase(6, id, 0x77);
    // The stack pointer starts 16 bytes below the rounded-up top of the stack. With a base on a
    // multiple of 16 and 300 bytes, the top rounds to base + 304 and the pointer is base + 288.
    EXPECT_EQ(t->cpu.gpr[29], ((t->stackBase + t->stackSize + 15) & ~15u) - 16);
    EXPECT_EQ(t->cpu.gpr[4], 0x77u);
    // Returning from the entry function jumps to this address, and switchOut takes a thread that
    // stands there as finished.
    EXPECT_EQ(t->cpu.gpr[31], ThreadManager::kThreadReturn);
}

INSTANTIATE_TEST_SUITE_P(Clamps, ThreadCreateTest,
                         ::testing::Values(CreateCase{16, 0, 256, 1, 320}, CreateCase{0x800, 200, 0x800, 126, 0x840},
                                           CreateCase{0x1000, 126, 0x1000, 126, 0x1040},
                                           CreateCase{300, 1, 300, 1, 368}));

TEST_F(ThreadManagerTest, FailedCreationsAnswerNoMemoryAndStillTakeAnId) {
    // Two such stacks need 0x80040 bytes each, 0x100080 together, more than the 0xE0000 between
    // the start of the heap at 0x120000 and the end of the 2 MiB RAM.
    EXPECT_EQ(create(0x80000, 10), 1u);
    EXPECT_EQ(static_cast<int32_t>(create(0x80000, 10)), kIopErrNoMemory) << "the heap cannot hold it";
    // A stack whose block size would wrap to a few bytes is refused, not placed.
    EXPECT_EQ(static_cast<int32_t>(create(0xFFFFFFF0u, 10)), kIopErrNoMemory);
    // In 32 bits 0xFFFFFFF0 plus 64 is 0x30, a size that would easily fit, so the unchanged block
    // count is what proves the refusal.
    EXPECT_EQ(memory.blocks().size(), 1u);
    // The two failures used up ids 2 and 3.
    EXPECT_EQ(create(0x100, 10), 4u);
}

TEST_F(ThreadManagerTest, ClockConversions) {
    // One microsecond is 36.864 cycles at 36.864 MHz, and the fraction is dropped.
    thbase(39, 1, kOut);
    EXPECT_EQ(memory.read32(kOut), 36u);
    EXPECT_EQ(memory.read32(kOut + 4), 0u);
    // One second's worth of cycles, so the conversion back must give 1 second and 0 microseconds.
    memory.write32(kOut, 36864000);
    memory.write32(kOut + 4, 0);
    thbase(40, kOut, kOut + 8, kOut + 12);
    EXPECT_EQ(memory.read32(kOut + 8), 1u);
    EXPECT_EQ(memory.read32(kOut + 12), 0u);
    // The 64-bit time is stored low word first.
    thbase(34, kOut, 0, 0, 0x123456789ull);
    EXPECT_EQ(memory.read32(kOut), 0x23456789u);
    EXPECT_EQ(memory.read32(kOut + 4), 1u);
}

TEST_F(ThreadManagerTest, PickTakesTheLowestPriorityThenTheLowerIdAndWakesDelayedThreads) {
    const uint32_t a = create(0x100, 32), b = create(0x100, 32), c = create(0x100, 40);
    // Started in reverse order, so that choosing a over b can only come from the lower id and not
    // from who became ready first.
    for (uint32_t id : {c, b, a}) thbase(6, id);
    IopThread* t = tm.pickNextThread(0);
    ASSERT_EQ(t->id, a);
    // The call gets no current time, so 500 is an absolute wake time and not a span.
    tm.delayCurrentThread(500, t->cpu);
    tm.switchOut(t, ThreadManager::kThreadReturn);
    // The argument is an upper bound; with the largest value the earliest wake time comes back
    // unchanged.
    EXPECT_EQ(tm.nextWakeTime(~uint64_t{0}), 500u);
    t = tm.pickNextThread(100);
    EXPECT_EQ(t->id, b);
    t->cpu.pc = ThreadManager::kThreadReturn;  // returned from its entry
    tm.switchOut(t, ThreadManager::kThreadReturn);
    EXPECT_EQ(tm.findThread(b)->state, kThreadDormant);
    // One cycle too early for a, and b has ended, so the lower-priority c gets its turn.
    EXPECT_EQ(tm.pickNextThread(499)->id, c);
    tm.switchOut(tm.current(), ThreadManager::kThreadReturn);
    EXPECT_EQ(tm.pickNextThread(500)->id, a) << "woken at its time, and before c";
}

TEST_F(ThreadManagerTest, DeletingTheRunningThreadWaitsForItsSliceToEnd) {
    const uint32_t id = create(0x100, 10);
    thbase(6, id);
    IopThread* t = tm.pickNextThread(0);
    ASSERT_NE(t, nullptr);
    // The thread deletes itself while its registers are still in use, so the manager just halts it
    // and leaves the removal to switchOut.
    EXPECT_EQ(thbase(5, id), 0u);
    EXPECT_EQ(tm.threadCount(), 1u) << "the record lives while its slice runs";
    EXPECT_TRUE(t->cpu.halted);
    // This frees the record and the stack block, so t must not be used after this line.
    tm.switchOut(t, ThreadManager::kThreadReturn);
    EXPECT_EQ(tm.threadCount(), 0u);
    EXPECT_TRUE(memory.blocks().empty());
    EXPECT_EQ(static_cast<int32_t>(thbase(5, id)), -1);
}

TEST_F(ThreadManagerTest, BlockingCallsWithoutACurrentThreadDoNotBlock) {
    // No thread was picked, so there is none to put to sleep; the calls answer 0 and must not ask
    // for a yield that nothing could resume from.
    EXPECT_EQ(thbase(24), 0u);
    EXPECT_EQ(thbase(33, 10), 0u);
    EXPECT_FALSE(cpu.yieldRequested);
    EXPECT_EQ(thbase(20), 0u);
    EXPECT_EQ(thbase(21), 4096u);
    EXPECT_FALSE(tm.handleThbase(3, cpu, 0));
    EXPECT_FALSE(tm.handleThbase(42, cpu, 0));
}

TEST_F(ThreadManagerTest, SemaphoreCorners) {
    // A maximum of 0 is raised to 1, but the initial count of 3 is kept although it lies above it.
    const uint32_t s = makeSema(3, 0);
    EXPECT_EQ(tm.semaphores().at(s).max, 1);
    EXPECT_EQ(tm.semaphores().at(s).count, 3) << "the initial count is not compared with max";
    sema(6, s);
    EXPECT_EQ(tm.semaphores().at(s).count, 3) << "at max a signal changes nothing";
    const uint32_t empty = makeSema(0, 2);
    EXPECT_EQ(static_cast<int32_t>(sema(9, empty)), kIopErrSemaZero);
    // Waiting on an empty semaphore without a current thread ends like a poll, with an error, and
    // the count must not fall below 0.
    EXPECT_EQ(static_cast<int32_t>(sema(8, empty)), kIopErrSemaZero) << "no thread to block";
    EXPECT_EQ(tm.semaphores().at(empty).count, 0);
    sema(11, empty, kOut);
    EXPECT_EQ(memory.read32(kOut + 12), 2u);
    EXPECT_EQ(static_cast<int32_t>(sema(6, 99)), -1);
    EXPECT_FALSE(tm.handleThsemap(10, cpu));
    EXPECT_FALSE(tm.handleThsemap(13, cpu));
}

TEST_F(ThreadManagerTest, AZeroPatternWaitsUntilTheFlagIsDeleted) {
    memory.write32(kBlock + 8, 0xFF);
    const uint32_t f = event(4, kBlock);
    const uint32_t id = create(0x100, 10);
    thbase(6, id);
    IopThread* t = tm.pickNextThread(0);
    // Called with the test's cpu, yet it is the picked thread that goes into the wait state, since
    // the manager blocks its current thread.
    event(10, f, 0, 0, 0);
    EXPECT_EQ(t->state, kThreadWaitEventFlag);
    tm.switchOut(t, ThreadManager::kThreadReturn);
    tm.setEventFlag(f, 0xFFFF);
    EXPECT_EQ(t->state, kThreadWaitEventFlag) << "a zero pattern is never met";
    EXPECT_EQ(event(5, f), 0u);
    EXPECT_EQ(t->state, kThreadReady);
    // The deletion wakes the waiter and puts -1 into the result register of its saved registers,
    // so the wait appears to have failed once the thread resumes.
    EXPECT_EQ(t->cpu.gpr[2], 0xFFFFFFFFu);
    EXPECT_EQ(static_cast<int32_t>(event(11, f, 1, 0, 0)), -1);
    // The deleted flag had id 1, and the new one gets 2: the number is not used again at once.
    EXPECT_EQ(tm.createEventFlag(0, 0, 1), 2u);
    EXPECT_EQ(static_cast<int32_t>(event(11, 2, 2, 0, 0)), kIopErrEventFlagPoll);
}

TEST_F(ThreadManagerTest, ObjectsStopAtWhatAStatePieceCanHold) {
    for (uint32_t i = 0; i < ThreadManager::kMaxObjects; ++i) makeSema(0, 1);
    EXPECT_EQ(static_cast<int32_t>(makeSema(0, 1)), kIopErrNoMemory);
    // The semaphore table is already full here, so these creations also show that each table has
    // its own limit.
    for (uint32_t i = 0; i < ThreadManager::kMaxObjects; ++i) ASSERT_NE(tm.createEventFlag(0, 0, 0), 0u);
    // The direct call reports a full table as 0, while the guest function below turns that into an
    // error code.
    EXPECT_EQ(tm.createEventFlag(0, 0, 0), 0u);
    memory.write32(kBlock, 0);
    EXPECT_EQ(static_cast<int32_t>(event(4, kBlock)), kIopErrNoMemory);
    std::vector<uint8_t> piece;
    tm.writeState(piece);
    ThreadManager other(memory);
    size_t pos = 0;
    EXPECT_TRUE(other.readState(piece.data(), piece.size(), pos)) << "whatever exists can be saved and loaded";
    EXPECT_EQ(other.semaphores().size(), ThreadManager::kMaxObjects);
}

TEST_F(ThreadManagerTest, ThePieceRoundTripsAndBadPiecesChangeNothing) {
    const uint32_t a = create(0x100, 10);
    create(0x200, 20);
    thbase(6, a, 5);
    IopThread* t = tm.pickNextThread(0);
    // Leaves a delayed thread in the tables, next to one that was never started, a semaphore and
    // an event flag, so each kind of record passes through the piece.
    tm.delayCurrentThread(1234, t->cpu);
    tm.switchOut(t, ThreadManager::kThreadReturn);
    makeSema(1, 3);
    tm.createEventFlag(1, 2, 0x30);
    std::vector<uint8_t> piece;
    tm.writeState(piece);

    ThreadManager other(memory);
    size_t pos = 0;
    ASSERT_TRUE(other.readState(piece.data(), piece.size(), pos));
    EXPECT_EQ(pos, piece.size());
    std::vector<uint8_t> again;
    other.writeState(again);
    // Writing the loaded state again must give the same bytes, which covers fields that no
    // assertion here names.
    EXPECT_EQ(again, piece);
    EXPECT_EQ(other.nextWakeTime(~uint64_t{0}), 1234u);
    EXPECT_EQ(other.pickNextThread(1234)->id, a);

    // Offsets: version 0, current id 16, thread count 29, the first thread's state 37.
    auto refused = [&](std::vector<uint8_t> bad, const char* why) {
        ThreadManager fresh(memory);
        // An entry made beforehand shows whether a refused piece left the manager alone: the flag
        // must survive, no thread may appear and the read position must stay at 0.
        fresh.createEventFlag(0, 0, 0);
        size_t p = 0;
        EXPECT_FALSE(fresh.readState(bad.data(), bad.size(), p)) << why;
        EXPECT_EQ(p, 0u);
        EXPECT_EQ(fresh.eventFlags().size(), 1u);
        EXPECT_EQ(fresh.threadCount(), 0u);
    };
    auto b = piece;
    b[0] = 2;
    refused(b, "version");
    b = piece;
    // The count is stored low byte first, so 0x01 and 0x10 make 0x1001, which is 4097.
    b[29] = 0x01;
    b[30] = 0x10;
    refused(b, "4097 threads");
    b = piece;
    b[37] = 9;
    refused(b, "thread state 9");
    b = piece;
    // The piece holds threads 1 and 2 only, so an id of 7 refers to nothing.
    b[16] = 7;
    refused(b, "current names no thread");
    b = piece;
    b.pop_back();
    refused(b, "cut short");
}

}  // namespace
