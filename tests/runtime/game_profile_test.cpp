// The game profile: its registrations, the simple hooks, the overlay linker's
// save-state record and the crash report (from a child process).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/game_profile.h"
#include "runtime/save_state_extensions.h"
#include "runtime/widescreen_hooks.h"
#include "tests/runtime/guest_interface_fixture.h"

// Checks a game profile from registration to effect: it becomes entries in the override registries
// and a save-state extension, the entries are applied to the tables, and a lookup then reaches the
// hook. The simple hooks are also called directly, with arguments and results in guest registers.
// The linker record is saved, reloaded and damaged as raw bytes against one shared state object,
// which the fixture resets around its tests. The crash tests start this executable again with an
// environment variable that selects the fault, then examine the child's output and ending signal.
extern char** environ;

namespace {

using gci_test::GuestInterfaceTest;

int gCalls[8];
// Each N gives a separate function with its own address and counter, so a profile can expect eight
// different functions. It returns as guest code does, by setting pc from ra.
template <int N>
void expectedFn(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    ++gCalls[N];
    ctx.pc = guestGpr32(ctx, r5900::kRegRa);
}

// A profile whose expected functions are hand-written stand-ins.
GameProfile testProfile() {
    GameProfile p = makeQuorvelleProfile();
    p.projectionExpected = expectedFn<0>;
    p.hudRectExpected = expectedFn<1>;
    p.hudTextExpected = expectedFn<2>;
    p.hudSpriteExpected = expectedFn<3>;
    p.cursorAExpected = expectedFn<4>;
    p.cursorBExpected = expectedFn<5>;
    p.overlayDepthExpected = expectedFn<6>;
    p.pointerExpected = expectedFn<7>;
    return p;
}

// Registration writes to state that outlives a test. The function overrides are therefore saved
// and put back, and the linker state and active profile are cleared, before the base fixture tears
// down.
class GameProfileTest : public GuestInterfaceTest {
protected:
    void SetUp() override {
        GuestInterfaceTest::SetUp();
        functionOverrides_ = guestFunctionOverrides();
        std::memset(gCalls, 0, sizeof gCalls);
        overlayLinkerState() = OverlayLinkerState{};
    }
    void TearDown() override {
        guestFunctionOverrides() = functionOverrides_;
        overlayLinkerState() = OverlayLinkerState{};
        setActiveGameProfile(GameProfile{});
        GuestInterfaceTest::TearDown();
    }
    bool hasFunctionOverride(uint32_t pc) const {
        for (const auto& o : guestFunctionOverrides())
            if (o.guestPc == pc) return true;
        return false;
    }
    // Compares only the start of the range, so it says nothing about the end or the functions of
    // the entry.
    bool hasRangeOverride(uint32_t lo) const {
        for (const auto& o : guestRangeOverrides())
            if (o.lo == lo) return true;
        return false;
    }
    bool hasOverlayOverride(GuestFunction replacement) const {
        for (const auto& o : overlayFunctionOverrides())
            if (o.replacement == replacement && o.overlayName == "gcmn.prg") return true;
        return false;
    }
    std::vector<GuestFunctionOverride> functionOverrides_;
};

TEST_F(GameProfileTest, RegistersEachHookOnlyUnderItsCondition) {
    GameProfile p = testProfile();
    p.doubleAddPc = 0;                   // pc 0: off
    p.hudTextHi = p.hudTextLo;           // lo not below hi: off
    p.hudSpriteExpected = nullptr;       // missing expected function: off
    p.cursorBExpected = nullptr;
    p.pointerPc = 0;
    registerGameProfileHooks(p);

    EXPECT_TRUE(hasFunctionOverride(0x102180));
    for (uint32_t pc : {0x1025D0u, 0x11EE00u, 0x11EE78u, 0x128B08u, 0x1282B0u, 0x1283C8u})
        EXPECT_TRUE(hasFunctionOverride(pc)) << std::hex << pc;
    // This is the double-add address, which was switched off above. A pc of 0 must not become an
    // entry at address 0 either.
    EXPECT_FALSE(hasFunctionOverride(0x128AB0));
    EXPECT_FALSE(hasFunctionOverride(0));
    EXPECT_TRUE(hasRangeOverride(0x104D80));
    EXPECT_FALSE(hasRangeOverride(0x1053F0));
    EXPECT_FALSE(hasRangeOverride(0x15A610));
    EXPECT_TRUE(hasOverlayOverride(hookCursorA));
    EXPECT_FALSE(hasOverlayOverride(hookCursorB));
    EXPECT_TRUE(hasOverlayOverride(hookOverlayDepth));
    EXPECT_FALSE(hasOverlayOverride(hookPointerX));
    bool extension = false;
    for (const auto& e : snapshotSaveStateExtensions()) extension |= e.name == "lumbrel.overlay_linker";
    EXPECT_TRUE(extension);
}

TEST_F(GameProfileTest, ProjectionWithoutExpectedFunctionIsNotRegistered) {
    GameProfile p = testProfile();
    // The address is still set, so the null expected function alone is enough to drop the hook.
    p.projectionExpected = nullptr;
    registerGameProfileHooks(p);
    EXPECT_FALSE(hasFunctionOverride(0x102180));
}

// The hooks reach the guest through the real registries and tables.
TEST_F(GameProfileTest, HooksAreReachedThroughTheTables) {
    // The expected functions must be in their slots before the overrides are applied, because a
    // range override replaces a slot only where it finds the function it expects.
    bind(0x102180, expectedFn<0>);
    bind(0x104D80, expectedFn<1>);
    for (uint32_t pc : {0x1025D0u, 0x11EE00u, 0x11EE78u, 0x128AB0u, 0x128B08u, 0x1282B0u, 0x1283C8u})
        bind(pc, mainTableFunction(pc));  // taken back by the fixture
    const GameProfile p = testProfile();
    setActiveGameProfile(p);
    registerGameProfileHooks(p);
    applyGuestFunctionOverrides(*rt_);
    applyGuestRangeOverrides();
    // Drops whatever this thread looked up before the overrides went in, so the lookups below see
    // the changed tables.
    resetThreadLookupState();
    EXPECT_EQ(lookupRecompiledFunction(*rt_, 0x102180), &hookProjection);
    EXPECT_EQ(lookupRecompiledFunction(*rt_, 0x128AB0), &hookDoubleAdd);
    EXPECT_EQ(lookupRecompiledFunction(*rt_, 0x104D80), &hookHudRect);
    ctx_.gpr[r5900::kRegRa].lo = 0x100100;
    // The projection hook runs the function it replaced: its counter goes to 1, and pc becomes
    // 0x100100 because expectedFn copies ra.
    lookupRecompiledFunction(*rt_, 0x102180)(rdram_, ctx_, *rt_);
    EXPECT_EQ(gCalls[0], 1);
    EXPECT_EQ(ctx_.pc, 0x100100u);
}

// --- simple hooks -------------------------------------------------------------------------

uint64_t bitsOf(double d) {
    uint64_t b;
    std::memcpy(&b, &d, 8);
    return b;
}

struct DoubleCase {
    const char* name;
    double a, b;
};
class DoubleArithmetic : public GameProfileTest, public ::testing::WithParamInterface<DoubleCase> {};

TEST_P(DoubleArithmetic, MatchesHostDoubles) {
    const DoubleCase& c = GetParam();
    // Operation 0 adds and operation 1 subtracts: 1.5 and 0.25 give 1.75 and 1.25.
    for (int op = 0; op < 2; ++op) {
        ctx_.gpr[r5900::kRegA0] = {bitsOf(c.a), 0x1111};
        ctx_.gpr[r5900::kRegA1] = {bitsOf(c.b), 0x2222};
        // The upper half starts with all bits set, so the zero expected there shows that the hook
        // wrote it.
        ctx_.gpr[r5900::kRegV0] = {0, ~0ull};
        ctx_.gpr[r5900::kRegRa].lo = 0x100200;
        (op == 0 ? hookDoubleAdd : hookDoubleSubtract)(rdram_, ctx_, *rt_);
        const double want = op == 0 ? c.a + c.b : c.a - c.b;
        // Comparing bits is stricter than comparing values: it would catch a last-bit difference
        // in 0.1 + 0.2, or a negative zero where 1e300 cancels out.
        EXPECT_EQ(ctx_.gpr[r5900::kRegV0].lo, bitsOf(want)) << c.name << " op " << op;
        EXPECT_EQ(ctx_.gpr[r5900::kRegV0].hi, 0u);
        EXPECT_EQ(ctx_.pc, 0x100200u);
    }
}
INSTANTIATE_TEST_SUITE_P(Cases, DoubleArithmetic,
                         ::testing::Values(DoubleCase{"plain", 1.5, 0.25}, DoubleCase{"inexact", 0.1, 0.2},
                                           DoubleCase{"cancel", 1e300, -1e300},
                                           DoubleCase{"negative", -3.0, 7.125}),
                         [](const auto& info) { return std::string(info.param.name); });

struct U64Case {
    const char* name;
    double value;
    uint64_t want;
    // False where narrowing changes the value. Floats just above 2^63 lie 2^40 apart, so 2^63 +
    // 4096 would become 2^63 and miss its expected result, while 2^63 + 2^40 survives.
    bool exactAsFloat = true;
};
class ToUint64 : public GameProfileTest, public ::testing::WithParamInterface<U64Case> {};

// Negative and NaN inputs give 0, a fraction is cut off (1234.75 gives 1234) and 2^64 gives all
// ones. The cases just above 2^63 are beyond the range of a signed 64-bit conversion.
TEST_P(ToUint64, SaturatesFromDoubleAndFloat) {
    const U64Case& c = GetParam();
    ctx_.gpr[r5900::kRegA0] = {bitsOf(c.value), 0};
    ctx_.gpr[r5900::kRegV0] = {0, ~0ull};
    hookDoubleToUint64(rdram_, ctx_, *rt_);
    EXPECT_EQ(ctx_.gpr[r5900::kRegV0].lo, c.want) << "double " << c.name;
    EXPECT_EQ(ctx_.gpr[r5900::kRegV0].hi, 0u);
    if (!c.exactAsFloat) return;
    // The float hook takes its argument from a floating-point register, where the double hook
    // reads raw bits from a0.
    ctx_.fpr[12] = static_cast<float>(c.value);
    // Reset between the two calls, or the double hook's result would still be there to satisfy the
    // float check.
    ctx_.gpr[r5900::kRegV0] = {0, ~0ull};
    hookFloatToUint64(rdram_, ctx_, *rt_);
    EXPECT_EQ(ctx_.gpr[r5900::kRegV0].lo, c.want) << "float " << c.name;
}
INSTANTIATE_TEST_SUITE_P(Cases, ToUint64,
                         ::testing::Values(U64Case{"minus_half", -0.5, 0}, U64Case{"nan", std::nan(""), 0},
                                           U64Case{"small", 1234.75, 1234},
                                           U64Case{"two63_plus_4096", 9223372036854779904.0, 0x8000000000001000ull, false},
                                           U64Case{"two63_plus_2_40", 9223373136366403584.0, 0x8000010000000000ull},
                                           U64Case{"two64", 18446744073709551616.0, ~0ull}),
                         [](const auto& info) { return std::string(info.param.name); });

// Note that y comes before x. The expected angle is that of the point (x - 128, 128 - y), so up is
// positive: y 192 and x 64 give (-64, -64), which is -3/4 pi or about -2.356. The last field is
// the value returned in v0.
struct StickCase {
    const char* name;
    uint32_t y, x;
    float angle;
    uint8_t magnitude;
    uint64_t centred;
};
class StickAngle : public GameProfileTest, public ::testing::WithParamInterface<StickCase> {};

TEST_P(StickAngle, AngleMagnitudeAndCentre) {
    const StickCase& c = GetParam();
    // The -9 here and the 0xEE below are not expected results, so a stored zero can be told from
    // no store at all.
    float angle = -9.0f;
    std::memcpy(rdram_ + 0x5000, &angle, 4);
    rdram_[0x5010] = 0xEE;
    // a0 and a1 are the guest addresses that receive the float angle and the magnitude byte; a2
    // and a3 carry y and x.
    ctx_.gpr[r5900::kRegA0].lo = 0x5000;
    ctx_.gpr[r5900::kRegA1].lo = 0x5010;
    ctx_.gpr[r5900::kRegA2].lo = 0xFF00 | c.y;  // only the low byte counts
    ctx_.gpr[r5900::kRegA3].lo = 0x3300 | c.x;
    ctx_.gpr[r5900::kRegRa].lo = 0x100300;
    hookStickAngle(rdram_, ctx_, *rt_);
    std::memcpy(&angle, rdram_ + 0x5000, 4);
    EXPECT_NEAR(angle, c.angle, 1e-6) << c.name;
    EXPECT_EQ(rdram_[0x5010], c.magnitude) << c.name;
    EXPECT_EQ(ctx_.gpr[r5900::kRegV0].lo, c.centred) << c.name;
    EXPECT_EQ(ctx_.pc, 0x100300u);
}
// A deflection of 2 on one axis has a magnitude of 0.0157: above the dead zone, but
// its magnitude byte rounds to 0, which counts as centred.
INSTANTIATE_TEST_SUITE_P(Cases, StickAngle,
                         ::testing::Values(StickCase{"centre", 128, 128, 0.0f, 0, 1},
                                           StickCase{"full_right", 128, 255, 0.0f, 255, 0},
                                           StickCase{"full_up", 0, 128, 1.5707964f, 255, 0},
                                           StickCase{"magnitude_0_016", 128, 130, 0.0f, 0, 1},
                                           StickCase{"half_down_left", 192, 64, -2.3561945f, 181, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GameProfileTest, StickAngleStoresAreGuardedAtTheEndOfRdram) {
    // A float that would cross the end of RDRAM is not stored; the byte at the last
    // address is.
    std::memset(rdram_ + 0x1FFFFF0, 0xAB, 16);
    // A float here would cover 0x1FFFFFD to 0x2000000, one byte beyond the 32 MiB of RDRAM.
    ctx_.gpr[r5900::kRegA0].lo = 0x1FFFFFD;
    ctx_.gpr[r5900::kRegA1].lo = 0x21FFFFFF;  // masked to the last byte
    ctx_.gpr[r5900::kRegA2].lo = 0;
    ctx_.gpr[r5900::kRegA3].lo = 128;
    hookStickAngle(rdram_, ctx_, *rt_);
    // Offsets 0xD and 0xE keep the fill, so the float was dropped whole and not cut short. Offset
    // 0xF belongs to the magnitude byte.
    for (int i = 0xD; i < 0xF; ++i) EXPECT_EQ(rdram_[0x1FFFFF0 + i], 0xAB) << i;
    EXPECT_EQ(rdram_[0x1FFFFFF], 255);
    // The last whole float is stored.
    ctx_.gpr[r5900::kRegA0].lo = 0x1FFFFFC;
    // A byte stored at the former address would overlap the last byte of the float checked below.
    ctx_.gpr[r5900::kRegA1].lo = 0;  // no byte result
    hookStickAngle(rdram_, ctx_, *rt_);
    float angle;
    std::memcpy(&angle, rdram_ + 0x1FFFFFC, 4);
    EXPECT_NEAR(angle, 1.5707964f, 1e-6);
}

// An address the heap doesn't know gives -1 and a live block gives 0. The failing call still
// returns to the caller through ra.
TEST_F(GameProfileTest, FreeIopHeapReachesTheReplacementWithTheCallersContext) {
    ctx_.gpr[r5900::kRegA0].lo = 0x12345;  // never allocated
    ctx_.gpr[r5900::kRegRa].lo = 0x100400;
    hookFreeIopHeap(rdram_, ctx_, *rt_);
    EXPECT_EQ(static_cast<int32_t>(ctx_.gpr[r5900::kRegV0].lo), -1);
    EXPECT_EQ(ctx_.pc, 0x100400u);
    const uint32_t block = rt_->allocIopMemory(256, 16);
    ASSERT_NE(block, 0u);
    ctx_.gpr[r5900::kRegA0].lo = block;
    hookFreeIopHeap(rdram_, ctx_, *rt_);
    EXPECT_EQ(ctx_.gpr[r5900::kRegV0].lo, 0u);
}

// --- overlay-linker record ----------------------------------------------------------------

TEST_F(GameProfileTest, ExtensionRecordRoundTrips) {
    OverlayLinkerState& s = overlayLinkerState();
    s.depth = -3;
    s.anchorA = 123.5f;
    s.anchorASet = true;
    s.anchorB = 400.0f;
    s.anchorBSet = false;
    // The byte in front shows that saving appends to the buffer and that loading starts at pos,
    // not at 0.
    std::vector<uint8_t> bytes{0xEE};
    saveOverlayLinkerState(bytes);
    // The 18 bytes are version 4, depth 4, anchor A 4 and its flag 1, anchor B 4 and its flag 1.
    ASSERT_EQ(bytes.size(), 1u + 18u);
    EXPECT_EQ(bytes[1], 2);
    s = OverlayLinkerState{};
    // The rect entries are not in the record, so a load has to clear one that was left active.
    s.rect[3].active = true;
    size_t pos = 1;
    ASSERT_TRUE(loadOverlayLinkerState(bytes.data(), bytes.size(), &pos));
    EXPECT_EQ(pos, 19u);
    EXPECT_EQ(s.depth, -3);
    EXPECT_EQ(s.anchorA, 123.5f);
    EXPECT_TRUE(s.anchorASet);
    EXPECT_EQ(s.anchorB, 400.0f);
    EXPECT_FALSE(s.anchorBSet);
    EXPECT_FALSE(s.rect[3].active);
}

TEST_F(GameProfileTest, VersionOneRecordLeavesAnchorBUnset) {
    // The values are little-endian: 00 00 80 42 is 0x42800000, or 64.0. The record ends after the
    // anchor A flag, at 4 + 4 + 4 + 1 = 13 bytes.
    const uint8_t v1[13] = {1, 0, 0, 0, 2, 0, 0, 0, 0x00, 0x00, 0x80, 0x42, 1};  // depth 2, anchor A 64
    // Set beforehand so that the load has to clear it, since a version 1 record carries no such
    // flag.
    overlayLinkerState().anchorBSet = true;
    size_t pos = 0;
    ASSERT_TRUE(loadOverlayLinkerState(v1, sizeof v1, &pos));
    EXPECT_EQ(pos, 13u);
    EXPECT_EQ(overlayLinkerState().depth, 2);
    EXPECT_EQ(overlayLinkerState().anchorA, 64.0f);
    EXPECT_EQ(overlayLinkerState().anchorB, 256.0f);
    EXPECT_FALSE(overlayLinkerState().anchorBSet);
}

TEST_F(GameProfileTest, DamagedRecordsAreRefusedWithTheStateUntouched) {
    overlayLinkerState().depth = 5;
    std::vector<uint8_t> good;
    saveOverlayLinkerState(good);
    // Differs from the saved 5, so a load that wrote the depth before noticing the damage would be
    // caught.
    overlayLinkerState().depth = 7;
    overlayLinkerState().text[0].active = true;
    // Each entry gets a single defect, so no check can hide behind another. Offset 12 follows
    // version, depth and anchor A, and offset 17 is the last byte of the record.
    std::vector<std::vector<uint8_t>> bad;
    bad.emplace_back(good.begin(), good.end() - 1);  // short
    bad.push_back(good);
    bad.back()[12] = 2;  // anchor-A flag
    bad.push_back(good);
    bad.back()[17] = 2;  // anchor-B flag
    bad.push_back(good);
    bad.back()[0] = 3;  // version
    // The check a restore makes before it changes anything agrees with the load.
    EXPECT_TRUE(checkOverlayLinkerState(good.data(), good.size()));
    const uint8_t v1[13] = {1, 0, 0, 0, 2, 0, 0, 0, 0x00, 0x00, 0x80, 0x42, 1};
    EXPECT_TRUE(checkOverlayLinkerState(v1, sizeof v1));
    for (size_t i = 0; i < bad.size(); ++i) {
        EXPECT_FALSE(checkOverlayLinkerState(bad[i].data(), bad[i].size())) << i;
        size_t pos = 0;
        EXPECT_FALSE(loadOverlayLinkerState(bad[i].data(), bad[i].size(), &pos)) << i;
        // A refused record doesn't advance the position, so the caller isn't moved past bytes that
        // were not accepted.
        EXPECT_EQ(pos, 0u);
        EXPECT_EQ(overlayLinkerState().depth, 7) << i;
        EXPECT_TRUE(overlayLinkerState().text[0].active) << i;
    }
    // The text entry set above is still active. Depth stays at 7 through these checks, so a
    // non-zero depth alone doesn't prevent quiescence.
    EXPECT_FALSE(overlayLinkerIsQuiescent());
    overlayLinkerState().text[0].active = false;
    EXPECT_TRUE(overlayLinkerIsQuiescent());
    overlayLinkerState().rect[7].active = true;
    EXPECT_FALSE(overlayLinkerIsQuiescent());
}

// --- crash report ---------------------------------------------------------------------------

// The fault itself must reach the signal handler, not the undefined-behaviour checker.
__attribute__((no_sanitize("null"))) void writeThroughNull() { *static_cast<volatile int*>(nullptr) = 1; }

// Runs only as the child of the tests below.
TEST(GameProfileCrashChild, Run) {
    // In a normal run the variable is absent and the test skips; without this guard the suite
    // would crash itself.
    const char* mode = std::getenv("LQ_CRASH_CHILD");
    if (!mode) GTEST_SKIP() << "child of the crash-report tests";
    GameProfile p;
    p.gameName = "QUORVELLE";
    installGameProfile(p);
    // With stdout on a pipe, text without a flush stays in the stdio buffer, and death by a signal
    // would lose it. The parent finding it shows that the crash path flushed stdout.
    std::fputs("partial line", stdout);
    if (std::strcmp(mode, "segv") == 0) {
        writeThroughNull();
    } else if (std::strcmp(mode, "read") == 0) {
        volatile uintptr_t address = 0x10;  // opaque to the compiler's bounds warnings
        std::printf("%d", *reinterpret_cast<volatile int*>(address));
    } else {
        // An exception nobody catches ends the process by terminate (SIGABRT).
        std::thread([] { throw std::runtime_error("escaping"); }).join();
    }
}

// The status is the raw value from waitpid, to be read with the W macros. It remains 0 if no child
// was started.
struct ChildResult {
    int status = 0;
    std::string out, err;
};

// The fault ends the process it happens in, so it runs in a fresh copy of this executable with
// only the child test selected.
ChildResult runCrashChild(const char* mode) {
    int outPipe[2], errPipe[2];
    EXPECT_EQ(pipe(outPipe), 0);
    EXPECT_EQ(pipe(errPipe), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, outPipe[0]);
    posix_spawn_file_actions_addclose(&actions, errPipe[0]);
    std::vector<std::string> env;
    // Leaves out inherited values of the two variables appended below, since with duplicates a
    // lookup could return the old one.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0 && std::strncmp(*e, "LQ_CRASH_CHILD=", 15) != 0)
            env.emplace_back(*e);
    env.push_back(std::string("LQ_CRASH_CHILD=") + mode);
    // The sanitiser's own fault handler would report first.
    env.push_back("ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_abort=0");
    std::vector<char*> envp;
    // The pointers are taken only once env is complete: another push_back could move the strings
    // and leave envp dangling.
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=GameProfileCrashChild.Run";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must close its copies of the write ends, or the reads below would never see end
    // of file, even after the child has died.
    close(outPipe[1]);
    close(errPipe[1]);
    ChildResult r;
    EXPECT_EQ(rc, 0);
    // stderr is small; read stdout first, then stderr (the child ends either way).
    for (auto [fd, dst] : {std::pair{outPipe[0], &r.out}, std::pair{errPipe[0], &r.err}}) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) dst->append(buf, static_cast<size_t>(n));
        close(fd);
    }
    // Waiting comes after both pipes are drained, because a child blocked on a full pipe would
    // never end. Without a successful spawn there is no child to wait for.
    if (rc == 0) waitpid(pid, &r.status, 0);
    return r;
}

TEST(GameProfileCrash, NullWriteIsReportedAndEndsBySigsegv) {
    const ChildResult r = runCrashChild("segv");
    // The child has to die by the signal itself; a handler that reported the fault and then exited
    // normally would fail here.
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.err;
    EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
    EXPECT_NE(r.out.find("partial line"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("\n[CRASH][QUORVELLE] Exception 0xC0000005 at 0x"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[CRASH] Access violation writing address 0x0\n"), std::string::npos) << r.err;
    // At least two stack frames must be listed. Their addresses aren't fixed, so only the start of
    // each line is compared.
    EXPECT_NE(r.err.find("\n  #00 0x"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\n  #01 0x"), std::string::npos) << r.err;
}

TEST(GameProfileCrash, ReadFaultIsReportedAsReading) {
    const ChildResult r = runCrashChild("read");
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.err;
    EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
    // The child loads from 0x10, so the report must name that address and tell a read from the
    // write tested above.
    EXPECT_NE(r.err.find("[CRASH] Access violation reading address 0x10\n"), std::string::npos) << r.err;
}

TEST(GameProfileCrash, EscapingExceptionIsNotReported) {
    // This mode is neither segv nor read, so the child takes its last branch. The exception leaves
    // a second thread, where the test framework can't catch it, and std::terminate ends the
    // process.
    const ChildResult r = runCrashChild("throw");
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.err;
    EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
    EXPECT_EQ(r.err.find("[CRASH]"), std::string::npos) << r.err;
    // Standard output is flushed on this path as well, although no crash report is written.
    EXPECT_NE(r.out.find("partial line"), std::string::npos);
}

}  // namespace
