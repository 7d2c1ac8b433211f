// Exceptions recorded in COP0, the SYSCALL entry, the TLB operations and the runtime
// registries (syscall overrides with their mirror words, exit handlers, save-state
// extensions).
#include "runtime/guest_exceptions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>

#include "runtime/ps2_memory.h"
#include "runtime/save_state_extensions.h"
#include "tests/runtime/guest_interface_fixture.h"

namespace {
using namespace gci_test;

// Takes the five-bit code from bits 2 to 6, leaving out the pending-interrupt bits above it and
// the delay-slot flag in bit 31.
uint32_t excCode(const R5900Context& c) { return (c.cause >> 2) & 0x1F; }

TEST(RaiseException, RecordsTheExceptionAndSetsTheVector) {
    const struct {
        const char* what;
        // The two status values used differ only in bit 22, BEV, which moves the vectors from
        // 0x80000000 to 0xBFC00200.
        uint32_t status;
        bool delaySlot;
        uint32_t code;
        // Picks the offset from the vector base: 0 for a TLB refill, 0x180 for the rest, as in
        // 0xBFC00200 + 0x180 = 0xBFC00380.
        bool refill;
        uint32_t vector;
    } cases[] = {
        {"overflow", 0x10001, false, 12, false, 0x80000180},
        {"overflow in a delay slot", 0x10001, true, 12, false, 0x80000180},
        {"refill", 0x10001, false, 2, true, 0x80000000},
        {"BEV refill", 0x410001, false, 2, true, 0xBFC00200},
        {"BEV other", 0x410001, false, 9, false, 0xBFC00380},
    };
    for (const auto& c : cases) {
        R5900Context ctx;
        ctx.reset();
        ctx.status = c.status;
        ctx.pc = 0x100100;
        // Bit 31 starts as the opposite of what the case expects and all five code bits start set,
        // so an implementation that only ORs into cause would fail.
        ctx.cause = c.delaySlot ? 0x7C : 0x8000007C;  // stale code bits and BD must be replaced
        ctx.cause |= 0x300;                           // pending-interrupt bits are kept
        ctx.inDelaySlot = c.delaySlot ? 1 : 0;
        // The branch lies one instruction before pc. For a fault in a delay slot epc must name the
        // branch, so that the return runs branch and slot again.
        ctx.branchPc = 0x1000FC;
        raiseException(ctx, c.code, c.refill);
        EXPECT_EQ(ctx.status, c.status | 0x2) << c.what;
        EXPECT_EQ(excCode(ctx), c.code) << c.what;
        EXPECT_EQ((ctx.cause & 0x80000000u) != 0, c.delaySlot) << c.what;
        EXPECT_EQ(ctx.cause & 0x300, 0x300u) << c.what;
        EXPECT_EQ(ctx.epc, c.delaySlot ? 0x1000FCu : 0x100100u) << c.what;
        // The flag is cleared along with the exception, or a later one would be taken for a
        // delay-slot fault too.
        EXPECT_EQ(ctx.inDelaySlot, 0) << c.what;
        EXPECT_EQ(ctx.pc, c.vector) << c.what;
    }
}

class GuestExceptions : public GuestInterfaceTest {};

TEST_F(GuestExceptions, GuestExceptionBreakpointAndTrapCodes) {
    // Code 2 alone selects the refill vector; the caller passes no separate flag as it does with
    // raiseException.
    raiseGuestException(*rt_, ctx_, 2);
    EXPECT_EQ(ctx_.pc, 0x80000000u);
    ctx_.reset();
    raiseGuestException(*rt_, ctx_, 12);
    EXPECT_EQ(ctx_.pc, 0x80000180u);
    // The reset value 0x10001 with EXL (0x2) added.
    EXPECT_EQ(ctx_.status, 0x10003u);
    // EXL is still set from the overflow, and the new code must replace the old one all the same.
    raiseBreakpoint(*rt_, rdram_, ctx_);
    EXPECT_EQ(excCode(ctx_), 9u);
    raiseTrap(*rt_, rdram_, ctx_);
    EXPECT_EQ(excCode(ctx_), 13u);
    // Filled with a nonzero pattern first, so that the clearing by afterEret can be seen.
    std::memset(ctx_.clearedByEret, 0xAB, 8);
    afterEret(*rt_, ctx_);
    for (uint8_t b : ctx_.clearedByEret) EXPECT_EQ(b, 0);
}

TEST_F(GuestExceptions, SyscallNumberComesFromTheCodeFieldOrV1) {
    ctx_.gpr[3].lo = 0x3C;
    handleGuestSyscall(*rt_, rdram_, ctx_, 0);
    // A nonzero code field wins over v1, which still holds 0x3C: the recorded number is 61, not
    // 60.
    handleGuestSyscall(*rt_, rdram_, ctx_, 0x3D);
    ctx_.gpr[3].lo = 0xFFFFFF89FFFFFF89ull;  // -119 in the low word
    handleGuestSyscall(*rt_, rdram_, ctx_, 0);
    EXPECT_EQ(record().syscalls, (std::vector<int32_t>{60, 61, -119}));
    EXPECT_TRUE(record().unimplemented.empty());

    record().syscallHandled = false;
    handleGuestSyscall(*rt_, rdram_, ctx_, 0);
    handleGuestSyscall(*rt_, rdram_, ctx_, 0x77);
    // The report of an unhandled call receives the code field as given, not the number taken from
    // v1, hence 0 for the first call.
    EXPECT_EQ(record().unimplemented, (std::vector<uint32_t>{0, 0x77}));
}

TEST_F(GuestExceptions, SyscallInADelaySlotThrows) {
    ctx_.inDelaySlot = 1;
    try {
        handleGuestSyscall(*rt_, rdram_, ctx_, 0x3C);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Attempted to execute a syscall inside a branch delay slot! This breaks the atomic basic block "
                     "model and is structurally unsupported by the emulator.");
    }
    // The check comes before the dispatch, so the kernel never sees the call.
    EXPECT_TRUE(record().syscalls.empty());
}

