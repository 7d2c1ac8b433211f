// Function tables: main-table bounds, replacement and its generation, overlays (their
// registration, activation, header recognition and lookup order), the override
// registries and the per-thread ring of recent targets.
#include "runtime/function_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/runtime/guest_interface_fixture.h"
#include "app/app_env.h"
#include "runtime/display_aspect.h"

namespace {
using namespace gci_test;

// The tests compare the addresses of these three and never run them, so empty bodies are enough.
// Which one a lookup returns shows which table, registration or override supplied it.
void fnA(uint8_t*, R5900Context&, PS2Runtime&) {}
void fnB(uint8_t*, R5900Context&, PS2Runtime&) {}
void fnC(uint8_t*, R5900Context&, PS2Runtime&) {}

// All overlays share these two addresses, so the same guest PC means a different function
// depending on which overlay is active.
constexpr uint32_t kOverlayLoad = 0x308900;
constexpr uint32_t kOverlayCode = 0x308980;

// SetUp registers four overlays and the fixture keeps their slot tables alive. A test then fills
// slots, activates an overlay by name or through a header in guest memory, and compares what the
// lookups return and how far the table generation moved.
class FunctionTables : public GuestInterfaceTest {
protected:
    void SetUp() override {
        GuestInterfaceTest::SetUp();
        // The game's overlays with their real descriptors, each with its own table.
        addOverlay("demo.prg", 0x313734, 11117);
        // The slot count is the code size in 4-byte words: (0x30CC74 - 0x308980) / 4 = 4285 here.
        addOverlay("toppage.prg", 0x30CC74, 4285);
        addOverlay("desktop.prg", 0x37E7B4, 120717);
        addOverlay("GCMN.PRG", 0x63BD4C, 838899);  // names are normalised to lower case
    }
    // The descriptor carries a raw pointer into tables_, so the table must exist before
    // registration. Later calls may reallocate the outer vector, but moving an inner vector keeps
    // its buffer, so pointers registered earlier stay valid.
    void addOverlay(const char* name, uint32_t end, uint32_t slots) {
        tables_.emplace_back(slots, nullptr);
        OverlayDescriptor d;
        d.name = name;
        d.loadAddress = kOverlayLoad;
        d.codeStart = kOverlayCode;
        d.codeEnd = end;
        d.slotCount = slots;
        d.table = tables_.back().data();
        registerOverlay(d);
    }
    // The index follows the order of the addOverlay calls: 0 demo, 1 toppage, 2 desktop, 3 gcmn.
    GuestFunction* table(size_t n) { return tables_[n].data(); }
    // Clears the whole header first, so that nothing of an earlier, longer name survives behind a
    // shorter one. The byte count is passed separately because a name may contain a NUL or have
    // none within the copied bytes.
    void writeHeader(uint32_t at, const char* magic, const char* name, size_t nameBytes) {
        std::memset(rdram_ + at, 0, 128);
        std::memcpy(rdram_ + at, magic, 4);
        std::memcpy(rdram_ + at + 32, name, nameBytes);
    }

    std::vector<std::vector<GuestFunction>> tables_;
};

TEST_F(FunctionTables, MainTableBoundsAndAlignment) {
    const MainTableDescriptor& d = kGuestMainTableDescriptor;
    EXPECT_EQ(d.basePc, 0x100008u);
    EXPECT_EQ(d.endPc, 0x27CAD4u);
    // One slot per 4-byte instruction: (0x27CAD4 - 0x100008) / 4 = 389811. The end is exclusive,
    // so the last valid PC is 0x27CAD0.
    EXPECT_EQ(d.slotCount, 389811u);
    bind(0x100008, fnA);
    bind(0x27CAD0, fnB);
    EXPECT_EQ(lookupRecompiledFunction(*rt_, 0x100008), &fnA);
    EXPECT_EQ(lookupRecompiledFunction(*rt_, 0x27CAD0), &fnB);
    // The misses are the exclusive end, the word below the base, three misaligned addresses within
    // the bounds, and both extremes of the address space.
    for (uint32_t pc : {0x27CAD4u, 0x100004u, 0x100009u, 0x10000Au, 0x27CAD2u, 0u, 0xFFFFFFFCu})
        EXPECT_FALSE(tryLookupRecompiledFunction(*rt_, pc)) << std::hex << pc;
}

TEST_F(FunctionTables, ReplaceOutsideTheTableIsRefusedWithItsMessage) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(replaceGuestFunction(*rt_, 0x27CAD4, fnA));
    EXPECT_FALSE(replaceGuestFunction(*rt_, 0x100006, fnA));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[function-table] cannot replace guest PC 0x27cad4: outside generated dense table "
                       "[0x100008, 0x27cad4)\n"),
              std::string::npos)
        << err;
}

