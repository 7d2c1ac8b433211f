#pragma once
// Shared by the guest-code interface tests: a headless runtime with guest memory, slots
// of the main table borrowed for hand-written guest functions, recording stand-ins for
// the scheduler's charge and the kernel's entry points, and overlay registrations that
// are taken back afterwards.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "runtime/function_tables.h"
#include "runtime/guest_calls.h"
#include "runtime/guest_exceptions.h"
#include "runtime/ps2_runtime.h"
#include "tests/support/test_support.h"
#include "app/app_env.h"
#include "host/host_env.h"

namespace gci_test {

// What the recording stand-ins saw.
struct KernelRecord {
    std::vector<uint32_t> charges;          // cycles handed to the scheduler
    bool chargeAnswer = false;              // what the scheduler answers
    std::vector<int32_t> syscalls;          // numbers dispatched
    bool syscallHandled = true;             // what the dispatcher answers
    std::vector<uint32_t> unimplemented;    // encoded numbers reported
    std::vector<uint32_t> dmacCauses;       // DMAC interrupts raised
    // Run by the dispatcher for each call, as a kernel handler would.
    void (*onSyscall)(int32_t number, uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) = nullptr;
};
inline KernelRecord& record() {
    static KernelRecord r;
    return r;
}

inline bool recordCharge(PS2Runtime&, uint32_t cycles) {
    record().charges.push_back(cycles);
    return record().chargeAnswer;
}
inline bool recordSyscall(int32_t number, uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    record().syscalls.push_back(number);
    if (record().onSyscall) record().onSyscall(number, rdram, ctx, rt);
    return record().syscallHandled;
}
inline void recordUnimplemented(uint8_t*, R5900Context&, PS2Runtime&, uint32_t encoded) {
    record().unimplemented.push_back(encoded);
}
inline void recordDmac(uint8_t*, PS2Runtime&, uint32_t cause) { record().dmacCauses.push_back(cause); }

class GuestInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set(app_env::kHeadless.name, "1");
        env_.set(host_env::kGsBackend.name, "cpu");
        rt_ = std::make_unique<PS2Runtime>();
        ASSERT_TRUE(rt_->initialize(nullptr));
        rdram_ = rt_->memory().getRDRAM();
        ASSERT_NE(rdram_, nullptr);
        ctx_.reset();
        record() = KernelRecord{};
        static const GuestKernelHooks hooks{recordSyscall, recordUnimplemented, recordDmac};
        setGuestKernelHooks(&hooks);
        setCycleChargeHook(recordCharge);
        overlayCount_ = overlayRegistry().size();
        overlayOverrideCount_ = overlayFunctionOverrides().size();
        rangeOverrideCount_ = guestRangeOverrides().size();
        resetThreadLookupState();
    }
    void TearDown() override {
        for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) replaceGuestFunction(*rt_, it->first, it->second);
        rt_.reset();
        overlayRegistry().resize(overlayCount_);
        overlayFunctionOverrides().resize(overlayOverrideCount_);
        guestRangeOverrides().resize(rangeOverrideCount_);
        setCycleChargeHook(nullptr);
        setGuestKernelHooks(nullptr);
        resetThreadLookupState();
    }

    // Puts `f` in the main table's slot for `pc` until the test ends.
    void bind(uint32_t pc, GuestFunction f) {
        slots_.emplace_back(pc, mainTableFunction(pc));
        ASSERT_TRUE(replaceGuestFunction(*rt_, pc, f));
    }
    // Plenty of budget, no yield request.
    void giveBudget(uint32_t budget = 100000) {
        rt_->sliceBudget = budget;
        rt_->sliceExecuted = 0;
        rt_->sliceYieldRequest = 0;
    }
    uint32_t rdramWord(uint32_t offset) const {
        uint32_t v;
        std::memcpy(&v, rdram_ + offset, 4);
        return v;
    }
    void setRdramWord(uint32_t offset, uint32_t v) { std::memcpy(rdram_ + offset, &v, 4); }

    lqtest::EnvGuard env_;
    std::unique_ptr<PS2Runtime> rt_;
    uint8_t* rdram_ = nullptr;
    R5900Context ctx_{};

private:
    std::vector<std::pair<uint32_t, GuestFunction>> slots_;
    size_t overlayCount_ = 0;
    size_t overlayOverrideCount_ = 0;
    size_t rangeOverrideCount_ = 0;
};

}  // namespace gci_test