TEST_F(GuestExceptions, TlbWriteReadAndProbe) {
    ctx_.index = 5;
    // The low 12 bits, 0xABC, are not part of the page number. The probe below still finds the
    // entry with 0xC0001000.
    ctx_.entryHi = 0xC0001ABC;
    ctx_.entryLo0 = (0x100u << 6) | 2u;  // frame 0x100, valid
    ctx_.pageMask = 0;
    tlbWriteIndexed(*rt_, rdram_, ctx_);
    EXPECT_EQ(ctx_.status & r5900::kStatusEXL, 0u);

    ctx_.entryHi = 0xC0001000;
    // Only the low six bits of index name an entry. A hit replaces them and keeps the rest:
    // 0x12345600 becomes 0x12345605.
    ctx_.index = 0x12345600;
    tlbProbe(*rt_, rdram_, ctx_);
    EXPECT_EQ(ctx_.index, 0x12345605u);
    ctx_.entryHi = 0xC0002000;
    tlbProbe(*rt_, rdram_, ctx_);
    // A miss sets bit 31 and leaves the other bits alone, so the 5 from the previous hit is still
    // there and must not be read as a result.
    EXPECT_EQ(ctx_.index, 0x92345605u);

    ctx_.index = 5;
    // Registers are preloaded to show which bits a read replaces. entryHi takes the page from the
    // entry and keeps its own low bits, giving 0xC0001000 | 0x123.
    ctx_.entryHi = 0x123;
    ctx_.entryLo0 = 0xFFFFFFFF;
    tlbRead(*rt_, rdram_, ctx_);
    EXPECT_EQ(ctx_.entryHi, 0xC0001123u);
    // The mask keeps the register bits outside the frame number and the valid bit; those two come
    // from the entry. The result is 0xFC00403F.
    EXPECT_EQ(ctx_.entryLo0, (0xFFFFFFFFu & 0xFC00003Du) | (0x100u << 6) | 2u);
    EXPECT_EQ(ctx_.pageMask, 0u);

    // The mapping is live for the bus: 0xC0001010 reads RDRAM 0x100010.
    setRdramWord(0x100010, 0x600DCAFE);
    uint32_t v = 0;
    EXPECT_TRUE(rt_->memory().read32(0xC0001010, v));
    EXPECT_EQ(v, 0x600DCAFEu);
}

TEST_F(GuestExceptions, TlbOperationsOnAMissingEntryRaiseReservedInstruction) {
    for (auto op : {tlbRead, tlbWriteIndexed}) {
        // Clears the exception left by the previous operation, so that each one has to raise its
        // own.
        ctx_.reset();
        ctx_.index = 50;  // beyond the 48 entries
        const uint32_t entryHi = ctx_.entryHi = 0x777;
        op(*rt_, rdram_, ctx_);
        EXPECT_EQ(excCode(ctx_), 10u);
        // A failed read must leave the register as it was instead of loading part of an entry.
        EXPECT_EQ(ctx_.entryHi, entryHi);
    }
}

