// The IOP core over the skeleton machine: services enabled by module loads, RPC routing,
// EE time, the RAM rule, module-load reports, status and the IOP0 chunk.
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fake_iop_host.h"
#include "file_iop_host.h"
#include "iop/core/iop_service.h"
#include "iop/core/module_registry.h"
#include "iop/iop_core.h"
#include "iop/machine/iop_emulator.h"
#include "iop/machine/iop_memory.h"
#include "iop/machine/sif_hle.h"

using namespace qorv::iop;
using qorv::iop::test::FakeIopHost;

namespace {

// Builds a request with only the fields these tests vary. The default reply buffer at 0x1000, 16
// bytes long, is what the first test later expects back as resultAddr.
IopRpcRequest rpc(uint32_t sid, uint32_t function, uint32_t recv = 0x1000, uint32_t recvSize = 16) {
    IopRpcRequest r;
    r.sid = sid;
    r.function = function;
    r.recvAddr = recv;
    r.recvSize = recvSize;
    return r;
}

// The host is declared before the core because the core is built on a reference to it. Members are
// destroyed in reverse order, so the core goes first and the host outlives it.
class IopCoreTest : public ::testing::Test {
protected:
    FakeIopHost host;
    IopCore core{host};
    // Looks a service up by name in a fresh status snapshot. An unknown name records a test
    // failure as well as returning false, so a misspelt name cannot pass for a disabled service
    // under EXPECT_FALSE.
    bool enabled(const char* name) {
        for (const IopServiceStatus& s : core.status().services)
            if (s.name == name) return s.enabled;
        ADD_FAILURE() << name;
        return false;
    }
};

TEST_F(IopCoreTest, ServicesAnswerOnlyAfterTheirModuleLoads) {
    EXPECT_FALSE(core.handleRpc(rpc(0x80000400u, 254)).handled);
    EXPECT_FALSE(core.hasRpcServer(0x80000400u));
    EXPECT_FALSE(enabled("MCSERV"));

    // The device prefix, folder, extension and ";1" suffix must all be seen through for this path
    // to enable MCSERV, which also answers to the name XMCSERV.
    const IopModuleLoadResult r = core.loadModule("cdrom0:\\MODULES\\XMCSERV.IRX;1", nullptr, 0);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.moduleId, 0x40000000);
    EXPECT_TRUE(enabled("MCSERV"));
    EXPECT_TRUE(core.hasRpcServer(0x80000480u));
    const IopRpcReply reply = core.handleRpc(rpc(0x80000400u, 254));
    EXPECT_TRUE(reply.handled);
    EXPECT_EQ(reply.resultAddr, 0x1000u);
    EXPECT_FALSE(core.handleRpc(rpc(0x80001300u, 0x80001363u)).handled) << "dbcman not loaded";

    // A reset forgets the loads, so the same call that was handled a moment ago is refused again
    // and every service reads as disabled.
    core.reset();
    EXPECT_FALSE(core.handleRpc(rpc(0x80000400u, 254)).handled);
    for (const IopServiceStatus& s : core.status().services) EXPECT_FALSE(s.enabled) << s.name;
}

TEST_F(IopCoreTest, SoundLibraryServesOnlyAfterLibsdLoads) {
    EXPECT_FALSE(core.handleRpc(rpc(0x80000701u, 1)).handled);
    // The refused call must not leak through to the host. With this check, the count of one below
    // can only come from the call made after the load.
    EXPECT_TRUE(host.libsdCalls.empty());
    EXPECT_GT(core.loadModule("rom0:LIBSD", nullptr, 0).moduleId, 0);
    EXPECT_TRUE(core.handleRpc(rpc(0x80000701u, 1)).handled);
    EXPECT_EQ(host.libsdCalls.size(), 1u);
    EXPECT_TRUE(core.loadModule("host0:dbcmserv.irx", nullptr, 0).moduleId > 0) << "a provider name";
    EXPECT_TRUE(core.handleRpc(rpc(0x80001300u, 0x80001363u)).handled);
}

