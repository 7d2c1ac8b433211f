#pragma once
// Guest threads written as scripts: a list of steps, each of which may end in one
// kernel call. The runner is a GuestFunction that obeys the generated-code contract: its
// entry is the script's address, its single resume point is entry + 4 (the address
// after the SYSCALL), the step counter lives in guest memory (nothing survives in host
// state across a switch), and its loop back-edge is charged. A step reads the previous
// call's v0 from the context, as the guest instruction after a SYSCALL does.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/kernel/kernel_call_fixture.h"

namespace kcalltest {

constexpr int32_t kNoCall = 0;
constexpr int32_t kStopRun = INT32_MIN;  // the step asks the runtime to stop

using ScriptStep = std::function<int32_t(uint8_t* rdram, R5900Context& ctx)>;

inline std::map<uint32_t, std::vector<ScriptStep>>& scripts() {
    static std::map<uint32_t, std::vector<ScriptStep>> s;
    return s;
}

// Scripts live at 0x210000 + n * 0x100; their step counters at 0x180000 + n * 4.
constexpr uint32_t kScriptBase = 0x210000;
constexpr uint32_t kStepCounters = 0x180000;
inline uint32_t scriptEntry(int n) { return kScriptBase + static_cast<uint32_t>(n) * 0x100; }

inline void scriptRunner(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    const uint32_t entry = ctx.pc & ~0xFFu;
    const uint32_t counter = kStepCounters + (entry - kScriptBase) / 0x100 * 4;
    const std::vector<ScriptStep>& steps = scripts()[entry];
    ctx.pc = entry + 4;
    for (;;) {
        const uint32_t index = get32(rdram, counter);
        if (index >= steps.size()) {
            ctx.pc = guestGpr32(ctx, r5900::kRegRa);  // returns from its entry function
            return;
        }
        put32(rdram, counter, index + 1);
        const int32_t number = steps[index](rdram, ctx);
        if (number == kStopRun) {
            rt.requestStop();
            return;
        }
        if (number != kNoCall) syscallAt(rt, rdram, ctx, entry + 4, number);
        ctx.pc = entry + 4;
        if (chargeLoopBackEdge(rt)) return;
    }
}

// A step that journals `label` with the previous call's v0, then makes no call.
inline ScriptStep note(std::string label) {
    return [label](uint8_t*, R5900Context& ctx) {
        schedtest::journal().add(label + "=" + std::to_string(v0of(ctx)));
        return kNoCall;
    };
}
// A step that makes `number` with constant arguments.
inline ScriptStep sys(int32_t number, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0) {
    return [=](uint8_t*, R5900Context& ctx) {
        setArgs(ctx, a0, a1, a2, a3);
        return number;
    };
}
// A step that makes `number` with a0 = the word at guest offset `a0From` (an id stored
// by an earlier step) and the other arguments constant.
inline ScriptStep sysWith(int32_t number, uint32_t a0From, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0) {
    return [=](uint8_t* rdram, R5900Context& ctx) {
        setArgs(ctx, get32(rdram, a0From), a1, a2, a3);
        return number;
    };
}
// Stores the previous call's v0 at guest offset `to`.
inline ScriptStep keep(uint32_t to) {
    return [to](uint8_t* rdram, R5900Context& ctx) {
        put32(rdram, to, static_cast<uint32_t>(v0of(ctx)));
        return kNoCall;
    };
}
inline ScriptStep stopRun() {
    return [](uint8_t*, R5900Context&) { return kStopRun; };
}

class ScriptFixture : public KernelCallFixture {
protected:
    void SetUp() override {
        KernelCallFixture::SetUp();
        scripts().clear();
    }
    void TearDown() override {
        scripts().clear();
        KernelCallFixture::TearDown();
    }
    uint32_t script(int n, std::vector<ScriptStep> steps) {
        const uint32_t entry = scriptEntry(n);
        scripts()[entry] = std::move(steps);
        bind(entry, scriptRunner, 2);
        return entry;
    }
    // A thread-parameter record for CreateThread at guest offset `at`.
    void threadParams(uint32_t at, uint32_t entry, int32_t priority, uint32_t stack = 0, uint32_t stackSize = 0x1000,
                      uint32_t gp = 0) {
        const uint32_t words[9] = {0, entry, stack, stackSize, gp, static_cast<uint32_t>(priority), 0, 0, 0};
        std::memcpy(rdram() + at, words, sizeof words);
    }
    void semaParams(uint32_t at, int32_t initial, int32_t max) {
        const uint32_t words[6] = {0, static_cast<uint32_t>(max), static_cast<uint32_t>(initial), 0, 0, 0};
        std::memcpy(rdram() + at, words, sizeof words);
    }
};

}  // namespace kcalltest
