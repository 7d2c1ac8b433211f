#pragma once
// Shared by the stub tests: RDRAM of our own with guard bytes on both sides (so a stub
// that writes past either end is caught without a sanitizer), a PS2Memory that publishes
// the scratchpad, one runtime for the stubs' signature and a context to call them with.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "runtime/guest_stub.h"
#include "runtime/ps2_memory.h"
#include "runtime/ps2_runtime.h"
#include "runtime/r5900_context.h"

namespace stub_test {

inline constexpr uint32_t kRdram = 0x2000000;
inline constexpr uint32_t kGuard = 4096;
inline constexpr uint8_t kGuardByte = 0xA5;

class StubTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { runtime_ = new PS2Runtime(); }
    static void TearDownTestSuite() {
        delete runtime_;
        runtime_ = nullptr;
    }
    void SetUp() override {
        buffer_.assign(kRdram + 2 * kGuard, kGuardByte);
        rdram_ = buffer_.data() + kGuard;
        std::memset(rdram_, 0, kRdram);
        ASSERT_TRUE(memory_.initialize());
        scratchpad_ = scratchpadHostPointer();
        ASSERT_NE(scratchpad_, nullptr);
        ctx_.reset();
    }
    void TearDown() override { EXPECT_TRUE(guardsIntact()); }

    bool guardsIntact() const {
        for (uint32_t i = 0; i < kGuard; ++i)
            if (buffer_[i] != kGuardByte || buffer_[kGuard + kRdram + i] != kGuardByte) return false;
        return true;
    }
    // Calls a stub with a0.. set to the low 32 bits given (sign-extended, as the EE holds
    // 32-bit values) and returns v0.
    GuestQuad call(ps2_stubs::GuestStub stub, std::initializer_list<uint32_t> args) {
        int slot = 0;
        for (uint32_t a : args)
            ctx_.gpr[r5900::kRegA0 + slot++].lo = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(a)));
        stub(rdram_, ctx_, *runtime_);
        return ctx_.gpr[r5900::kRegV0];
    }
    int64_t callS(ps2_stubs::GuestStub stub, std::initializer_list<uint32_t> args) {
        return static_cast<int64_t>(call(stub, args).lo);
    }
    void unpublishScratchpad() {
        memory_.release();
        scratchpad_ = nullptr;
    }

    static PS2Runtime* runtime_;
    std::vector<uint8_t> buffer_;
    uint8_t* rdram_ = nullptr;
    uint8_t* scratchpad_ = nullptr;
    PS2Memory memory_;
    R5900Context ctx_{};
};

inline PS2Runtime* StubTest::runtime_ = nullptr;

}  // namespace stub_test