TEST_F(IopCoreTest, StatusListsServicesInCreationOrderWithTheirStats) {
    const IopCoreStatus s = core.status();
    ASSERT_EQ(s.services.size(), 3u);
    EXPECT_EQ(s.services[0].name, "MCSERV");
    EXPECT_EQ(s.services[0].sids, (std::vector<uint32_t>{0x80000400u, 0x80000480u}));
    EXPECT_EQ(s.services[1].name, "dbcman");
    EXPECT_EQ(s.services[1].stats.size(), 4u);
    EXPECT_EQ(s.services[2].name, "libsd");
    EXPECT_TRUE(s.services[2].stats.empty());
    EXPECT_TRUE(s.diagnostics.empty());
}

TEST_F(IopCoreTest, ModuleLoadReportsOncePerPathAndAtMostThirtyTwoLines) {
    EXPECT_EQ(core.loadModule("rom0:SIO2MAN", nullptr, 0).moduleId, 0x40000000);
    EXPECT_EQ(core.loadModule("rom0:SIO2MAN", nullptr, 0).moduleId, 0x40000000);
    EXPECT_TRUE(core.status().diagnostics.empty()) << "an accepted rom0: module is not reported";
    // The second load still counts although it gets the same module id. The registry is asked by
    // the bare lower-case name, without the device.
    EXPECT_EQ(core.registry().loadCount("sio2man"), 2u);

    core.loadModule("cdrom0:\\MODULES\\PADMAN.IRX;1", nullptr, 0);
    core.loadModule("cdrom0:\\MODULES\\PADMAN.IRX;1", nullptr, 0);
    ASSERT_EQ(core.status().diagnostics.size(), 1u);
    EXPECT_EQ(core.status().diagnostics[0],
              "[IOP:HLE] fallback module='cdrom0:\\MODULES\\PADMAN.IRX;1' physical IRX unavailable; using registered "
              "HLE provider");
    EXPECT_EQ(host.logsAt(1), 1u);

    const IopModuleLoadResult bad = core.loadModule("rom0:NOSUCH", nullptr, 0);
    // ok stays true for a module nobody accepted; the failure is carried by moduleId and result,
    // both -1. A caller that tests ok alone would take this load for a success.
    EXPECT_TRUE(bad.ok);
    EXPECT_EQ(bad.moduleId, -1);
    EXPECT_EQ(bad.result, -1);
    EXPECT_EQ(core.status().diagnostics.back(),
              "[IOP:load-failed] module='rom0:NOSUCH' no HLE provider accepted the module; physical IRX was not "
              "loaded");
    // Beside the report, each physical attempt the machine could not open logs its own warning.
    size_t openFailures = 0;
    // rfind with position 0 matches only at the start of the text, so it is a prefix test. Each
    // match adds one, and subtracting the total from the level 2 logs leaves just the load-failed
    // report.
    for (const auto& l : host.logs) openFailures += l.level == 2 && l.text.rfind("[IOP] failed to open IRX '", 0) == 0;
    EXPECT_EQ(host.logsAt(2) - openFailures, 1u);

    const IopModuleLoadResult none = core.loadModule("cdrom9:X", nullptr, 0);
    EXPECT_EQ(none.moduleId, -1);
    // The two entries are the PADMAN fallback and the NOSUCH failure.
    EXPECT_EQ(core.status().diagnostics.size(), 2u) << "an unrecognised device fails quietly";

    // Forty distinct paths on top of the two entries already there would give 42 reports, so the
    // list has to stop at its cap.
    for (int i = 0; i < 40; ++i) core.loadModule("host0:mod" + std::to_string(i) + ".irx", nullptr, 0);
    EXPECT_EQ(core.status().diagnostics.size(), IopCore::kMaxDiagnostics);
    core.reset();
    EXPECT_TRUE(core.status().diagnostics.empty());
}

