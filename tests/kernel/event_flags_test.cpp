// Event flags: the sequential match with clears, the wake order, the result words (in
// RDRAM and in the scratchpad), and the checks of WaitEventFlag / PollEventFlag.
#include "tests/kernel/guest_script.h"

using namespace kcalltest;
using schedtest::journal;

namespace {
constexpr uint32_t kParams = 0x100000;
constexpr uint32_t kFlag = 0x100100;
constexpr uint32_t kThreadRecord = 0x100200;
constexpr uint32_t kIds = 0x100300;
constexpr uint32_t kResultRdram = 0x100400;
// Guest address of scratchpad offset 0x100, so the host side reads this word with
// scratchWord(0x100).
constexpr uint32_t kResultScratch = 0x70000100;
constexpr uint32_t kMultipleWaiters = 0x2;
}  // namespace

class EventFlagsTest : public ScriptFixture {
protected:
    // Takes an offset from the scratchpad base, not a guest address.
    uint32_t scratchWord(uint32_t offset) {
        uint32_t v;
        std::memcpy(&v, rt_->memory().getScratchpad() + offset, 4);
        return v;
    }
};

TEST_F(EventFlagsTest, WaitersAreMatchedInOrderAgainstTheBitsEarlierMatchesLeft) {
    // A and B wait for the same bit with mode 0x10, which clears the matched bit. One set can
    // therefore satisfy only the waiter that is tried first.
    const uint32_t a = script(1, {sysWith(86, kFlag, 0x1, 0x10, kResultScratch), note("A")});
    const uint32_t b = script(2, {sysWith(86, kFlag, 0x1, 0x10, kResultRdram), note("B")});
    // Thread 1 is the boot script. Each call 51 wakes it from its call 50 for one more round, and
    // stopRun ends the loop after the second.
    const uint32_t waker = script(3, {sys(51, 1), sys(51, 1), stopRun()});
    auto bState = [](uint8_t*, R5900Context&) {
        // Creation order gives boot id 1, A id 2 and B id 3. This step runs in the boot thread
        // right after the set, so it sees B's status before B can run.
        journal().add(std::string("B:") + (schedtest::sched().findThread(3)->status == EeThreadStatus::WAIT ? "waits"
                                                                                                            : "released"));
        return kNoCall;
    };
    const uint32_t boot = script(0, {
        [](uint8_t* rd, R5900Context& ctx) {
            // The first word must carry kMultipleWaiters, or B's wait would be refused with -422
            // while A is waiting.
            const uint32_t words[3] = {kMultipleWaiters, 0, 0};
            std::memcpy(rd + kParams, words, sizeof words);
            setArgs(ctx, kParams);
            return 80;
        },
        keep(kFlag), sys(32, kThreadRecord), keep(kIds), sys(32, kThreadRecord + 0x40), keep(kIds + 4),
        sys(32, kThreadRecord + 0x80), keep(kIds + 8), sysWith(34, kIds), sysWith(34, kIds + 4),
        sysWith(34, kIds + 8), sys(50),
        sysWith(82, kFlag, 0x1), note("set"), bState, sys(50),
        sysWith(82, kFlag, 0x1), note("set"), bState, sys(50),
    });
    threadParams(kThreadRecord, a, 5);
    threadParams(kThreadRecord + 0x40, b, 5);
    // Priority 6 runs after 5, so the waker first runs when A and B are both blocked on the flag.
    threadParams(kThreadRecord + 0x80, waker, 6);
    startAt(boot);
    runLoop();
    // The first set makes the bits 0x1; A matches and clears them to 0, so B stays in WAIT. The
    // second set finds B alone and releases it.
    EXPECT_EQ(journal().joined(), "set=0 B:waits A=0 set=0 B:released B=0");
    EXPECT_EQ(scratchWord(0x100), 1u) << "a result word in the scratchpad is written where the guest polls it";
    EXPECT_EQ(get32(rdram(), kResultRdram), 1u);
    EXPECT_EQ(s().findEventFlag(static_cast<int32_t>(get32(rdram(), kFlag)))->bits, 0u);
}

