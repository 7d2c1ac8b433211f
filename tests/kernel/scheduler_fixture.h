#pragma once
// A scheduler driven in-process: a runtime with guest memory, hand-written guest
// functions bound at guest addresses, threads created straight in the thread table.
// Guest functions obey the generated-code contract: they switch on pc, leave pc at the
// resume point before anything that can switch threads, and charge their loops.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kernel/ee_scheduler.h"
#include "runtime/function_tables.h"
#include "runtime/guest_calls.h"
#include "runtime/ps2_runtime.h"
#include "tests/support/test_support.h"
#include "kernel/kernel_env.h"

namespace schedtest {

// What the guest functions of one test write down; reset by the fixture.
struct Journal {
    std::vector<std::string> entries;
    void add(std::string s) { entries.push_back(std::move(s)); }
    std::string joined() const {
        std::string out;
        for (const std::string& e : entries) out += (out.empty() ? "" : " ") + e;
        return out;
    }
};
inline Journal& journal() {
    static Journal j;
    return j;
}

inline PS2Runtime*& currentRuntime() {
    static PS2Runtime* rt = nullptr;
    return rt;
}
inline EeScheduler& sched() { return *currentRuntime()->eeScheduler(); }

// Requests a stop if the loop is still running after a long time, so that a broken
// scheduler fails the test instead of hanging it. Not a timing check.
class HangGuard {
public:
    explicit HangGuard(PS2Runtime& rt) : thread_([this, &rt] {
        std::unique_lock<std::mutex> lock(m_);
        if (!cv_.wait_for(lock, std::chrono::seconds(30), [this] { return done_; })) {
            fired_ = true;
            rt.requestStop();
        }
    }) {}
    ~HangGuard() {
        {
            std::lock_guard<std::mutex> lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
        EXPECT_FALSE(fired_) << "the dispatch loop did not stop by itself";
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    bool fired_ = false;
    std::thread thread_;
};

class SchedulerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set(kernel_env::kTurbo.name, turbo() ? "1" : "0");
        rt_ = std::make_unique<PS2Runtime>();
        ASSERT_TRUE(rt_->memory().initialize());
        currentRuntime() = rt_.get();
        journal().entries.clear();
        resetThreadLookupState();
    }
    void TearDown() override {
        currentRuntime() = nullptr;
        rt_.reset();
        // The linked table also holds the sample guest: give back every slot taken.
        for (auto it = savedSlots_.rbegin(); it != savedSlots_.rend(); ++it) gGuestMainTable[it->first] = it->second;
        savedSlots_.clear();
        bumpTableGeneration();
    }
    virtual bool turbo() const { return true; }

    EeScheduler& s() { return *rt_->eeScheduler(); }
    uint8_t* rdram() { return rt_->memory().getRDRAM(); }

    // Binds `f` at `pc` and at the next `resumeWords` - 1 words, its resume points (the
    // generated code's table maps every resume point to its function).
    // Test functions live at 0x200000 and up, clear of the sample guest's code.
    void bind(uint32_t pc, GuestFunction f, uint32_t resumeWords = 4) {
        ASSERT_GE(pc, kGuestMainTableDescriptor.basePc);
        for (uint32_t i = 0; i < resumeWords; ++i) {
            const uint32_t slot = (pc - kGuestMainTableDescriptor.basePc) / 4 + i;
            ASSERT_LT(slot, kGuestMainTableDescriptor.slotCount);
            savedSlots_.emplace_back(slot, gGuestMainTable[slot]);
            gGuestMainTable[slot] = f;
        }
        bumpTableGeneration();
    }
    // Thread 1 starts at `entry`.
    void startAt(uint32_t entry) {
        R5900Context boot;
        boot.reset();
        boot.pc = entry;
        s().start(rdram(), boot);
    }
    // A created thread, READY at the back of its queue (what StartThread leaves).
    EeThread& addThread(int32_t id, uint32_t entry, int32_t priority) {
        EeThread t;
        t.id = id;
        t.context = makeKernelDefaultContext();
        t.context.pc = entry;
        t.entry = entry;
        t.initialPriority = t.currentPriority = priority;
        EeThread& placed = s().threads().insert_or_assign(id, std::move(t)).first->second;
        s().makeReady(placed, false);
        return placed;
    }
    void runLoop() {
        HangGuard guard(*rt_);
        s().runDispatchLoop();
    }

    lqtest::EnvGuard env_;
    std::unique_ptr<PS2Runtime> rt_;
    std::vector<std::pair<uint32_t, GuestFunction>> savedSlots_;
};

// A blocking kernel call as the kernel-call handlers make it: pc already after the
// SYSCALL, then block. Never returns.
[[noreturn]] inline void sleepHere(R5900Context& ctx, uint32_t resumePc) {
    ctx.pc = resumePc;
    EeWaitRequest req;
    req.kind = EeWaitKind::SLEEP;
    sched().blockCurrentThread(std::move(req));
}

// Spins charging loop back-edges until the scheduler asks to return; true when it did.
inline bool spinUntilReturn(PS2Runtime& rt, R5900Context& ctx, uint32_t loopHead, int maxEdges = 1 << 24) {
    for (int i = 0; i < maxEdges; ++i) {
        ctx.pc = loopHead;
        if (chargeLoopBackEdge(rt)) return true;
    }
    return false;
}

}  // namespace schedtest