// Eight EE cycles make one IOP cycle. What does not divide is kept in eeCycleRemainder for the
// next grant, and whole cycles first pay off cyclesAhead before any are added to the count.
TEST_F(IopCoreTest, EeTimeIsGrantedEightToOneWithRemainderAndDebt) {
    detail::IopTime& t = core.machine().time();
    core.advanceEeCycles(7);
    EXPECT_EQ(core.iopCycles(), 0u);
    core.advanceEeCycles(1);
    EXPECT_EQ(core.iopCycles(), 1u);
    EXPECT_EQ(t.eeCycleRemainder, 0u);

    // The debt is set by hand. 64 EE cycles grant exactly 8 IOP cycles, all of which go to the
    // debt, so the count stays at 1.
    t.cyclesAhead = 8;
    core.advanceEeCycles(64);
    EXPECT_EQ(core.iopCycles(), 1u) << "the grant repays the debt";
    EXPECT_EQ(t.cyclesAhead, 0u);
    t.cyclesAhead = 8;
    // 7 EE cycles on a remainder of 0 give no whole IOP cycle, so the debt is untouched and the 7
    // are carried into the next grant.
    core.advanceEeCycles(7);
    EXPECT_EQ(t.cyclesAhead, 8u) << "no whole IOP cycle yet";
    core.advanceEeCycles(80);
    EXPECT_EQ(t.cyclesAhead, 0u);
    EXPECT_EQ(core.iopCycles(), 3u) << "(7 + 80) / 8 = 10, 8 of them repaid";
    EXPECT_EQ(t.eeCycleRemainder, 7u);

    // The skeleton machine is idle after its first advance; the shortcut only adds.
    EXPECT_TRUE(t.idle);
    // The remainder of 7 plus 2^64 - 1 is 2^64 + 6, which no longer fits in 64 bits. Divided by 8
    // it is 2^61 with 6 left over, and 2^61 is written below as (~0 >> 3) + 1. Adding before
    // dividing would wrap and lose nearly the whole grant.
    core.advanceEeCycles(~uint64_t{0});
    EXPECT_EQ(t.eeCycleRemainder, 6u) << "7 + 0xFF..FF carries without overflowing";
    EXPECT_EQ(core.iopCycles(), 3u + (~uint64_t{0} >> 3) + 1);
    EXPECT_EQ(core.status().iopCycles, core.iopCycles());

    // A grant that reaches idleUntil exactly is no longer below it: the machine runs and
    // ends the idle period it had planned; both the core and the machine keep that edge.
    for (const bool throughCore : {true, false}) {
        t.idle = true;
        t.idleUntil = t.cycles + 10;
        // The target is saved because a real run replaces idleUntil. Comparing against the saved
        // value afterwards tells a run from the shortcut, which only adds cycles and leaves
        // idleUntil alone.
        const uint64_t planned = t.idleUntil;
        // Through the core the grant is in EE cycles, less the remainder already held: with 6
        // held, 74 more make 80, which is 10 IOP cycles. The machine itself takes the 10 directly.
        if (throughCore)
            core.advanceEeCycles(80 - t.eeCycleRemainder);
        else
            core.machine().advance(10);
        EXPECT_EQ(t.cycles, planned) << throughCore;
        EXPECT_NE(t.idleUntil, planned) << throughCore << ": the shortcut took a grant that reached idleUntil";
    }
}

