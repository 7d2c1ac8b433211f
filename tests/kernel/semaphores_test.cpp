// Counting semaphores: creation checks, signal / wait / poll / delete results, the
// release order of waiters, and two guest threads ping-ponging through kernel calls.
#include "tests/kernel/guest_script.h"

using namespace kcalltest;
using schedtest::journal;

namespace {
// Scratch guest addresses for these tests. The parameter block holds six words (24 bytes) and the
// status record starts 0x40 above it, so a status write cannot reach the parameters.
constexpr uint32_t kParams = 0x100000;
constexpr uint32_t kStatus = 0x100040;
// Scripts keep semaphore ids in these guest words because an id is known only once the create call
// has run. Later steps, in other threads too, load their argument from here when they execute.
constexpr uint32_t kSemA = 0x100100, kSemB = 0x100104;
constexpr uint32_t kThreadRecord = 0x100200;
}  // namespace

class SemaphoresTest : public ScriptFixture {};

TEST_F(SemaphoresTest, CreateChecksCountsAgainstTheMaximum) {
    // A maximum of 0 means no upper limit, so 5 over 0 is accepted while 2 over 1 is refused. A
    // negative count or a negative maximum is refused whatever the other value is.
    struct Case {
        int32_t initial, max;
        bool ok;
    } cases[] = {{0, 0, true}, {1, 1, true}, {5, 0, true}, {2, 1, false}, {-1, 0, false}, {0, -1, false}};
    bootCurrent();
    for (const Case& c : cases) {
        const int32_t r = s().createSemaphore(c.initial, c.max, 0, 0);
        EXPECT_EQ(r > 0, c.ok) << c.initial << "/" << c.max << " -> " << r;
    }
}

TEST_F(SemaphoresTest, SignalPollAndReferStatusThroughKernelCalls) {
    bootCurrent();
    semaParams(kParams, 0, 0);
    const int32_t unlimited = result(64, kParams);
    ASSERT_GT(unlimited, 0);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(result(66, unlimited), unlimited) << "no maximum: signal " << i;

    semaParams(kParams, 1, 1);
    const int32_t capped = result(64, kParams);
    EXPECT_EQ(result(66, capped), -420) << "at its maximum with no waiter";
    ASSERT_EQ(result(71, capped, kStatus), 0);
    EXPECT_EQ(get32(rdram(), kStatus), 1u) << "the count is unchanged";
    EXPECT_EQ(get32(rdram(), kStatus + 4), 1u);
    // This poll takes the single count, 1 to 0, which is what makes the next poll fail with -419.
    // Swapping the two lines would break both expectations.
    EXPECT_EQ(result(69, capped), capped);
    EXPECT_EQ(result(-70, capped), -419) << "PollSema on a zero count does not block";
    EXPECT_EQ(result(69, 999), -408);
    EXPECT_EQ(result(66, 999), -408);
    EXPECT_EQ(result(-67, 999), -408);
    EXPECT_EQ(result(68, 999), -408) << "WaitSema on no semaphore answers at once";
    EXPECT_EQ(result(71, 999, 0), -408) << "no semaphore is reported before the record is checked";
    EXPECT_EQ(result(71, capped, 0), -1);
    EXPECT_EQ(result(64, 0), -1);
    EXPECT_EQ(result(64, kParams + 2), -1);
}

TEST_F(SemaphoresTest, SignalHandsTheCountToTheFrontWaiter) {
    bootCurrent();
    const int32_t id = s().createSemaphore(0, 0, 0, 0);
    // True means the call gave up the thread instead of returning a result. No dispatch loop runs
    // here, so the signal below can only mark thread 1 READY, and its wait result has to be
    // already in its saved context.
    EXPECT_TRUE(call(68, id)) << "a zero count blocks";
    EeThread& t1 = *s().findThread(1);
    EXPECT_EQ(t1.status, EeThreadStatus::WAIT);
    EXPECT_EQ(s().signalSemaphore(id, false), id);
    EXPECT_EQ(t1.status, EeThreadStatus::READY);
    EXPECT_EQ(v0of(t1.context), id);
    EXPECT_EQ(s().findSemaphore(id)->count, 0) << "the count goes to the waiter, not up";
}