TEST_F(GuestExceptions, TlbWriteRandomRespectsWired) {
    ctx_.wired = 10;
    // Random lies below wired, so the write is moved up to entry 10 and the wired entries 0 to 9
    // stay untouched. Index reports the entry used in its low six bits and keeps the others: 0xC0
    // | 10 = 0xCA. Random then wraps to 47, as it may not drop below wired.
    ctx_.random = 5;
    ctx_.index = 0xC0;
    ctx_.entryHi = 0xC0004000;
    ctx_.entryLo0 = (0x200u << 6) | 2u;
    tlbWriteRandom(*rt_, rdram_, ctx_);
    EXPECT_EQ(ctx_.index, 0xCAu);
    EXPECT_EQ(ctx_.random, 47u);
    EXPECT_EQ(rt_->memory().probeTlb(0xC0004000), 10);

    ctx_.random = 20;
    tlbWriteRandom(*rt_, rdram_, ctx_);
    EXPECT_EQ(ctx_.index & 0x3F, 20u);
    // Above wired, random just counts down by one after the write.
    EXPECT_EQ(ctx_.random, 19u);

    ctx_.wired = 100;  // clamped to the last entry
    ctx_.random = 3;
    tlbWriteRandom(*rt_, rdram_, ctx_);
    EXPECT_EQ(ctx_.index & 0x3F, 47u);
    EXPECT_EQ(ctx_.random, 47u);
}

// --- registries --------------------------------------------------------------------------

TEST_F(GuestExceptions, SyscallOverridesWriteAndClearTheirMirrorWords) {
    // The count is shared by the whole process, so the test compares with its starting value
    // instead of assuming 0.
    const int32_t before = processSyscallOverrideCount().load();
    rt_->setSyscallOverride(rdram_, 120, 0x00200000);
    // Each number has one word counted from 0x11F80: 0x11F80 + 4 * 120 = 0x12160.
    EXPECT_EQ(rdramWord(0x12160), 0x00200000u);
    EXPECT_EQ(processSyscallOverrideCount().load(), before + 1);
    rt_->setSyscallOverride(rdram_, 120, 0x00300000);  // replaces: no new entry
    EXPECT_EQ(processSyscallOverrideCount().load(), before + 1);
    uint32_t address = 0;
    EXPECT_TRUE(rt_->findSyscallOverride(120, address));
    EXPECT_EQ(address, 0x00300000u);
    EXPECT_FALSE(rt_->findSyscallOverride(121, address));

    rt_->setSyscallOverride(rdram_, -1, 0x00400000);  // negative numbers mirror below the base
    // The index is signed: number -1 gives 0x11F80 - 4.
    EXPECT_EQ(rdramWord(0x11F7C), 0x00400000u);
    rt_->setSyscallOverride(rdram_, 200000, 0x00500000);  // no mirror word outside the range
    EXPECT_TRUE(rt_->findSyscallOverride(200000, address));
    rt_->setSyscallOverride(nullptr, 7, 0x00600000);  // no RDRAM: only the map
    // Number 7 would mirror at offset 28; the word stays 0 because no RDRAM was passed.
    EXPECT_EQ(rdramWord(0x11F80 + 28), 0u);

    // Address 0 removes an override, which clears its mirror word and lowers the count. This
    // includes number 7, which was added without RDRAM.
    for (int32_t n : {120, -1, 200000, 7}) rt_->setSyscallOverride(rdram_, n, 0);
    rt_->setSyscallOverride(rdram_, 55, 0);  // removing what is not there changes no count
    EXPECT_EQ(rdramWord(0x12160), 0u);
    EXPECT_EQ(rdramWord(0x11F7C), 0u);
    EXPECT_EQ(processSyscallOverrideCount().load(), before);
    EXPECT_FALSE(rt_->findSyscallOverride(120, address));
}

TEST_F(GuestExceptions, FindWithoutAnyOverrideTakesNoLock) {
    // A count of 0 is what lets the lookup answer before it takes the lock, so every test that
    // adds overrides has to remove them again.
    ASSERT_EQ(processSyscallOverrideCount().load(), 0);
    std::unique_lock<std::mutex> hold(rt_->registryLock());
    auto answer = std::async(std::launch::async, [&] {
        uint32_t a = 0;
        return rt_->findSyscallOverride(120, a);
    });
    // Waits with a limit, so that a lookup blocked on the lock shows up as a failed check and not
    // as a test that hangs.
    const bool finished = answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Must come before get: if the lookup were waiting for this lock, get would wait for it
    // forever.
    hold.unlock();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(answer.get());
}