TEST_F(IopCoreTest, RamRuleAcceptsOnlyTheThreeViewsOfTwoMegabytes) {
    // The accepted views start at 0, 0x80000000 and 0xA0000000, each 0x200000 bytes long. The
    // range must end inside its view: 0x1FFFFF takes one byte but not two. A zero length does not
    // excuse a bad address, so 0x200000 with length 0 is refused while 0x1FFFFF with length 0
    // passes.
    struct Case {
        uint32_t address;
        uint64_t length;
        bool ok;
    } cases[] = {{0x1FFFFF, 1, true},      {0x1FFFFF, 2, false},     {0x80000000, 0x200000, true},
                 {0xA01FFFF0, 16, true},   {0xA0200000, 0, false},   {0x1F800000, 4, false},
                 {0x00200000, 0, false},   {0x200000, 1, false},     {0x0, ~uint64_t{0}, false},
                 {0xC0000000, 1, false},   {0x20000000, 1, false},   {0x1FFFFF, 0, true}};
    for (const Case& c : cases) EXPECT_EQ(core.iopRangeAvailable(c.address, c.length), c.ok) << std::hex << c.address;

    uint8_t buf[4] = {1, 2, 3, 4};
    // Idle is forced on so that the effect of each access shows. A write that changes memory must
    // wake the machine, since the change may be what it is waiting for; a refused one changes
    // nothing.
    core.machine().time().idle = true;
    // Four bytes from 0x1FFFFE would end at 0x200002, two past the end of RAM.
    EXPECT_FALSE(core.writeIopMemory(0x1FFFFE, buf, 4));
    EXPECT_TRUE(core.machine().time().idle) << "a refused write leaves idle";
    EXPECT_TRUE(core.writeIopMemory(0x801FFFFC, buf, 4));
    EXPECT_FALSE(core.machine().time().idle);
    uint8_t back[4] = {};
    // Written through the 0x80000000 view and read back through the one at 0, which shows that
    // both reach the same bytes. The zeroing below does the same through 0xA0000000.
    EXPECT_TRUE(core.readIopMemory(0x1FFFFC, back, 4));
    EXPECT_EQ(back[3], 4);
    core.machine().time().idle = true;
    EXPECT_TRUE(core.zeroIopMemory(0xA01FFFFC, 4));
    EXPECT_FALSE(core.machine().time().idle);
    EXPECT_TRUE(core.readIopMemory(0x1FFFFC, back, 4));
    EXPECT_EQ(back[3], 0);
}

TEST_F(IopCoreTest, StateRoundTripsAndAFailedLoadChangesNothing) {
    core.loadModule("mcserv", nullptr, 0);
    // 800 EE cycles are 100 IOP cycles, the count the other core must show after loading.
    core.advanceEeCycles(800);
    const uint8_t pattern[4] = {9, 8, 7, 6};
    core.writeIopMemory(0x1000, pattern, 4);
    std::vector<uint8_t> chunk;
    core.saveState(chunk);

    // The receiving core is given different state on purpose: another module and two diagnostics,
    // one for the libsd fallback and one for the failed load. Anything a refused load touched
    // would then show.
    FakeIopHost otherHost;
    IopCore other(otherHost);
    other.loadModule("libsd", nullptr, 0);
    other.loadModule("host0:nothing.irx", nullptr, 0);

    // The machine's piece cut short: the registry piece before it parsed, but nothing
    // of it may be applied.
    std::vector<uint8_t> cut(chunk.begin(), chunk.end() - 1);
    size_t cursor = 0;
    EXPECT_FALSE(other.loadState(cut.data(), cut.size(), cursor));
    // A failed load leaves the cursor where it was, so the caller can still tell where the chunk
    // began.
    EXPECT_EQ(cursor, 0u);
    EXPECT_EQ(other.registry().loadCount("libsd"), 1u);
    EXPECT_EQ(other.registry().loadCount("mcserv"), 0u);
    EXPECT_EQ(other.status().diagnostics.size(), 2u);
    EXPECT_TRUE(other.handleRpc(rpc(0x80000701u, 1)).handled);

    std::vector<uint8_t> badVersion = chunk;
    // Only the first byte differs from the good chunk, and that alone is enough for the load to be
    // refused.
    badVersion[0] = 2;
    EXPECT_FALSE(other.loadState(badVersion.data(), badVersion.size(), cursor));
    EXPECT_FALSE(other.loadState(nullptr, 0, cursor));

    ASSERT_TRUE(other.loadState(chunk.data(), chunk.size(), cursor));
    EXPECT_EQ(cursor, chunk.size());
    EXPECT_EQ(other.iopCycles(), 100u);
    // A successful load drops the receiver's own diagnostics and replaces its load counts rather
    // than merging them, which is why libsd stops answering below.
    EXPECT_TRUE(other.status().diagnostics.empty());
    EXPECT_TRUE(other.handleRpc(rpc(0x80000400u, 254)).handled) << "SID map rebuilt from the loaded counts";
    EXPECT_FALSE(other.handleRpc(rpc(0x80000701u, 1)).handled);
    uint8_t back[4] = {};
    other.readIopMemory(0x1000, back, 4);
    EXPECT_EQ(back[0], 9);
}

