#pragma once
// Kernel calls made the way generated code makes them: pc already after the SYSCALL,
// then handleGuestSyscall with the instruction's code field (0 for the negative,
// interrupt-context numbers, which travel in v1).
//
// KernelCallFixture also offers direct calls on thread 1 outside the dispatch loop, for
// handlers whose result is all a test looks at.

#include <cstring>

#include "kernel/ee_scheduler.h"
#include "kernel/kernel_syscalls.h"
#include "kernel/syscall_dispatch.h"
#include "runtime/guest_exceptions.h"
#include "tests/kernel/scheduler_fixture.h"

namespace kcalltest {

inline void setArgs(R5900Context& ctx, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0) {
    ctx.gpr[r5900::kRegA0].lo = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(a0)));
    ctx.gpr[r5900::kRegA1].lo = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(a1)));
    ctx.gpr[r5900::kRegA2].lo = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(a2)));
    ctx.gpr[r5900::kRegA3].lo = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(a3)));
}

// SYSCALL `number` from a guest function; `resumePc` is the address after it.
inline void syscallAt(PS2Runtime& rt, uint8_t* rdram, R5900Context& ctx, uint32_t resumePc, int32_t number) {
    ctx.pc = resumePc;
    uint32_t code = 0;
    if (number > 0 && number < (1 << 20)) code = static_cast<uint32_t>(number);
    else ctx.gpr[r5900::kRegV1].lo = static_cast<uint64_t>(static_cast<int64_t>(number));
    handleGuestSyscall(rt, rdram, ctx, code);
}

inline int32_t v0of(const R5900Context& ctx) { return static_cast<int32_t>(ctx.gpr[r5900::kRegV0].lo); }

inline void put32(uint8_t* rdram, uint32_t offset, uint32_t v) { std::memcpy(rdram + offset, &v, 4); }
inline uint32_t get32(const uint8_t* rdram, uint32_t offset) {
    uint32_t v;
    std::memcpy(&v, rdram + offset, 4);
    return v;
}

class KernelCallFixture : public schedtest::SchedulerFixture {
protected:
    // Thread 1 started at `entry` and made current, as an early kernel call would.
    void bootCurrent(uint32_t entry = 0x200000) {
        startAt(entry);
        s().ensureRunning(rdram(), s().findThread(1)->context);
    }
    R5900Context& cur() { return s().currentThread()->currentContext(); }
    // A kernel call on the current thread, outside the loop; true when it transferred
    // (blocked, switched or ended the thread).
    bool call(int32_t number, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0) {
        R5900Context& ctx = cur();
        lastContext_ = &ctx;
        setArgs(ctx, a0, a1, a2, a3);
        try {
            syscallAt(*rt_, rdram(), ctx, ctx.pc + 4, number);
        } catch (const EeDispatcherTransfer&) {
            return true;
        }
        return false;
    }
    // The call's v0 (the call must not transfer).
    int32_t result(int32_t number, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0) {
        EXPECT_FALSE(call(number, a0, a1, a2, a3)) << "call " << number << " transferred";
        return v0of(*lastContext_);
    }
    void SetUp() override {
        SchedulerFixture::SetUp();
        lastContext_ = nullptr;
    }
    // The context the last direct call ran on.
    R5900Context* lastContext_ = nullptr;
};

}  // namespace kcalltest
