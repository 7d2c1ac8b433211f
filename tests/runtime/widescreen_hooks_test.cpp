// The widescreen and HUD hooks against hand-written stand-ins for the guest routines,
// which record what the guest would see during the call.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "kernel/ee_scheduler.h"
#include "runtime/game_profile.h"
#include "runtime/widescreen_hooks.h"
#include "tests/runtime/guest_interface_fixture.h"

namespace {

using gci_test::GuestInterfaceTest;

// What the stand-in does during the call; it then returns to ra, or leaves by the
// scheduler's transfer exception.
std::function<void(uint8_t*, R5900Context&)> gDuring;
// When set, routine() throws after gDuring has run, so the step that moves pc to ra is skipped.
bool gTransfer = false;
// Shared by the eight instantiations of routine(), so a hook that runs two guest routines shows up
// here as 2.
int gCalls = 0;

// N is not used in the body. It gives each profile slot a function of its own, while the three
// globals above still steer them all.
template <int N>
void routine(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    // Counted before the possible throw, so a call that leaves by transfer is counted too.
    ++gCalls;
    if (gDuring) gDuring(rdram, ctx);
    if (gTransfer) throw EeDispatcherTransfer{};
    ctx.pc = guestGpr32(ctx, r5900::kRegRa);
}

class WidescreenHooksTest : public GuestInterfaceTest {
protected:
    void SetUp() override {
        GuestInterfaceTest::SetUp();
        GameProfile p = makeQuorvelleProfile();
        p.projectionExpected = routine<0>;
        p.hudRectExpected = routine<1>;
        p.hudTextExpected = routine<2>;
        p.hudSpriteExpected = routine<3>;
        p.cursorAExpected = routine<4>;
        p.cursorBExpected = routine<5>;
        p.overlayDepthExpected = routine<6>;
        p.pointerExpected = routine<7>;
        setActiveGameProfile(p);
        overlayLinkerState() = OverlayLinkerState{};
        gDuring = nullptr;
        gTransfer = false;
        gCalls = 0;
        // At 16:9 the correction factor is 0.75, and the expected numbers in the hook tests follow
        // from it unless a test picks another aspect.
        setAspect(2);  // 16:9
        rt_->setHudAspectCorrection(true);
        // The sprite tests write stack words at this sp, and the rectangle tests use it to tell
        // one pending call from another.
        ctx_.gpr[r5900::kRegSp].lo = 0x80000;
        ctx_.gpr[r5900::kRegRa].lo = 0x200000;
    }
    void TearDown() override {
        gDuring = nullptr;
        overlayLinkerState() = OverlayLinkerState{};
        setActiveGameProfile(GameProfile{});
        GuestInterfaceTest::TearDown();
    }
    void setAspect(int mode) {
        rt_->setAspectMode(mode);
        rt_->setInGameplay(true);
    }
    // Guest addresses are used as plain offsets into rdram_. Copying the bytes avoids alignment
    // and aliasing trouble in the host.
    float f(uint32_t a) const {
        float v;
        std::memcpy(&v, rdram_ + a, 4);
        return v;
    }
    void setF(uint32_t a, float v) { std::memcpy(rdram_ + a, &v, 4); }
    int16_t h(uint32_t a) const {
        int16_t v;
        std::memcpy(&v, rdram_ + a, 2);
        return v;
    }
    // The pointer hook on an object at 0x7000 holding x: the x the routine sees.
    int16_t pointerDuringCall(int16_t x, bool leaveByTransfer = false) {
        ctx_.pc = 0x42E500;
        ctx_.gpr[r5900::kRegA0].lo = 0x7000;
        std::memcpy(rdram_ + 0x7000 + 708, &x, 2);
        int16_t during = 0;
        // The lambda refers to the local `during`, so gDuring has to be cleared before this
        // function returns; a later hook call would otherwise write to a dead variable.
        gDuring = [&](uint8_t* ram, R5900Context&) { std::memcpy(&during, ram + 0x7000 + 708, 2); };
        if (leaveByTransfer)
            EXPECT_TRUE(callLeavingByTransfer(hookPointerX));
        else
            hookPointerX(rdram_, ctx_, *rt_);
        gDuring = nullptr;
        return during;
    }
    // Calls a hook; a transfer exception is what the scheduler would catch.
    bool callLeavingByTransfer(GuestFunction hook) {
        // Raised only around this one call. Later hook calls in the same test then return to ra
        // normally, which the resume tests depend on.
        gTransfer = true;
        bool thrown = false;
        try {
            hook(rdram_, ctx_, *rt_);
        } catch (const EeDispatcherTransfer&) {
            thrown = true;
        }
        gTransfer = false;
        return thrown;
    }
};

// The factor is 4:3 divided by the aspect: 1.3333 / 1.7778 = 0.75 and 1.3333 / 2.3889 = 0.5581. At
// 1.34 the plain quotient would be about 0.995, yet exactly 1 is expected, so an aspect this close
// to 4:3 counts as no correction.
TEST(WidescreenCorrection, FactorForEachAspect) {
    struct {
        float aspect, c;
        bool acts;
    } cases[] = {{1.3333334f, 1.0f, false}, {1.34f, 1.0f, false}, {1.7777778f, 0.75f, true},
                 {2.3888888f, 0.55813956f, true}};
    for (const auto& k : cases) {
        const float c = widescreenCorrection(k.aspect);
        EXPECT_NEAR(c, k.c, 1e-6) << k.aspect;
        EXPECT_EQ(widescreenCorrectionActs(c), k.acts) << k.aspect;
    }
}

TEST_F(WidescreenHooksTest, VirtualWidthOutsideItsRangeReadsAs512) {
    // NAN fails every ordered comparison, so a range check that only rejects values too small or
    // too large would let it through.
    for (auto [stored, read] : {std::pair{40.0f, 512.0f}, {5000.0f, 512.0f}, {640.0f, 640.0f}, {NAN, 512.0f}}) {
        setF(0x246A68, stored);
        EXPECT_EQ(hudVirtualWidth(rdram_), read) << stored;
    }
}

// With factor 0.75, f13 goes from 8 to 6 and the float at a1 from 2 to 1.5, while the one at a2 is
// divided: 3 / 0.75 = 4. The two memory values are read after the call, so they stay changed.
TEST_F(WidescreenHooksTest, ProjectionWidensTheViewAlsoWithTheHudSwitchOff) {
    rt_->setHudAspectCorrection(false);
    setF(0x6000, 2.0f);
    setF(0x6010, 3.0f);
    ctx_.gpr[r5900::kRegA1].lo = 0x6000;
    ctx_.gpr[r5900::kRegA2].lo = 0x6010;
    ctx_.fpr[13] = 8.0f;
    float seen = 0.0f;
    gDuring = [&](uint8_t*, R5900Context& c) { seen = c.fpr[13]; };
    hookProjection(rdram_, ctx_, *rt_);
    EXPECT_EQ(seen, 6.0f);
    EXPECT_EQ(f(0x6000), 1.5f);
    EXPECT_EQ(f(0x6010), 4.0f);
    // The HUD hooks leave everything alone with the switch off.
    EXPECT_EQ(pointerDuringCall(512), 512);
}

TEST_F(WidescreenHooksTest, AspectOf43ChangesNothing) {
    setAspect(0);
    ctx_.fpr[13] = 8.0f;
    float seen = 0.0f;
    gDuring = [&](uint8_t*, R5900Context& c) { seen = c.fpr[13]; };
    hookProjection(rdram_, ctx_, *rt_);
    EXPECT_EQ(seen, 8.0f);
    // The hook still has to run the guest routine when there is nothing to correct.
    EXPECT_EQ(gCalls, 1);
}

TEST_F(WidescreenHooksTest, PointerIsWidenedDuringTheCallAndPutBackAfter) {
    // 256 + (512 - 256) / 0.75 = 597.33, stored as the 16-bit integer 597.
    EXPECT_EQ(pointerDuringCall(512), 597);
    // The old value has to be saved, not computed back: 256 + 0.75 * (597 - 256) = 511.75, which
    // would truncate to 511.
    EXPECT_EQ(h(0x7000 + 708), 512);
    // Also when the routine leaves by the scheduler's transfer.
    EXPECT_EQ(pointerDuringCall(512, true), 597);
    EXPECT_EQ(h(0x7000 + 708), 512);
}

// The caller is told apart by ra. From 0x433BB8 the value becomes an anchor and guest memory stays
// as it is, with 600 recorded as 486. From 0x433000 the value in memory is itself widened.
TEST_F(WidescreenHooksTest, CursorAWithTheAnchorCallerRecordsAClampedAnchor) {
    ctx_.pc = 0x42D7E0;
    ctx_.gpr[r5900::kRegA1].lo = 0x8000;
    const int32_t z = 600;
    std::memcpy(rdram_ + 0x8000, &z, 4);
    gDuring = [](uint8_t*, R5900Context& c) {
        c.gpr[r5900::kRegV0].lo = 1;
        c.gpr[r5900::kRegRa].lo = 0x433BB8;
    };
    ctx_.gpr[r5900::kRegRa].lo = 0x433BB8;
    hookCursorA(rdram_, ctx_, *rt_);
    EXPECT_TRUE(overlayLinkerState().anchorASet);
    EXPECT_EQ(overlayLinkerState().anchorA, 486.0f);
    // Only the low byte is compared: 600 gives 0x58. A widened value would be 714, whose low byte
    // is 0xCA, so the check still tells them apart.
    EXPECT_EQ(rdram_[0x8000], 600 & 0xFF);  // the value itself is kept
    // Another caller gets the value widened about the centre.
    ctx_.pc = 0x42D7E0;
    ctx_.gpr[r5900::kRegRa].lo = 0x433000;
    gDuring = [](uint8_t*, R5900Context& c) { c.gpr[r5900::kRegV0].lo = 1; };
    const int32_t z2 = 400;
    std::memcpy(rdram_ + 0x8000, &z2, 4);
    hookCursorA(rdram_, ctx_, *rt_);
    int32_t out;
    std::memcpy(&out, rdram_ + 0x8000, 4);
    EXPECT_EQ(out, 448);  // 256 + 144 / 0.75
}

// The lower end of the anchor range: the 5 in memory is recorded as 16.
TEST_F(WidescreenHooksTest, CursorBRecordsAnchorBFromItsCaller) {
    ctx_.pc = 0x42D700;  // inside: the value is in s4
    // Register 20 is s4. The test does not put this address in a1, so a hook that relied on the
    // argument register here would not find the 5.
    ctx_.gpr[20].lo = 0x8100;
    const int32_t z = 5;
    std::memcpy(rdram_ + 0x8100, &z, 4);
    ctx_.gpr[r5900::kRegRa].lo = 0x4320EC;
    gDuring = [](uint8_t*, R5900Context& c) { c.gpr[r5900::kRegV0].lo = 3; };
    hookCursorB(rdram_, ctx_, *rt_);
    EXPECT_TRUE(overlayLinkerState().anchorBSet);
    EXPECT_EQ(overlayLinkerState().anchorB, 16.0f);
}

// --- HUD rectangle ------------------------------------------------------------------------

constexpr uint32_t kRect = 0x10000;

// Sets pc to the routine's entry, so the hook sees a new call and not a resumed one. f14 is a
// parameter because its value decides whether the rectangle is scaled.
void prepareRect(R5900Context& ctx, float f14) {
    ctx.pc = 0x104D80;
    ctx.gpr[r5900::kRegA0].lo = kRect;
    ctx.fpr[12] = 100.0f;
    ctx.fpr[14] = f14;
    ctx.fpr[16] = 20.0f;
    ctx.fpr[18] = 30.0f;
}

// f12 is scaled about the centre 256, the other values simply by 0.75. The float at +624 is no
// register argument, so it has to be changed in guest memory before the call and put back after
// it.
TEST_F(WidescreenHooksTest, RectangleIsShrunkForTheCallAndRestoredOnReturn) {
    prepareRect(ctx_, 50.0f);
    setF(kRect + 624, 8.0f);
    float during[5] = {};
    gDuring = [&](uint8_t* ram, R5900Context& c) {
        during[0] = c.fpr[12];
        during[1] = c.fpr[14];
        during[2] = c.fpr[16];
        during[3] = c.fpr[18];
        std::memcpy(&during[4], ram + kRect + 624, 4);
        // The routine stores its (scaled) registers into the object.
        std::memcpy(ram + kRect + 576, &c.fpr[12], 4);
        std::memcpy(ram + kRect + 560, &c.fpr[18], 4);
    };
    hookHudRect(rdram_, ctx_, *rt_);
    EXPECT_EQ(during[0], 139.0f);  // 0.75 * (100 - 256) + 256
    EXPECT_EQ(during[1], 37.5f);
    EXPECT_EQ(during[2], 15.0f);
    EXPECT_EQ(during[3], 22.5f);
    EXPECT_EQ(during[4], 6.0f);
    EXPECT_EQ(f(kRect + 576), 100.0f);
    EXPECT_EQ(f(kRect + 584), 50.0f);
    EXPECT_EQ(f(kRect + 568), 20.0f);
    EXPECT_EQ(f(kRect + 560), 30.0f);
    EXPECT_EQ(f(kRect + 624), 8.0f);
    // No rectangle entry may stay pending once its routine has returned.
    EXPECT_TRUE(overlayLinkerIsQuiescent());
}

TEST_F(WidescreenHooksTest, RectangleAtTheLeftMarginIsDrawnUnscaled) {
    prepareRect(ctx_, 2.0f);
    float during[2] = {};
    gDuring = [&](uint8_t*, R5900Context& c) {
        during[0] = c.fpr[12];
        during[1] = c.fpr[14];
    };
    hookHudRect(rdram_, ctx_, *rt_);
    // With f14 at 2 the registers pass through unchanged, whereas 50 in the test above is scaled.
    EXPECT_EQ(during[0], 100.0f);
    EXPECT_EQ(during[1], 2.0f);
    EXPECT_TRUE(overlayLinkerIsQuiescent());
}

TEST_F(WidescreenHooksTest, RectangleEntryStaysActiveAcrossAnUnwindUntilItsOwnReturn) {
    prepareRect(ctx_, 50.0f);
    // The unwind is not the routine's return: it will be resumed later, so the entry must outlive
    // the exception for the values to be restored then.
    EXPECT_TRUE(callLeavingByTransfer(hookHudRect));
    EXPECT_FALSE(overlayLinkerIsQuiescent());
    setF(kRect + 584, 37.5f);  // what the routine left there
    // Resumed inside the routine on another stack: not this entry's return.
    ctx_.pc = 0x104E00;
    ctx_.gpr[r5900::kRegSp].lo = 0x90000;
    hookHudRect(rdram_, ctx_, *rt_);
    EXPECT_FALSE(overlayLinkerIsQuiescent());
    EXPECT_EQ(f(kRect + 584), 37.5f);
    // Resumed on its own stack, returning to its caller.
    ctx_.pc = 0x104E00;
    ctx_.gpr[r5900::kRegSp].lo = 0x80000;
    hookHudRect(rdram_, ctx_, *rt_);
    EXPECT_TRUE(overlayLinkerIsQuiescent());
    // 37.5 is 50 * 0.75. The 50 comes from the entry saved at the first call, two hook calls
    // earlier.
    EXPECT_EQ(f(kRect + 584), 50.0f);
}

TEST_F(WidescreenHooksTest, TextIsShrunkAndRestored) {
    ctx_.pc = 0x1053F0;
    ctx_.gpr[r5900::kRegA0].lo = kRect;
    setF(kRect + 584, 100.0f);
    setF(kRect + 560, 12.0f);
    ctx_.fpr[12] = 8.0f;
    float during[2] = {};
    gDuring = [&](uint8_t* ram, R5900Context& c) {
        std::memcpy(&during[0], ram + kRect + 560, 4);
        during[1] = c.fpr[12];
    };
    hookHudText(rdram_, ctx_, *rt_);
    EXPECT_EQ(during[0], 9.0f);
    EXPECT_EQ(during[1], 6.0f);
    EXPECT_EQ(f(kRect + 560), 12.0f);
    EXPECT_EQ(f(kRect + 624), 8.0f);
    EXPECT_TRUE(overlayLinkerIsQuiescent());
}

// --- HUD sprite -----------------------------------------------------------------------------

constexpr uint32_t kObject = 0x20000, kRecord = 0x21000, kElement = 0x22000;

// Builds the chain the sprite hook follows: object + 168 holds the record's guest address, and
// record + 44 holds the element's. While the routine runs, the element's float at +400 is
// multiplied by 0.75 and the one at +448 is moved so that an anchor x stays in place. Both must be
// back afterwards.
class HudSpriteTest : public WidescreenHooksTest {
protected:
    void SetUp() override {
        // Must come first, because the base SetUp clears gDuring, which is assigned below.
        WidescreenHooksTest::SetUp();
        ctx_.pc = 0x15A610;
        ctx_.gpr[r5900::kRegA0].lo = kObject;
        std::memcpy(rdram_ + kObject + 168, &kRecord, 4);
        std::memcpy(rdram_ + kRecord + 44, &kElement, 4);
        setF(kElement + 584, 0.0f);  // at the left edge: the sprite rule applies
        setF(kObject + 52, 0.0f);    // m
        setF(kObject + 64, 100.0f);  // r
        setF(kObject + 72, 50.0f);   // u
        setF(kElement + 400, 2.0f);  // S
        setF(kElement + 448, 10.0f); // T
        gDuring = [this](uint8_t* ram, R5900Context&) {
            std::memcpy(&seenS_, ram + kElement + 400, 4);
            std::memcpy(&seenT_, ram + kElement + 448, 4);
        };
    }
    void expectRestored() {
        EXPECT_EQ(f(kElement + 400), 2.0f);
        EXPECT_EQ(f(kElement + 448), 10.0f);
    }
    float seenS_ = 0.0f, seenT_ = 0.0f;
};

// With 2 at +400 and factor 0.75, the shift is anchor * 2 * (1 - 0.75), hence the 0.5 in each
// expected value. The centre case gives 10 + 256 * 0.5 = 138. The 100 is the value SetUp stores at
// object + 64; two callers add 25 or 33 to it.
TEST_F(HudSpriteTest, AnchorsByCaller) {
    struct Case {
        const char* name;
        uint32_t ra, outer;  // outer: the word at sp + 0 when ra is the nested caller
        float anchorA;
        int depth;
        float wantT;
    } cases[] = {
        {"centre", 0x200000, 0, 0.0f, 0, 10.0f + 256.0f * 0.5f},
        {"plus_25", 0x434174, 0, 0.0f, 0, 10.0f + 125.0f * 0.5f},
        {"plus_33_outer", 0x15A5F4, 0x434228, 0.0f, 0, 10.0f + 133.0f * 0.5f},
        {"own_x_outer", 0x15A5F4, 0x432480, 0.0f, 0, 10.0f + 100.0f * 0.5f},
        {"own_x_caller", 0x42DF7C, 0, 0.0f, 0, 10.0f + 100.0f * 0.5f},
        {"depth", 0x200000, 0, 0.0f, 1, 10.0f + 100.0f * 0.5f},
        {"anchor_a", 0x15A5F4, 0x433ECC, 300.0f, 0, 10.0f + 300.0f * 0.5f},
        {"anchor_a_unset", 0x15A5F4, 0x433ECC, -1.0f, 0, 10.0f + 256.0f * 0.5f},
    };
    for (const Case& k : cases) {
        ctx_.pc = 0x15A610;
        ctx_.gpr[r5900::kRegRa].lo = k.ra;
        // Written for each case, also when it is 0, so that the previous case's outer caller does
        // not remain on the stack.
        std::memcpy(rdram_ + 0x80000, &k.outer, 4);
        overlayLinkerState().anchorA = k.anchorA;
        // The -1 case leaves the anchor unset, and the same outer caller then falls back to the
        // centre, 256.
        overlayLinkerState().anchorASet = k.anchorA > 0.0f;
        // A depth of 1 alone changes the result: ra 0x200000 gives the centre at depth 0 and the
        // object's own x here.
        overlayLinkerState().depth = k.depth;
        hookHudSprite(rdram_, ctx_, *rt_);
        EXPECT_EQ(seenS_, 1.5f) << k.name;
        EXPECT_EQ(seenT_, k.wantT) << k.name;
        // Also a precondition for the next case, which expects to start from 2 and 10 again.
        expectRestored();
    }
}

TEST_F(HudSpriteTest, NeverScaledOuterCallerAndHudSwitchOffLeaveItAlone) {
    ctx_.gpr[r5900::kRegRa].lo = 0x15A5F4;
    const uint32_t outer = 0x430DB4;
    std::memcpy(rdram_ + 0x80000, &outer, 4);
    hookHudSprite(rdram_, ctx_, *rt_);
    EXPECT_EQ(seenS_, 2.0f);
    ctx_.pc = 0x15A610;
    ctx_.gpr[r5900::kRegRa].lo = 0x200000;
    rt_->setHudAspectCorrection(false);
    hookHudSprite(rdram_, ctx_, *rt_);
    EXPECT_EQ(seenS_, 2.0f);
    // Leaving the sprite alone means passing the call on unchanged: the routine ran both times.
    EXPECT_EQ(gCalls, 2);
}

TEST_F(HudSpriteTest, FullWidthElementIsScaledOnlyAsATexturedPanel) {
    setF(kObject + 64, 0.0f);
    setF(kObject + 72, 512.0f);
    const uint32_t big = 64;
    std::memcpy(rdram_ + kObject + 80, &big, 4);
    std::memcpy(rdram_ + kObject + 84, &big, 4);
    // The second field reaches above bit 31 (8 << 30 sets bit 33), so the shifts need a 64-bit
    // type.
    const uint64_t tex = (uint64_t{8} << 26) | (uint64_t{8} << 30);
    std::memcpy(rdram_ + kObject + 176, &tex, 8);
    hookHudSprite(rdram_, ctx_, *rt_);  // flag bit 0 clear
    EXPECT_EQ(seenS_, 2.0f);
    // Bit 0 is the only thing that differs from the first call, so it alone decides between 2 and
    // 1.5.
    const uint32_t flags = 1;
    std::memcpy(rdram_ + kObject + 4, &flags, 4);
    ctx_.pc = 0x15A610;
    hookHudSprite(rdram_, ctx_, *rt_);
    EXPECT_EQ(seenS_, 1.5f);
    expectRestored();
}

TEST_F(HudSpriteTest, InsideTheRoutineTheObjectComesFromItsRegisters) {
    ctx_.pc = 0x15A700;
    // The argument register is cleared, so the object can only be found through registers 21 and
    // 19.
    ctx_.gpr[r5900::kRegA0].lo = 0;
    ctx_.gpr[21].lo = kObject;
    ctx_.gpr[19].lo = kRecord;
    const uint32_t caller = 0x434174;  // the saved ra at sp + 128
    std::memcpy(rdram_ + 0x80000 + 128, &caller, 4);
    hookHudSprite(rdram_, ctx_, *rt_);
    EXPECT_EQ(seenS_, 1.5f);
    // 125 belongs to caller 0x434174, read from the stack. The live ra is still 0x200000, which
    // would have given 256 and a result of 138.
    EXPECT_EQ(seenT_, 10.0f + 125.0f * 0.5f);
}

// Unlike a rectangle entry, these changes are undone during the unwind itself and do not wait for
// a later return.
TEST_F(HudSpriteTest, ScaleAndDepthArePutBackWhenTheRoutineLeavesByTransfer) {
    EXPECT_TRUE(callLeavingByTransfer(hookHudSprite));
    EXPECT_EQ(seenS_, 1.5f);
    expectRestored();
    EXPECT_TRUE(callLeavingByTransfer(hookOverlayDepth));
    EXPECT_EQ(overlayLinkerState().depth, 0);
    int depthDuring = -1;
    gDuring = [&](uint8_t*, R5900Context&) { depthDuring = overlayLinkerState().depth; };
    hookOverlayDepth(rdram_, ctx_, *rt_);
    EXPECT_EQ(depthDuring, 1);
    EXPECT_EQ(overlayLinkerState().depth, 0);
}

TEST_F(HudSpriteTest, MismatchedSpriteScaleGoesThroughTheRectangleHookOnce) {
    // x inside the width: the sprite itself is drawn unchanged, but its element goes
    // through the rectangle rule first when its scale disagrees with its width.
    setF(kElement + 584, 100.0f);
    // The offsets share a float array with their values. Whole numbers this small are exact in a
    // float, so the cast below gives them back unchanged.
    const float values[][2] = {{560, 4.0f}, {564, 1.0f}, {568, 1.0f}, {572, 1.0f}, {576, 50.0f},
                               {580, 1.0f}, {588, 1.0f}, {620, 0.0f}};
    for (auto& v : values) setF(kElement + static_cast<uint32_t>(v[0]), v[1]);
    setF(kElement + 400, 1.0f);  // 16 * 4 * 0.75 = 48 expected: a mismatch
    int rectCalls = 0;
    float rectF14 = 0.0f;
    gDuring = [&](uint8_t*, R5900Context& c) {
        // Both routines run the same gDuring, so the pc that the hook sets for the rectangle call
        // tells them apart.
        if (c.pc == 0x104D80) {
            ++rectCalls;
            rectF14 = c.fpr[14];
        }
    };
    hookHudSprite(rdram_, ctx_, *rt_);
    EXPECT_EQ(rectCalls, 1);
    EXPECT_EQ(rectF14, 75.0f);  // f14 = element + 584, scaled
    EXPECT_EQ(gCalls, 2);
    // The flag must be down again after the nested rectangle call, or it would still be set for
    // the next sprite.
    EXPECT_FALSE(overlayLinkerState().spriteRecursion);
    EXPECT_EQ(f(kElement + 400), 1.0f);
}

}  // namespace