TEST_F(IopCoreTest, TickReachesEnabledServicesAndWakesTheMachine) {
    // The machine has to be idle first, or the tick's wake-up could not be seen.
    core.advanceEeCycles(80);
    ASSERT_TRUE(core.machine().time().idle);
    core.tick(SifTransferNotice{});
    EXPECT_FALSE(core.machine().time().idle);
    // No module has been loaded here, so no service is enabled and the offer comes back as 0.
    EXPECT_EQ(core.offerToServices(SifRpcCallLayout{}), 0);
}

// A service that claims fixed SIDs and answers every call it gets.
class ClaimingService : public detail::IopService {
public:
    // Takes both lists by value and keeps them, because sids() and moduleNames() hand out spans
    // into these vectors. The module names are only views, so the text behind them must outlive
    // the service; the tests pass string literals.
    ClaimingService(IopHost& host, std::vector<uint32_t> sids, std::vector<std::string_view> modules)
        : IopService(host), sids_(std::move(sids)), modules_(std::move(modules)) {}
    std::string_view name() const override { return "claim"; }
    std::span<const uint32_t> sids() const override { return sids_; }
    std::span<const std::string_view> moduleNames() const override { return modules_; }
    void reset() override {}
    int32_t offer(const SifRpcCallLayout&) override { return offerAnswer; }
    // Counts and accepts any request without looking at its SID, so the count shows exactly which
    // calls the core routed here.
    IopRpcReply handleRpc(const IopRpcRequest&) override {
        ++calls;
        IopRpcReply r;
        r.handled = true;
        return r;
    }
    void tick(const SifTransferNotice&) override { ++ticks; }
    void appendStats(std::vector<IopStat>&) const override {}
    int calls = 0, ticks = 0;
    int32_t offerAnswer = 0;

private:
    std::vector<uint32_t> sids_;
    std::vector<std::string_view> modules_;
};

// Two services share SID 0x200, but the clash matters only once both are enabled. The test walks
// through that: one enabled, both enabled, then one again after a reset.
TEST(IopCoreSidMap, ADuplicateSidEmptiesTheMapUntilARebuildSucceeds) {
    FakeIopHost host;
    std::vector<std::unique_ptr<detail::IopService>> list;
    // The raw pointers are kept for inspection after ownership passes to the list and then to the
    // core. They stay valid as long as the core lives, so no test may use them after it is gone.
    auto* always = new ClaimingService(host, {0x100, 0x200}, {});  // no module names: always enabled
    auto* later = new ClaimingService(host, {0x300, 0x200}, {"libsd"});
    always->offerAnswer = 0;
    later->offerAnswer = 2;
    list.emplace_back(always);
    list.emplace_back(later);
    IopCore core(host, std::move(list));
    EXPECT_TRUE(core.handleRpc(rpc(0x100, 0)).handled);
    EXPECT_EQ(core.offerToServices(SifRpcCallLayout{}), 0) << "the second service is not enabled yet";

    core.loadModule("rom0:LIBSD", nullptr, 0);
    // 0x100 is claimed by one service only, yet it is unreachable too: a duplicate empties the
    // whole map, not just the entry in dispute.
    EXPECT_FALSE(core.handleRpc(rpc(0x100, 0)).handled) << "no service reachable by SID";
    EXPECT_FALSE(core.hasRpcServer(0x300));
    EXPECT_EQ(core.status().diagnostics.back(), "duplicate IOP SID 0x200 in core services");
    // The first service answers 0 and the second 2, so a 0 lets the offer go on to the next
    // service.
    EXPECT_EQ(core.offerToServices(SifRpcCallLayout{}), 2) << "offers do not go through the SID map";
    core.tick(SifTransferNotice{});
    EXPECT_EQ(always->ticks, 1);
    EXPECT_EQ(later->ticks, 1);

    core.reset();
    EXPECT_TRUE(core.status().diagnostics.empty());
    EXPECT_TRUE(core.handleRpc(rpc(0x100, 0)).handled);
    // One call before the clash and one after the reset. The refused call in between never reached
    // the service.
    EXPECT_EQ(always->calls, 2);
}