TEST_F(FunctionTables, ReplacementInvalidatesTheThreadLookupCache) {
    bind(0x200000, fnA);
    // This lookup fills the thread's cache with fnA. Without it the lookup after the second bind
    // would prove nothing about invalidation.
    EXPECT_EQ(lookupRecompiledFunction(*rt_, 0x200000), &fnA);
    const uint32_t before = currentTableGeneration();
    bind(0x200000, fnB);
    EXPECT_EQ(currentTableGeneration(), before + 1);
    EXPECT_EQ(lookupRecompiledFunction(*rt_, 0x200000), &fnB);
}

TEST_F(FunctionTables, RegisteringTheSameOverlayTwiceKeepsOneEntryWithTheSecondDescriptor) {
    const size_t n = overlayRegistry().size();
    // The name differs from the one registered in SetUp only in case, so both normalise to the
    // same key.
    addOverlay("Demo.PRG", 0x313000, 10);
    EXPECT_EQ(overlayRegistry().size(), n);
    const OverlayDescriptor* demo = nullptr;
    for (const OverlayDescriptor& d : overlayRegistry())
        if (d.name == "demo.prg") demo = &d;
    ASSERT_NE(demo, nullptr);
    EXPECT_EQ(demo->codeEnd, 0x313000u);
    EXPECT_EQ(demo->slotCount, 10u);
    EXPECT_EQ(demo->table, tables_.back().data());
}