TEST_F(SemaphoresTest, DeleteReleasesEveryWaiterInQueueOrder) {
    // Each note logs the v0 left by the call before it, so a waiter's entry shows what its
    // WaitSema answered after the semaphore was gone.
    const uint32_t waiterA = script(1, {sysWith(68, kSemA), note("A")});
    const uint32_t waiterB = script(2, {sysWith(68, kSemA), note("B")});
    const uint32_t waiterC = script(3, {sysWith(68, kSemA), note("C")});
    const uint32_t waker = script(4, {sys(51, 1), note("W"), stopRun()});
    const uint32_t boot = script(0, {
        [](uint8_t* rd, R5900Context& ctx) {
            // Initial count 0 makes all three waiters block. A step that is a lambda prepares the
            // arguments and returns the number of the call to make, here 64.
            const uint32_t words[6] = {0, 0, 0, 0, 0, 0};
            std::memcpy(rd + kParams, words, sizeof words);
            setArgs(ctx, kParams);
            return 64;
        },
        keep(kSemA),
        // Started C, A, B: the queue order differs from the id order.
        sys(32, kThreadRecord + 0x80), keep(0x100300), sys(32, kThreadRecord), keep(0x100304),
        sys(32, kThreadRecord + 0x40), keep(0x100308),
        sys(32, kThreadRecord + 0xC0), keep(0x10030C),
        sysWith(34, 0x100300), sysWith(34, 0x100304), sysWith(34, 0x100308), sysWith(34, 0x10030C),
        sys(50),  // sleeps until the waker, below the three waiters, wakes it
        sysWith(65, kSemA), note("deleted"),
        sys(50),
    });
    threadParams(kThreadRecord, waiterA, 5);
    threadParams(kThreadRecord + 0x40, waiterB, 5);
    threadParams(kThreadRecord + 0x80, waiterC, 5);
    threadParams(kThreadRecord + 0xC0, waker, 6);
    startAt(boot);
    runLoop();
    const int32_t semId = static_cast<int32_t>(get32(rdram(), kSemA));
    // The deleting thread logs first, since releasing the waiters does not hand them the processor
    // before it sleeps again. The waiters follow in the order they blocked, and the waker, at the
    // larger priority number 6, finishes last.
    EXPECT_EQ(journal().joined(), "deleted=" + std::to_string(semId) + " C=-425 A=-425 B=-425 W=0");
}

TEST_F(SemaphoresTest, TwoGuestThreadsPingPongThroughKernelCalls) {
    constexpr int kRounds = 4;
    // Strict alternation does not depend on priorities: ping cannot pass its wait on B until pong
    // has logged and signalled B, and pong cannot start another round until ping has logged and
    // signalled A.
    std::vector<ScriptStep> pong;
    for (int i = 0; i < kRounds; ++i) {
        pong.push_back(sysWith(68, kSemA));
        pong.push_back(note("pong"));
        pong.push_back(sysWith(66, kSemB));
    }
    const uint32_t pongEntry = script(1, std::move(pong));
    std::vector<ScriptStep> ping = {
        [](uint8_t* rd, R5900Context& ctx) {
            std::memset(rd + kParams, 0, 24);
            setArgs(ctx, kParams);
            return 64;
        },
        keep(kSemA), sys(64, kParams), keep(kSemB), sys(32, kThreadRecord), keep(0x100300),
        sysWith(34, 0x100300)};
    for (int i = 0; i < kRounds; ++i) {
        ping.push_back(sysWith(66, kSemA));
        ping.push_back(sysWith(68, kSemB));
        ping.push_back(note("ping"));
    }
    ping.push_back(stopRun());
    threadParams(kThreadRecord, pongEntry, 1);
    startAt(script(0, std::move(ping)));
    runLoop();
    const std::string semB = std::to_string(get32(rdram(), kSemB));
    std::string expected;
    // A successful wait answers the semaphore's id, so every pong entry carries the id of A and
    // every ping entry the id of B.
    for (int i = 0; i < kRounds; ++i) expected += std::string(i ? " " : "") + "pong=" + std::to_string(get32(rdram(), kSemA)) + " ping=" + semB;
    EXPECT_EQ(journal().joined(), expected);
}