TEST(IopCoreSidMap, AnIopServerOnTheSidAnswersBeforeTheBoundService) {
    FakeIopHost host;
    std::vector<std::unique_ptr<detail::IopService>> list;
    auto* service = new ClaimingService(host, {0x5150}, {});
    list.emplace_back(service);
    IopCore core(host, std::move(list));
    // With no IOP server registered the bound service answers, which gives the baseline of one
    // call that the end of the test compares with.
    ASSERT_TRUE(core.handleRpc(rpc(0x5150, 1)).handled);
    ASSERT_EQ(service->calls, 1);

    // An IRX server function that returns at once (jr ra; nop), registered on the same SID.
    constexpr uint32_t kFunction = 0x4000, kBuffer = 0x5000;
    core.machine().memory().write32(kFunction, 0x03E00008u);
    core.machine().memory().write32(kFunction + 4, 0);
    // Under the MIPS convention registers 4 to 7 carry the first four arguments and 29 is the
    // stack pointer. The SID goes in the second argument, the function's address in the third and
    // its buffer in the fourth.
    detail::IopCpuState caller;
    caller.gpr[4] = 0;
    caller.gpr[5] = 0x5150;
    caller.gpr[6] = kFunction;
    caller.gpr[7] = kBuffer;
    caller.gpr[29] = 0x1000;
    ASSERT_TRUE(core.machine().sif().handleSifcmd(17, caller));
    const IopRpcReply reply = core.handleRpc(rpc(0x5150, 1));
    EXPECT_TRUE(reply.handled);
    EXPECT_EQ(reply.served, 1u) << "the IOP server's reply";
    EXPECT_TRUE(reply.signalAlways);
    EXPECT_EQ(service->calls, 1) << "the bound service was not asked";
}

// The debugger reads the status on the main thread while the game thread loads modules
// and advances the IOP.
TEST(IopCoreThreads, StatusSnapshotDoesNotRaceTheGameThread) {
    FakeIopHost host;
    IopCore core(host);
    std::atomic<bool> done{false};
    // Each round changes what the snapshot copies: load counts, diagnostics and the cycle count.
    // The path with the round number in it is new each time, so it gets its own report, and every
    // tenth round a reset clears the list while the other thread may be reading it.
    std::thread game([&] {
        for (int round = 0; round < 50; ++round) {
            core.loadModule("mcserv", nullptr, 0);
            core.loadModule("host0:m" + std::to_string(round) + ".irx", nullptr, 0);
            core.advanceEeCycles(4096);
            core.handleRpc(rpc(0x80000400u, 0x7D));
            if (round % 10 == 9) core.reset();
        }
        done = true;
    });
    // The loop tests done at its end, so at least one snapshot is taken even if the game thread
    // finishes first.
    do {
        const IopCoreStatus s = core.status();
        EXPECT_EQ(s.services.size(), 3u);
        EXPECT_LE(s.diagnostics.size(), IopCore::kMaxDiagnostics);
    } while (!done);
    // The thread uses host, core and done by reference, so it must be joined before they go out of
    // scope.
    game.join();
}

