// The IOP kernel libraries driven by a real IRX (tests/iop/irx/kernel_module.S, built
// by the mipsel cross tools): thread scheduling, delays, sleep and wake, semaphores,
// event flags, timer callbacks, the vertical blank and an RPC server, with IOP cycle
// counts taken from the module's listing (one cycle per instruction and per import).
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "fake_iop_host.h"
#include "irx_fixture.h"
#include "machine_piece.h"
#include "iop/machine/iop_emulator.h"
#include "iop/machine/iop_memory.h"
#include "iop/machine/iop_thread_manager.h"
#include "iop/machine/iop_timers.h"
#include "iop/machine/sif_hle.h"
#include "iop/iop_core.h"
#include "iop/sif/sif_command.h"
#include "iop/sif/sif_rpc.h"
#include "iop/sif/sif_shared.h"
#include "kernel/ee_scheduler.h"
#include "runtime/function_tables.h"
#include "tests/kernel/scheduler_fixture.h"

#ifdef LQ_IRX_FIXTURE_DIR
using namespace qorv::iop;
using namespace qorv::iop::detail;

namespace {

std::vector<uint8_t> fixture(const std::string& file) { return test::irxFixture(file); }
std::map<std::string, uint32_t> symbols() { return test::irxSymbols("kernel.txt"); }

// A host that keeps every IOP-to-EE command.
struct RecordingHost : test::FakeIopHost {
    struct Command {
        uint32_t id;
        std::vector<uint8_t> packet;
    };
    std::vector<Command> commands;
    bool postSifCommand(uint32_t id, const void* packet, uint64_t size) override {
        const auto* p = static_cast<const uint8_t*>(packet);
        commands.push_back({id, std::vector<uint8_t>(p, p + size)});
        return true;
    }
};

constexpr uint64_t kVblankPeriod = 615014;

struct IopKernelTest : test::IrxModuleTest<RecordingHost> {
    void SetUp() override { loadModule("kernel"); }
    uint32_t thread(const std::string& entry, uint32_t priority, uint32_t arg) {
        return call("make_thread", at(entry), priority, arg);
    }
    std::vector<uint32_t> log() {
        std::vector<uint32_t> out;
        for (uint32_t i = 0; i < word(at("log_index")); ++i) out.push_back(word(at("log") + 4 * i));
        return out;
    }
    uint64_t time(uint32_t index) {
        return word(at("times") + 8 * index) | uint64_t{word(at("times") + 8 * index + 4)} << 32;
    }
    IopThread& record(uint32_t id) {
        IopThread* t = machine.threadManager().findThread(id);
        EXPECT_NE(t, nullptr);
        return *t;
    }
};

TEST_F(IopKernelTest, ThreadsRunByPriorityThenByIdAndEndDormant) {
    const uint32_t x = thread("t_log", 20, 1), y = thread("t_log", 10, 2), z = thread("t_log", 10, 3);
    EXPECT_EQ(x, 1u);
    EXPECT_EQ(z, 3u);
    machine.advance(10000);
    EXPECT_EQ(log(), (std::vector<uint32_t>{2, 3, 1}));
    for (uint32_t id : {x, y, z}) EXPECT_EQ(record(id).state, kThreadDormant);
    EXPECT_EQ(machine.threadCount(), 3u);
    EXPECT_TRUE(machine.time().idle);

    // A dormant thread starts again with a new argument.
    IopCpuState caller;
    caller.gpr[4] = x;
    caller.gpr[5] = 9;
    ASSERT_TRUE(machine.threadManager().handleThbase(6, caller, machine.cycles()));
    machine.wake();  // the handler was called from the host, not from IOP code
    machine.advance(1000);
    EXPECT_EQ(log(), (std::vector<uint32_t>{2, 3, 1, 9}));
}

// Between the two system-time reads: the delay's three cycles from the stub's return to
// the next call, the delay itself, and four cycles after the wake to the second read.
struct DelayCase {
    uint32_t microseconds;
    uint64_t cycles;
};
class IopDelayTest : public IopKernelTest, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(IopDelayTest, ADelayWaitsItsRoundedUpCycles) {
    thread("t_delay", 10, GetParam().microseconds);
    machine.advance(GetParam().cycles + 1000);
    EXPECT_EQ(time(1) - time(0), GetParam().cycles + 8);
}

INSTANTIATE_TEST_SUITE_P(Delays, IopDelayTest,
                         ::testing::Values(DelayCase{0, 1}, DelayCase{1, 37}, DelayCase{100, 3687},
                                           DelayCase{1000000, 36864000}));

TEST_F(IopKernelTest, SleepWaitsForAWakeAndAnEarlierWakeIsKept) {
    const uint32_t sleeper = thread("t_sleeper", 10, 0x10);
    machine.advance(1000);
    EXPECT_EQ(log(), (std::vector<uint32_t>{0x10}));
    EXPECT_EQ(record(sleeper).state, kThreadSleeping);
    // The waker has the lower priority: the sleeper runs once the waker ends its slice.
    thread("t_waker", 20, sleeper);
    machine.advance(1000);
    EXPECT_EQ(log(), (std::vector<uint32_t>{0x10, 0x77, 0x11}));

    // Woken before it sleeps: the request is counted and the sleep returns at once.
    const uint32_t early = thread("t_sleeper", 30, 0x20);
    thread("t_waker", 5, early);
    machine.advance(1000);
    EXPECT_EQ(log(), (std::vector<uint32_t>{0x10, 0x77, 0x11, 0x77, 0x20, 0x21}));
    EXPECT_EQ(record(early).wakeupCount, 0);
    EXPECT_EQ(record(early).state, kThreadDormant);
}

TEST_F(IopKernelTest, ExitAndDeleteFreesTheThreadAndItsStackAfterItsSlice) {
    const size_t blocks = machine.memory().blocks().size();
    thread("t_exit_delete", 10, 5);
    EXPECT_EQ(machine.memory().blocks().size(), blocks + 1);
    machine.advance(1000);
    EXPECT_EQ(log(), (std::vector<uint32_t>{5}));
    EXPECT_EQ(machine.threadCount(), 0u);
    EXPECT_EQ(machine.memory().blocks().size(), blocks);
}

TEST_F(IopKernelTest, ASignalWakesTheHighestPriorityWaiterAndDeletedSemaphoresKeepTheirs) {
    const uint32_t sema = call("make_sema", 0, 1);
    EXPECT_EQ(sema, 1u);
    thread("t_sema_waiter", 20, 20);
    thread("t_sema_waiter", 10, 10);
    machine.advance(1000);
    EXPECT_TRUE(log().empty());
    call("signal_sema");
    EXPECT_EQ(machine.threadManager().semaphores().at(sema).count, 0);
    machine.advance(1000);
    EXPECT_EQ(log(), (std::vector<uint32_t>{10}));
    call("signal_sema");
    machine.advance(1000);
    EXPECT_EQ(log(), (std::vector<uint32_t>{10, 20}));

    const uint32_t late = thread("t_sema_waiter", 10, 30);
    machine.advance(1000);
    IopCpuState caller;
    caller.gpr[4] = sema;
    ASSERT_TRUE(machine.threadManager().handleThsemap(5, caller));
    machine.advance(1000);
    EXPECT_EQ(record(late).state, kThreadWaitSema) << "a deleted semaphore's waiter stays waiting";
    caller.gpr[4] = late;
    ASSERT_TRUE(machine.threadManager().handleThbase(18, caller, machine.cycles()));
    machine.wake();
    machine.advance(1000);
    EXPECT_EQ(log(), (std::vector<uint32_t>{10, 20, 30}));
}

TEST_F(IopKernelTest, TheReleaseWalkStopsWhenAWaiterClearsTheFlag) {
    call("make_flag", 0);
    const uint32_t anyClear = 0x00110001;  // pattern 1, mode any + clear
    const uint32_t first = thread("wait_flag", 10, anyClear), second = thread("wait_flag", 20, anyClear);
    machine.advance(1000);
    EXPECT_EQ(record(first).state, kThreadWaitEventFlag);
    EXPECT_EQ(record(second).state, kThreadWaitEventFlag);
    call("set_flag", 1);
    EXPECT_EQ(machine.threadManager().eventFlags().at(1).bits, 0u);
    EXPECT_EQ(word(at("flag_result")), 1u);
    EXPECT_EQ(record(second).state, kThreadWaitEventFlag);
    machine.advance(1000);
    EXPECT_EQ(log(), (std::vector<uint32_t>{anyClear, 0}));
    call("set_flag", 1);
    machine.advance(1000);
    EXPECT_EQ(log(), (std::vector<uint32_t>{anyClear, 0, anyClear, 0}));

    // Bits 0x5: "any 0x4" is met outside a thread; "all 0x6" blocks a thread until 0x2.
    call("set_flag", 5);
    EXPECT_EQ(call("wait_flag", 4, 1), 0u);
    EXPECT_EQ(word(at("flag_result")), 5u);
    const uint32_t all = thread("wait_flag", 10, 6);
    machine.advance(1000);
    EXPECT_EQ(record(all).state, kThreadWaitEventFlag);
    call("set_flag", 2);
    machine.advance(1000);
    EXPECT_EQ(log().back(), 0u);
    EXPECT_EQ(word(at("flag_result")), 7u);
}

TEST_F(IopKernelTest, AWaitOutsideAThreadRetriesOnlyWhileInterruptsArePending) {
    call("make_flag", 0);
    // wait_flag: 13 cycles to its import, 1 for it, 34 after it.
    uint64_t before = machine.cycles();
    EXPECT_EQ(static_cast<int32_t>(call("wait_flag", 6, 0)), kIopErrEventFlagPoll);
    EXPECT_EQ(machine.cycles() - before, 48u) << "no pending interrupt: -418 at once";

    // A DMA completion 5000 cycles after wait_flag's first instruction: the retry moves
    // IOP time to it before it asks again.
    machine.memory().dmaIrqPending = true;
    machine.memory().dmaIrqNumber = 36;
    machine.memory().dmaIrqDelay = 5000;
    before = machine.cycles();
    EXPECT_EQ(static_cast<int32_t>(call("wait_flag", 6, 0)), kIopErrEventFlagPoll);
    EXPECT_EQ(machine.cycles() - before, 5000u + 1 + 34);
}

TEST_F(IopKernelTest, AnInterruptHandlerSettingTheFlagEndsAWaitOutsideAThread) {
    call("make_flag", 0);
    call("hook_dma", 36, 0x4);
    machine.memory().dmaIrqPending = true;
    machine.memory().dmaIrqNumber = 36;
    machine.memory().dmaIrqDelay = 5000;
    const uint64_t before = machine.cycles();
    EXPECT_EQ(call("wait_flag", 0x4, 0), 0u) << "the handler's SetEventFlag met the pattern";
    EXPECT_EQ(word(at("flag_result")), 0x4u);
    // Time moves to the completion, the handler runs its 13 cycles, then the wait's
    // import and the 34 cycles after it.
    EXPECT_EQ(machine.cycles() - before, 5000u + 13 + 1 + 34);
}

TEST_F(IopKernelTest, ACompletionOnALineWithoutAHandlerLeavesTheWaitUnmet) {
    call("make_flag", 0);
    call("hook_dma", 36, 0x4);
    machine.memory().dmaIrqPending = true;
    machine.memory().dmaIrqNumber = 4;  // another SPU2 core's line: nobody serves it
    machine.memory().dmaIrqDelay = 5000;
    EXPECT_EQ(static_cast<int32_t>(call("wait_flag", 0x4, 0)), kIopErrEventFlagPoll);
    EXPECT_EQ(word(at("flag_result")), 0u);
}

TEST_F(IopKernelTest, ATimerCallsItsHandlerAtEachCompareUntilItAnswersZero) {
    // A 16-bit timer at prescale 8 from the IOP clock: a compare of 100 is 800 cycles.
    const uint32_t id = call("start_timer", 100, 8);
    ASSERT_EQ(id, TimrmanHle::timerId(2)) << "the prescale was loaded in a call's delay slot";
    const uint64_t start = machine.timers().timer(2).baseTime;
    machine.advance(10000);
    EXPECT_EQ(word(at("fires")), 2u);
    // The handler reads the time 11 cycles after its entry; its answer 500 moves the next
    // compare 4000 cycles on, counted from the first event; 0 then stops the timer.
    EXPECT_EQ(time(0), start + 800 + 11);
    EXPECT_EQ(time(1), start + 800 + 4000 + 11);
    EXPECT_FALSE(machine.timers().timer(2).running);
    EXPECT_EQ(machine.timers().nextEventTime(~uint64_t{0}), ~uint64_t{0});
}

TEST_F(IopKernelTest, TimersWaitWhileInterruptsAreOff) {
    call("start_timer", 100, 8);
    machine.memory().iCtrl = 0;
    thread("t_delay", 10, 100);  // its wake stops the loop past the compare time
    machine.advance(10000);
    EXPECT_EQ(word(at("fires")), 0u);
    EXPECT_TRUE(machine.time().idle) << "a timer event does not end the idle period";
    machine.memory().iCtrl = 1;
    machine.wake();
    machine.advance(1);
    EXPECT_EQ(word(at("fires")), 1u) << "the overdue compare fires once interrupts are on";
}

TEST_F(IopKernelTest, VblankWaitsEndAtTheNextStartOrEndOfTheBlank) {
    // t_vblank: the wait's import is 7 cycles after the first time read; the second read
    // is 6 (start) or 4 (end) cycles after the wake.
    thread("t_vblank", 10, 0);
    machine.advance(2 * kVblankPeriod);
    uint64_t asked = time(0) + 7;
    EXPECT_EQ(time(1), (asked / kVblankPeriod + 1) * kVblankPeriod + 6);
    std::memset(machine.memory().ram() + at("times"), 0, 16);
    thread("t_vblank", 10, 1);
    machine.advance(2 * kVblankPeriod);
    asked = time(0) + 7;
    uint64_t end = asked - asked % kVblankPeriod + 38438;
    if (end <= asked) end += kVblankPeriod;
    EXPECT_EQ(time(1), end + 4);
}

TEST_F(IopKernelTest, AnIrxServerAnswersAnRpcAndSendsCommandsToTheEe) {
    thread("t_rpc_server", 10, 0);
    EXPECT_FALSE(machine.hasRpcServer(0x5150));
    machine.advance(1000);
    ASSERT_TRUE(machine.hasRpcServer(0x5150));
    EXPECT_EQ(machine.rpcServerCount(), 1u);
    EXPECT_EQ(word(at("server_data") + 32), 0x5150u);
    EXPECT_EQ(record(1).state, kThreadSleeping) << "in its RPC loop";

    for (uint32_t i = 0; i < 3; ++i) host.setWord(0x1000 + 4 * i, i + 1);
    IopRpcRequest request;
    request.sid = 0x5150;
    request.function = 7;
    request.sendAddr = 0x1000;
    request.sendSize = 12;
    request.recvAddr = 0x2000;
    request.recvSize = 16;
    const IopRpcReply reply = machine.serveRpc(request);
    EXPECT_TRUE(reply.handled);
    EXPECT_EQ(reply.served, 1u);
    EXPECT_EQ(reply.resultAddr, 0x2000u);
    EXPECT_EQ(host.word(0x2000), 7u);
    EXPECT_EQ(host.word(0x2004), 6u);
    EXPECT_EQ(host.word(0x2008), 12u);
    request.sid = 0x5151;
    EXPECT_FALSE(machine.serveRpc(request).handled);
    // A server whose buffer is given through KSEG0 takes the send data like one given
    // as a plain RAM address.
    IopCpuState caller;
    caller.gpr[4] = 0;
    caller.gpr[5] = 0x5151;
    caller.gpr[6] = at("rpc_function");
    caller.gpr[7] = 0x80000000u | at("rpc_buffer");
    caller.gpr[28] = gp;
    caller.gpr[29] = 0x1000;
    ASSERT_TRUE(machine.sif().handleSifcmd(17, caller));
    host.setWord(0x1000, 40);
    machine.serveRpc(request);
    EXPECT_EQ(host.word(0x2004), 40u + 2 + 3);

    // A command with extra data reaches the EE; an unwritten packet sends nothing.
    EXPECT_EQ(call("send_command", 0x80000010u, 0x3000), 1u);
    ASSERT_EQ(host.commands.size(), 1u);
    const auto& packet = host.commands[0].packet;
    ASSERT_EQ(packet.size(), 32u);
    uint32_t header[8];
    std::memcpy(header, packet.data(), 32);
    EXPECT_EQ(header[0], 32u | 16u << 8);
    EXPECT_EQ(header[1], 0x3000u);
    EXPECT_EQ(header[2], 0x80000010u);
    EXPECT_EQ(header[4], 0x11111111u);
    EXPECT_EQ(header[7], 0x44444444u);
    EXPECT_EQ(host.word(0x3000), 0xA1A2A3A4u);
    EXPECT_EQ(host.word(0x300C), 0xD1D2D3D4u);
    EXPECT_EQ(call("send_unwritten", 0x80000010u, 0x1E0000), 0u);
    EXPECT_EQ(host.commands.size(), 1u);
    EXPECT_EQ(call("send_command", 0x80000011u, 0x3000), 2u);
}

TEST_F(IopKernelTest, TheMachinePieceCarriesThreadsServersAndTimers) {
    thread("t_rpc_server", 10, 0);
    thread("t_sleeper", 20, 1);
    call("make_sema", 2, 4);
    call("make_flag", 3);
    call("start_timer", 100, 8);
    machine.advance(500);
    std::vector<uint8_t> piece;
    machine.writeIopState(piece);

    RecordingHost otherHost;
    IopEmulator other(otherHost);
    ASSERT_TRUE(test::loadsWholePiece(other, piece));
    EXPECT_EQ(other.threadCount(), 2u);
    EXPECT_TRUE(other.hasRpcServer(0x5150));
    EXPECT_EQ(other.threadManager().semaphores().at(1).count, 2);
    EXPECT_EQ(other.threadManager().eventFlags().at(1).bits, 3u);
    EXPECT_TRUE(other.timers().timer(2).running);
    std::vector<uint8_t> again;
    other.writeIopState(again);
    EXPECT_EQ(again, piece);

    // Both machines go on alike: the timer fires at the same time in each.
    machine.advance(1000);
    other.advance(1000);
    EXPECT_EQ(other.memory().read32(at("times")), word(at("times")));
    EXPECT_EQ(word(at("fires")), 1u);
}

// The EE side calls SifCallRpc; the IRX server in the IOP machine answers it.
TEST(IopKernelRuntime, AnEeRpcCallIsServedByAnIrxServer) {
    auto rt = std::make_unique<PS2Runtime>();
    ASSERT_TRUE(rt->memory().initialize());
    uint8_t* rdram = rt->memory().getRDRAM();
    const auto image = fixture("kernel.irx");
    ASSERT_FALSE(image.empty());
    constexpr uint32_t kImage = 0x200000;
    std::memcpy(rdram + kImage, image.data(), image.size());
    // With an argument the module's start makes its RPC server thread, which registers
    // once IOP time passes.
    const IopModuleLoadResult r = rt->loadIopModuleBuffer(kImage, reinterpret_cast<const uint8_t*>("serve"), 5);
    ASSERT_GT(r.moduleId, 0);
    R5900Context ctx;
    ctx.gpr[r5900::kRegSp] = GuestQuad{0x180000, 0};
    {
        std::lock_guard<std::mutex> lock(ps2_stubs::sifRpcMapMutex());
        ps2_stubs::sifRpcStateLocked().initialised = false;
    }
    ps2_syscalls::SifInitRpc(rdram, ctx, *rt);
    rt->advanceIop(8 * 2000);

    auto setArgs = [&](std::initializer_list<uint32_t> regs) {
        int i = 0;
        for (uint32_t v : regs)
            ctx.gpr[r5900::kRegA0 + i++] = GuestQuad{static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v))), 0};
    };
    constexpr uint32_t kClient = 0x100000, kSend = 0x101000, kRecv = 0x102000;
    setArgs({kClient, 0x5150, 0});
    ps2_syscalls::SifBindRpc(rdram, ctx, *rt);
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t v = 10 * (i + 1);
        std::memcpy(rdram + kSend + 4 * i, &v, 4);
    }
    setArgs({kClient, 3, 0, kSend, 16, kRecv, 12, 0});
    std::memset(rdram + guestGpr32(ctx, r5900::kRegSp), 0, 4);
    ps2_syscalls::SifCallRpc(rdram, ctx, *rt);
    uint32_t reply[3];
    std::memcpy(reply, rdram + kRecv, sizeof reply);
    EXPECT_EQ(reply[0], 3u);
    EXPECT_EQ(reply[1], 100u);
    EXPECT_EQ(reply[2], 16u);
}