TEST_F(FunctionTables, ActivationByNameSetsTheGameplayFlagAndTheGeneration) {
    EXPECT_TRUE(activateOverlay(*rt_, "GCMN.prg"));
    EXPECT_EQ(rt_->currentOverlayName(), "gcmn.prg");
    EXPECT_TRUE(rt_->inGameplay());
    // Taken after a real activation as the baseline: repeated and failed activations leave it
    // alone, and the next real switch adds one.
    const uint32_t gen = currentTableGeneration();
    EXPECT_TRUE(activateOverlay(*rt_, "gcmn.prg"));
    EXPECT_EQ(currentTableGeneration(), gen);  // already active: nothing happens

    EXPECT_FALSE(activateOverlay(*rt_, "nothere.prg"));
    EXPECT_EQ(rt_->currentOverlayName(), "gcmn.prg");
    EXPECT_EQ(currentTableGeneration(), gen);

    EXPECT_TRUE(activateOverlay(*rt_, "toppage.prg"));
    EXPECT_FALSE(rt_->inGameplay());
    EXPECT_EQ(currentTableGeneration(), gen + 1);

    env_.set(app_env::kVerboseLogs.name, "1");  // read at each activation
    testing::internal::CaptureStderr();
    EXPECT_TRUE(activateOverlay(*rt_, "demo.prg"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[overlay] Activated 'demo.prg' load=0x308900 table=[0x308980, 0x313734) slots=11117\n");
}

// Holds what the listener last received. It is kept at namespace scope because the listener is a
// lambda without captures.
struct AspectHeard {
    PS2Runtime* runtime = nullptr;
    float aspect = 0.0f;
    int calls = 0;
};
AspectHeard gAspectHeard;

TEST_F(FunctionTables, EachActivationTellsTheAspectListenerWhatTheRuntimeNowShows) {
    gAspectHeard = {};
    setDisplayAspectListener([](PS2Runtime& runtime) {
        // The right side is built before the assignment, so calls + 1 still reads the previous
        // count.
        gAspectHeard = {&runtime, runtime.displayAspectRatio(), gAspectHeard.calls + 1};
    });
    rt_->setAspectMode(2);  // 16:9 in gameplay, 4:3 on the menu pages
    EXPECT_TRUE(activateOverlay(*rt_, "gcmn.prg"));
    EXPECT_EQ(gAspectHeard.runtime, rt_.get());
    EXPECT_EQ(gAspectHeard.aspect, 1.7777778f);
    EXPECT_EQ(gAspectHeard.calls, 1);
    EXPECT_TRUE(activateOverlay(*rt_, "gcmn.prg"));  // already active: no word
    EXPECT_FALSE(activateOverlay(*rt_, "nothere.prg"));
    EXPECT_EQ(gAspectHeard.calls, 1);
    EXPECT_TRUE(activateOverlay(*rt_, "toppage.prg"));
    EXPECT_EQ(gAspectHeard.aspect, 1.3333334f);
    EXPECT_EQ(gAspectHeard.calls, 2);
    // The listener isn't tied to rt_, so it is removed here to keep later activations from writing
    // to gAspectHeard.
    setDisplayAspectListener(nullptr);
}

TEST_F(FunctionTables, TheActiveOverlayIsLookedUpBeforeTheMainTable) {
    table(3)[0] = fnA;                                  // gcmn.prg at 0x308980
    // This is slot (0x30CC80 - 0x308980) / 4 = 4288. toppage.prg has 4285 slots, so the same PC
    // lies past its end.
    table(3)[(0x30CC80 - kOverlayCode) / 4] = fnB;      // gcmn.prg beyond toppage's end
    table(1)[0] = fnC;                                  // toppage.prg at 0x308980
    ASSERT_TRUE(activateOverlay(*rt_, "gcmn.prg"));
    EXPECT_EQ(lookupRecompiledFunction(*rt_, 0x308980), &fnA);
    EXPECT_EQ(lookupRecompiledFunction(*rt_, 0x30CC80), &fnB);
    ASSERT_TRUE(activateOverlay(*rt_, "toppage.prg"));
    EXPECT_EQ(lookupRecompiledFunction(*rt_, 0x308980), &fnC);  // a new generation: the cache misses
    EXPECT_FALSE(tryLookupRecompiledFunction(*rt_, 0x30CC80));   // falls to the main table: out of range
}

TEST_F(FunctionTables, OverlayFunctionOverridesApplyToTheirOverlayOnly) {
    // Both overlays hold the same function in slot 0, so the different results below can come only
    // from the overlay name of the override.
    table(3)[0] = fnA;
    table(1)[0] = fnA;
    const uint32_t gen = currentTableGeneration();
    registerOverlayFunctionOverride("GCMN.PRG", fnA, fnB);
    EXPECT_EQ(currentTableGeneration(), gen + 1);
    registerOverlayFunctionOverride("gcmn.prg", fnA, fnC);  // replaces, and bumps again
    EXPECT_EQ(currentTableGeneration(), gen + 2);
    // A null expected function is ignored, which the unchanged generation shows.
    registerOverlayFunctionOverride("gcmn.prg", nullptr, fnC);
    EXPECT_EQ(currentTableGeneration(), gen + 2);
    const OverlayDescriptor* gcmn = nullptr;
    const OverlayDescriptor* toppage = nullptr;
    for (const OverlayDescriptor& d : overlayRegistry()) {
        if (d.name == "gcmn.prg") gcmn = &d;
        if (d.name == "toppage.prg") toppage = &d;
    }
    EXPECT_EQ(findOverlayFunction(gcmn, kOverlayCode), &fnC);
    EXPECT_EQ(findOverlayFunction(toppage, kOverlayCode), &fnA);
    // This address is misaligned; the next one lies a word below the start of the overlay's code.
    EXPECT_EQ(findOverlayFunction(gcmn, kOverlayCode + 2), nullptr);
    EXPECT_EQ(findOverlayFunction(gcmn, kOverlayCode - 4), nullptr);
    EXPECT_EQ(findOverlayFunction(nullptr, kOverlayCode), nullptr);
}

TEST_F(FunctionTables, HeaderScanActivatesARegisteredOverlay) {
    // Nine bytes are the eight characters and their NUL. The upper-case name must still find the
    // entry held in lower case.
    writeHeader(kOverlayLoad, "MWo3", "DEMO.PRG", 9);
    // Starting from gcmn.prg makes the scan a real switch, which has to clear the gameplay flag.
    ASSERT_TRUE(activateOverlay(*rt_, "gcmn.prg"));
    EXPECT_TRUE(rt_->inGameplay());
    EXPECT_TRUE(scanForOverlayHeader(*rt_, rdram_));
    EXPECT_EQ(rt_->currentOverlayName(), "demo.prg");
    EXPECT_FALSE(rt_->inGameplay());

    const struct {
        const char* magic;
        const char* name;
        size_t bytes;
        bool found;
    } cases[] = {
        {"MWo2", "demo.prg", 9, false},
        {"MWo3", "unknown.prg", 12, false},
        {"MWo3", "toppage.prg\0junk", 16, true},
        {"MWo3", "desktop.prgxxxxxxxxxxxxxxxxxxxxxxxxx", 32, false},  // 32 bytes, no NUL: the whole field
    };
    for (const auto& c : cases) {
        writeHeader(kOverlayLoad, c.magic, c.name, c.bytes);
        EXPECT_EQ(scanForOverlayHeader(*rt_, rdram_), c.found) << c.name;
    }
    // The row after toppage.prg was refused, so a header that isn't accepted leaves the active
    // overlay in place.
    EXPECT_EQ(rt_->currentOverlayName(), "toppage.prg");
    EXPECT_FALSE(scanForOverlayHeader(*rt_, nullptr));
}

TEST_F(FunctionTables, HeaderNameFillingAllThirtyTwoBytesIsUsedWhole) {
    const char name[] = "abcdefghijklmnopqrstuvwxyz012345";  // exactly 32 characters
    addOverlay(name, 0x308990, 4);
    // No terminator is copied, so a reader that reserved the last byte for a NUL would lose the
    // final 5 and find no overlay.
    writeHeader(kOverlayLoad, "MWo3", name, 32);
    EXPECT_TRUE(scanForOverlayHeader(*rt_, rdram_));
    EXPECT_EQ(rt_->currentOverlayName(), name);
}

TEST_F(FunctionTables, LookupMissFindsTheOverlayByItsHeader) {
    table(2)[1] = fnB;  // desktop.prg at 0x308984
    writeHeader(kOverlayLoad, "MWo3", "desktop.prg", 12);
    EXPECT_FALSE(tryLookupRecompiledFunction(*rt_, 0x308984));  // the check-only lookup never scans
    EXPECT_EQ(rt_->currentOverlayName(), "");
    // No overlay is active and the main table ends below this PC, so the full lookup reads the
    // header, activates desktop.prg and finds slot 1 there.
    EXPECT_EQ(lookupRecompiledFunction(*rt_, 0x308984), &fnB);
    EXPECT_EQ(rt_->currentOverlayName(), "desktop.prg");
}

TEST_F(FunctionTables, LookupWithoutAnyFunctionReportsAndReturnsTheUnresolvedHandler) {
    testing::internal::CaptureStderr();
    // The missed PC is already in the recent-target ring when the message is formed, which is why
    // the trace shows it.
    GuestFunction f = lookupRecompiledFunction(*rt_, 0x27CAD4);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(f, &unresolvedDispatchHandler);
    EXPECT_EQ(err,
              "Error: No exact recompiled function for guest PC 0x27cad4 tableBase=0x100008 tableEnd=0x27cad4 "
              "codeRegion=no trace=0x27cad4\n");

    // The handler reports the pc as a missing dispatch target.
    ctx_.pc = 0x27CAD4;
    testing::internal::CaptureStderr();
    f(rdram_, ctx_, *rt_);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(report.rfind("[guest-branch:missing-target] kind=IndirectJump op=dispatch source=0x0 target=0x27cad4", 0),
              0u)
        << report;
}

TEST_F(FunctionTables, RecentTargetsKeepTheLastSixtyFour) {
    EXPECT_EQ(formatRecentTargets(), "(empty)");
    for (uint32_t n = 0; n < 70; ++n) bind(0x200000 + 4 * n, fnA);
    // Seventy lookups overrun the 64 places by six. The oldest entry left is 0x200000 + 4 * 6 =
    // 0x200018 and the newest is 0x200000 + 4 * 69 = 0x200114.
    for (uint32_t n = 0; n < 70; ++n) lookupRecompiledFunction(*rt_, 0x200000 + 4 * n);
    const std::string trace = formatRecentTargets();
    EXPECT_EQ(trace.rfind("0x200018 -> 0x20001c -> ", 0), 0u) << trace;
    EXPECT_EQ(trace.substr(trace.size() - 20), "0x200110 -> 0x200114");
    size_t arrows = 0;
    for (size_t at = trace.find(" -> "); at != std::string::npos; at = trace.find(" -> ", at + 1)) ++arrows;
    EXPECT_EQ(arrows, 63u);
    // tryLookup leaves the ring alone.
    EXPECT_TRUE(tryLookupRecompiledFunction(*rt_, 0x200000));
    EXPECT_EQ(formatRecentTargets(), trace);
}

TEST_F(FunctionTables, RangeOverridesReplaceTheExpectedFunctionAndBumpOncePerEntry) {
    bind(0x200000, fnA);
    bind(0x200004, fnB);
    bind(0x200008, fnA);
    bind(0x20000C, fnA);  // outside [lo, hi)
    registerGuestRangeOverride(0x200000, 0x20000C, fnA, fnC);
    registerGuestRangeOverride(0x200000, 0x20000C, fnA, fnC);  // same entry: no duplicate
    registerGuestRangeOverride(0x20000C, 0x20000C, fnA, fnC);  // empty range: ignored
    // A null expected function matches nothing. If it acted as a wildcard, the function at
    // 0x20000C would change too.
    registerGuestRangeOverride(0x200000, 0x200010, nullptr, fnC);
    registerGuestRangeOverride(0xFFFFFF00, 0xFFFFFFFF, fnB, fnC);  // beyond the table: changes nothing
    const uint32_t gen = currentTableGeneration();
    // Of the three slots in the range, 0x200000 and 0x200008 hold fnA and are counted, while
    // 0x200004 holds fnB and stays. Both changes belong to one entry, so the generation moves
    // once.
    EXPECT_EQ(applyGuestRangeOverrides(), 2u);
    EXPECT_EQ(currentTableGeneration(), gen + 1);
    EXPECT_EQ(mainTableFunction(0x200000), &fnC);
    EXPECT_EQ(mainTableFunction(0x200004), &fnB);
    EXPECT_EQ(mainTableFunction(0x200008), &fnC);
    EXPECT_EQ(mainTableFunction(0x20000C), &fnA);
    // A second pass finds fnC where it expects fnA, so it changes nothing.
    EXPECT_EQ(applyGuestRangeOverrides(), 0u);
    EXPECT_EQ(currentTableGeneration(), gen + 1);
}

TEST(OverlayNames, NormalisationStopsAtNulAndLength) {
    EXPECT_EQ(normalizeOverlayName("GCMN.PRG", 8), "gcmn.prg");
    // The length of 11 takes in the NUL and the XX, but the name ends at the NUL. In the next case
    // the length cuts first.
    EXPECT_EQ(normalizeOverlayName("Demo.Prg\0XX", 11), "demo.prg");
    EXPECT_EQ(normalizeOverlayName("TopPage", 3), "top");
    EXPECT_EQ(normalizeOverlayName(nullptr, 5), "");
}

}  // namespace