#ifdef LQ_IRX_FIXTURE_DIR
// The IOP0 rows of the piece-limit table (the rest are in
// tests/savestate/piece_limits_test.cpp; these need the IRX fixtures): a module loaded
// under a path or a name longer than the reader's 4096 bytes makes the save refuse, with
// nothing appended, rather than write a chunk the loader refuses.
struct IopPieceLimitCase {
    // A null refusal means the save must succeed and load again; otherwise it is the exact error
    // text expected.
    const char* name;
    std::string guestPath;
    const char* refusal;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. It prints the short name instead of a path of over 4000 characters.
void PrintTo(const IopPieceLimitCase& c, std::ostream* os) { *os << c.name; }

class IopPieceLimitTest : public ::testing::TestWithParam<IopPieceLimitCase> {};

TEST_P(IopPieceLimitTest, TheSaveRefusesOrLoadsAgain) {
    const IopPieceLimitCase& c = GetParam();
    qorv::iop::test::FileIopHost host;
    // Maps the long guest path to a real file, so the module loads physically under that path. The
    // positive id asserted below makes sure the save has such a module to write.
    host.resolved[c.guestPath] = std::string(LQ_IRX_FIXTURE_DIR) + "/crc.irx";
    IopCore core(host);
    ASSERT_GT(core.loadModule(c.guestPath, nullptr, 0).moduleId, 0);
    // The byte already in the chunk stands for earlier pieces. A refusal must leave it alone, and
    // a successful save must append after it, which is why the load starts with its cursor at 1.
    std::vector<uint8_t> chunk = {0x55};
    std::string error;
    const bool saved = core.saveState(chunk, &error);
    if (c.refusal) {
        EXPECT_FALSE(saved);
        // The key case has a path of 4107 bytes, also over the limit, yet the error must name the
        // key.
        EXPECT_EQ(error, c.refusal);
        EXPECT_EQ(chunk, std::vector<uint8_t>{0x55});
        return;
    }
    ASSERT_TRUE(saved) << error;
    FakeIopHost otherHost;
    IopCore other(otherHost);
    size_t cursor = 1;
    EXPECT_TRUE(other.loadState(chunk.data(), chunk.size(), cursor));
    EXPECT_EQ(cursor, chunk.size());
}

// The result is 6 + 2 * depth bytes long. With "crc.irx" added, a depth of 2041 gives 4095 bytes,
// which is accepted, and 2046 gives 4105, which is refused.
std::string deepFolders(size_t depth) {
    std::string path = "host0:";
    for (size_t i = 0; i < depth; ++i) path += "d/";
    return path;
}

// "host0:" (6 bytes) + 2046 folders of 2 bytes + "crc.irx" (7 bytes) = 4105 bytes.
INSTANTIATE_TEST_SUITE_P(
    Pieces, IopPieceLimitTest,
    ::testing::Values(
        IopPieceLimitCase{"ModulePath", deepFolders(2046) + "crc.irx",
                          "save state refused: IOP module path bytes (4105) above the limit of 4096"},
        IopPieceLimitCase{"ModuleKey", "host0:" + std::string(4097, 'k') + ".irx",
                          "save state refused: IOP module key bytes (4097) above the limit of 4096"},
        IopPieceLimitCase{"ModulePathAtTheLimit", deepFolders(2041) + "crc.irx", nullptr}),
    [](const ::testing::TestParamInfo<IopPieceLimitCase>& info) { return std::string(info.param.name); });
#endif

// Spu2AudioThread drains the SPU2 while the game thread advances and resets the IOP.
TEST(IopCoreThreads, AudioPullsDoNotRaceTheGameThread) {
    FakeIopHost host;
    IopCore core(host);
    std::atomic<bool> done{false};
    std::thread audio([&] {
        // Room for 1024 stereo frames of two samples each, matching the frame count passed to the
        // pull.
        std::vector<int16_t> block(2 * 1024);
        while (!done) {
            // The full count is expected every time, even right after a reset or when this thread
            // outruns the game thread, so a pull may not come up short for lack of queued sound.
            EXPECT_EQ(core.spu2PullFrames(block.data(), 1024), 1024u);
            // The queued count is read in a separate call, so the game thread may advance or reset
            // before the drop uses it. The drop has to cope with a count that is out of date.
            core.spu2DropFrames(core.spu2QueuedFrames(), 48);
        }
    });
    for (int round = 0; round < 200; ++round) {
        // 24576 EE cycles are 3072 IOP cycles a round. The resets fall on rounds 49, 99, 149 and
        // 199, in the midst of the other thread's pulls.
        core.advanceEeCycles(8 * 768 * 4);
        if (round % 50 == 49) core.reset();
    }
    done = true;
    audio.join();
}

}  // namespace