void ignoreCommand(uint8_t*, R5900Context&, PS2Runtime&) {}

// An IRX command reaches the EE handler registered for its id, with its extra data.
TEST(IopKernelRuntime, AnIrxCommandReachesTheEeHandler) {
    auto rt = std::make_unique<PS2Runtime>();
    ASSERT_TRUE(rt->memory().initialize());
    uint8_t* rdram = rt->memory().getRDRAM();
    constexpr uint32_t kHandler = 0x100100, kImage = 0x200000, kExtraDest = 0x150000;
    ps2_stubs::sifCommandTableResetLocked();
    const GuestFunction saved = mainTableFunction(kHandler);
    ASSERT_TRUE(replaceGuestFunction(*rt, kHandler, ignoreCommand));
    R5900Context ctx;
    const uint32_t regs[3] = {0x12, kHandler, 0};
    for (int i = 0; i < 3; ++i) ctx.gpr[r5900::kRegA0 + i] = GuestQuad{regs[i], 0};
    ps2_stubs::sceSifAddCmdHandler(rdram, ctx, *rt);

    const auto image = fixture("kernel.irx");
    std::memcpy(rdram + kImage, image.data(), image.size());
    ASSERT_GT(rt->loadIopModuleBuffer(kImage, nullptr, 0).moduleId, 0);
    const auto sym = symbols();
    IopEmulator& machine = rt->iopCore()->machine();
    const uint32_t base = machine.modules().begin()->second.base;
    const size_t before = rt->eeScheduler()->pendingInterrupts().size();
    EXPECT_EQ(machine.executor().call(base + sym.at("send_command"), 0x12, kExtraDest, 0, 0, base + sym.at("_gp")), 1u);
    EXPECT_EQ(rt->eeScheduler()->pendingInterrupts().size(), before + 1);
    uint32_t extra;
    std::memcpy(&extra, rdram + kExtraDest, 4);
    EXPECT_EQ(extra, 0xA1A2A3A4u);
    EXPECT_EQ(machine.executor().call(base + sym.at("send_unwritten"), 0x12, 0x1E0000, 0, 0, 0), 0u);
    EXPECT_EQ(rt->eeScheduler()->pendingInterrupts().size(), before + 1);
    replaceGuestFunction(*rt, kHandler, saved);
    ps2_stubs::sifCommandTableResetLocked();
}

}  // namespace
#endif