TEST_F(EventFlagsTest, PollChecksComeInTheKernelsOrder) {
    bootCurrent();
    const int32_t id = s().createEventFlag(0x2, 0, 0);
    // The first three rows also break the checks that come later, so each code proves which check
    // runs first: 0x02 with a zero pattern and id 999 still gives -405. In the last two rows bits
    // 0x2 fail an AND on 0x6 but pass the OR that mode 0x01 selects.
    struct Case {
        const char* what;
        uint32_t a0, pattern, mode, result;
        int32_t expected;
    } cases[] = {
        {"mode outside 0x31", 999, 0, 0x02, 3, -405},
        {"zero pattern", 999, 0, 0, 3, -423},
        {"no event flag", 999, 0x2, 0, 3, -409},
        {"misaligned result word", static_cast<uint32_t>(id), 0x2, 0, 0x100002, -1},
        {"result word past RDRAM", static_cast<uint32_t>(id), 0x2, 0, 0x1FFFFFE, -1},
        {"AND mismatch", static_cast<uint32_t>(id), 0x6, 0, 0, -421},
        {"OR match, no result word", static_cast<uint32_t>(id), 0x6, 0x01, 0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(result(87, c.a0, c.pattern, c.mode, c.result), c.expected) << c.what;

    // A marker that differs from the expected 0x2, so the next check proves that the poll wrote
    // the word.
    put32(rdram(), kResultRdram, 0xDEAD);
    EXPECT_EQ(result(-88, id, 0x2, 0x20, kResultRdram), 0);
    EXPECT_EQ(get32(rdram(), kResultRdram), 0x2u) << "the bits before the clear";
    EXPECT_EQ(s().findEventFlag(id)->bits, 0u) << "mode 0x20 clears every bit";
}

TEST_F(EventFlagsTest, SetClearReferAndDelete) {
    bootCurrent();
    const int32_t id = s().createEventFlag(0xF0, 0x2, 7);
    EXPECT_EQ(result(82, id, 0x3), 0);
    // The argument is the mask of bits to keep: 0xF0 | 0x3 = 0xF3, and 0xF3 & ~0x10 = 0xE3.
    EXPECT_EQ(result(84, id, ~0x10u), 0);
    EXPECT_EQ(result(-85, 999, 0), -409);
    ASSERT_EQ(result(89, id, 0x100500), 0);
    // Word order is attributes, option, initial bits, current bits, then the number of waiting
    // threads.
    const uint32_t expected[7] = {0x2, 7, 0xF0, 0xE3, 0, 0, 0};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(get32(rdram(), 0x100500 + 4 * i), expected[i]) << "word " << i;
    EXPECT_EQ(result(-90, 999, 0), -409) << "-90 is iReferEventFlagStatus, not CopyMemoryBlock";
    EXPECT_EQ(result(89, id, 0), -1);
    EXPECT_EQ(result(81, id), 0) << "DeleteEventFlag answers 0, not the id";
    EXPECT_EQ(result(81, id), -409);
}

TEST_F(EventFlagsTest, SecondWaiterOnASingleWaiterFlagIsRefused) {
    bootCurrent();
    const int32_t id = s().createEventFlag(0, 0, 0);
    // Thread 2 is the first waiter; thread 1, still running, tries to be the second.
    EeThread& first = addThread(2, 0x200000, 10);
    s().removeFromReadyQueue(first);
    first.status = EeThreadStatus::WAIT;
    first.wait.kind = EeWaitKind::EVENT;
    first.wait.target = EeEventWaitTarget{id, 1, 0, 0};
    s().findEventFlag(id)->waiters.push_back(2);
    EXPECT_EQ(result(86, id, 1, 0, 0), -422);
    // The bits are 0, so the pattern would not match either; -422 shows that the waiter check
    // comes before the match.
    EXPECT_EQ(result(87, id, 1, 0, 0), -422);
    EXPECT_EQ(result(-90, id, 0x100500), 0);
    EXPECT_EQ(get32(rdram(), 0x100500 + 16), 1u) << "one waiting thread";
}

TEST_F(EventFlagsTest, DeleteReleasesTheWaiterWithMinus425) {
    bootCurrent();
    const int32_t id = s().createEventFlag(0, 0, 0);
    EXPECT_TRUE(call(86, id, 1, 1, 0));
    EXPECT_EQ(s().deleteEventFlag(id, false), 0);
    EXPECT_EQ(s().findThread(1)->status, EeThreadStatus::READY);
    // The released thread is only READY, so its answer is found in the saved context.
    EXPECT_EQ(v0of(s().findThread(1)->context), -425);
}