TEST_F(GuestExceptions, ResetSyscallTablesRewritesTheMirrorFromTheMap) {
    rt_->setSyscallOverride(rdram_, 120, 0x00200000);
    rt_->setSyscallOverride(rdram_, 300000, 0x00210000);
    std::memset(rdram_ + 0x12160, 0xEE, 4);  // the guest scribbled on the mirror
    {
        std::lock_guard<std::mutex> lock(rt_->registryLock());
        // Listed as a mirror but backed by no override, so the reset has to zero the word and drop
        // it from the set.
        rt_->syscallMirrorsLocked().insert(0x11F80 + 4 * 5);  // a stale mirror word
        // Four bytes from here would run past the end of RDRAM at 0x2000000. The reset must write
        // nothing there and forget the entry.
        rt_->syscallMirrorsLocked().insert(0x1FFFFFE);        // and a bad one from a restored state
    }
    setRdramWord(0x11F80 + 4 * 5, 0xDEADBEEF);
    rt_->resetSyscallTables(rdram_);
    EXPECT_EQ(rdramWord(0x11F80 + 4 * 5), 0u);
    EXPECT_EQ(rdramWord(0x2F0), 0x8001u);
    EXPECT_EQ(rdramWord(0x2F8), 0x1F80u);
    EXPECT_EQ(rdramWord(0x12160), 0x00200000u);
    {
        std::lock_guard<std::mutex> lock(rt_->registryLock());
        const auto& set = rt_->syscallMirrorsLocked();
        // Two fixed words and the mirror of number 120. Number 300000 is in the map but has no
        // mirror word, so it adds none.
        EXPECT_EQ(set.size(), 3u);
        EXPECT_TRUE(set.count(0x2F0) && set.count(0x2F8) && set.count(0x12160));
    }
    rt_->resetSyscallTables(nullptr);  // nothing to do
    // Brings the process-wide count back down for the tests that follow.
    rt_->setSyscallOverride(rdram_, 120, 0);
    rt_->setSyscallOverride(rdram_, 300000, 0);
}

TEST_F(GuestExceptions, ThreadExitHandlersAreTakenOnce) {
    EXPECT_TRUE(rt_->takeThreadExitHandlers(4).empty());
    {
        std::lock_guard<std::mutex> lock(rt_->registryLock());
        rt_->exitHandlersLocked()[4] = {{0x100000, 1}, {0x100100, 2}};
        rt_->exitHandlersLocked()[5] = {{0x100200, 3}};
    }
    // Taking moves the list out in its stored order, so a second take for the same thread finds
    // nothing and no handler can run twice.
    const auto list = rt_->takeThreadExitHandlers(4);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].function, 0x100100u);
    EXPECT_EQ(list[1].argument, 2u);
    EXPECT_TRUE(rt_->takeThreadExitHandlers(4).empty());
    rt_->clearThreadExitHandlers(5);
    EXPECT_TRUE(rt_->takeThreadExitHandlers(5).empty());
}

// The registry is process-wide and never shrinks: look entries up by name.
const SaveStateExtension* findExtension(const std::vector<SaveStateExtension>& list, const std::string& name) {
    for (const SaveStateExtension& e : list)
        if (e.name == name) return &e;
    return nullptr;
}

TEST(SaveStateExtensions, RegistrationRulesAndSnapshot) {
    auto writer = [](std::vector<uint8_t>& out) { out.push_back(1); };
    auto reader = [](const uint8_t*, size_t, size_t*) { return true; };
    const size_t before = snapshotSaveStateExtensions().size();
    // An entry without a name, a reader or a writer is dropped silently. The quiescence check is
    // optional: the first gci.test entry below has none and is accepted.
    registerSaveStateExtension({"", nullptr, writer, reader});
    registerSaveStateExtension({"gci.test.noreader", nullptr, writer, nullptr});
    registerSaveStateExtension({"gci.test.nowriter", nullptr, nullptr, reader});
    EXPECT_EQ(snapshotSaveStateExtensions().size(), before);

    registerSaveStateExtension({"gci.test", nullptr, writer, reader});
    // The same name replaces the whole earlier entry, its check and writer included, instead of
    // adding a second one. That is why the saved byte is 2 and not 1.
    registerSaveStateExtension({"gci.test", [] { return false; },
                                [](std::vector<uint8_t>& out) { out.push_back(2); }, reader});
    // Kept in a local because e points into it until the end of the test.
    const auto list = snapshotSaveStateExtensions();
    size_t named = 0;
    for (const SaveStateExtension& e : list) named += e.name == "gci.test";
    EXPECT_EQ(named, 1u);
    const SaveStateExtension* e = findExtension(list, "gci.test");
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(e->isQuiescent);
    EXPECT_FALSE(e->isQuiescent());
    std::vector<uint8_t> bytes;
    e->save(bytes);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{2}));
}

}  // namespace
