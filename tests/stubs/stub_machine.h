/*
 * Runs stubs against a full runtime that the whole test suite shares. The suite setup selects the
 * environment and starts the runtime; each test then gets a fresh register context, loads
 * arguments through the call helpers and inspects memory with the word helpers. Guest memory is
 * not cleared between tests, so a test must write whatever it relies on.
 */
#pragma once
// For stubs that drive the machine (DMA, GS): one headless runtime with its own guest
// memory, the software GS bound, and a context to call stubs with.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "runtime/guest_stub.h"
#include "runtime/ps2_memory.h"
#include "runtime/ps2_runtime.h"
#include "tests/support/test_support.h"
#include "app/app_env.h"
#include "host/host_env.h"

namespace stub_test {

class MachineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        env_ = new lqtest::EnvGuard();
        // Set before the runtime is constructed and initialized, so that both steps see the
        // values.
        env_->set(app_env::kHeadless.name, "1");
        env_->set(host_env::kGsBackend.name, "cpu");
        rt_ = new PS2Runtime();
        ASSERT_TRUE(rt_->initialize(nullptr));
        ASSERT_TRUE(rt_->syncCoreSubsystems());
    }
    static void TearDownTestSuite() {
        // The runtime goes first, so the settings stay in force while it shuts down.
        delete rt_;
        rt_ = nullptr;
        delete env_;
        env_ = nullptr;
    }
    void SetUp() override {
        rdram_ = rt_->memory().getRDRAM();
        ctx_.reset();
        ctx_.gpr[r5900::kRegSp].lo = 0x1F0000;
    }
    // Values that fit in 32 bits are sign-extended, so 0x80000000 becomes 0xFFFFFFFF80000000;
    // wider ones, such as 0x100000000, pass unchanged.
    GuestQuad call(ps2_stubs::GuestStub stub, std::initializer_list<uint64_t> args) {
        int slot = 0;
        for (uint64_t a : args)
            ctx_.gpr[r5900::kRegA0 + slot++].lo = a <= 0xFFFFFFFFull
                                                      ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(a)))
                                                      : a;
        stub(rdram_, ctx_, *rt_);
        return ctx_.gpr[r5900::kRegV0];
    }
    int64_t callS(ps2_stubs::GuestStub stub, std::initializer_list<uint64_t> args) {
        return static_cast<int64_t>(call(stub, args).lo);
    }
    uint32_t word(uint32_t address) const {
        uint32_t v;
        std::memcpy(&v, rdram_ + address, 4);
        return v;
    }
    uint64_t dword(uint32_t address) const {
        uint64_t v;
        std::memcpy(&v, rdram_ + address, 8);
        return v;
    }
    void putWords(uint32_t address, std::initializer_list<uint32_t> words) {
        for (uint32_t w : words) {
            std::memcpy(rdram_ + address, &w, 4);
            address += 4;
        }
    }
    PS2Memory& mem() { return rt_->memory(); }

    static lqtest::EnvGuard* env_;
    static PS2Runtime* rt_;
    uint8_t* rdram_ = nullptr;
    R5900Context ctx_{};
};

inline lqtest::EnvGuard* MachineTest::env_ = nullptr;
inline PS2Runtime* MachineTest::rt_ = nullptr;

}  // namespace stub_test
