// SIF RPC on the EE side: bind, register, queues, the call with its fallbacks and
// receive handling, nested server and end functions, and the history ring.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "iop/sif/sif_rpc.h"
#include "iop/sif/sif_shared.h"
#include "tests/kernel/scheduler_fixture.h"

using namespace ps2_stubs;

namespace {

// These are guest addresses, passed to the calls as they stand and used as plain offsets into
// RDRAM when a test looks at the result. The two client records lie 0x40 bytes apart, which leaves
// room for the word at +36 that the tests read.
constexpr uint32_t kClient = 0x100000, kClient2 = 0x100040, kServer = 0x100100, kQueue = 0x100200;
constexpr uint32_t kSend = 0x101000, kRecv = 0x102000, kSrvBuf = 0x103000;
constexpr uint32_t kUnservedSid = 0x4242;
constexpr uint32_t kDbcmanSid = 0x80001300u;

// Copying through memcpy avoids alignment and aliasing trouble. The bytes are taken in host order,
// so the guest's little-endian words read correctly on a little-endian host.
uint32_t word(const uint8_t* rdram, uint32_t a) {
    uint32_t v;
    std::memcpy(&v, rdram + a, 4);
    return v;
}
void setWord(uint8_t* rdram, uint32_t a, uint32_t v) { std::memcpy(rdram + a, &v, 4); }

// Forces the first SifInitRpc of the test to clear everything.
void forgetRpcState() {
    // The RPC state is reached without a PS2Runtime, so it outlives the runtime each test creates.
    // Without this reset, SIDs, clients and sequence numbers of an earlier test would show up in
    // the next one.
    std::lock_guard<std::mutex> lock(sifRpcMapMutex());
    sifRpcStateLocked().initialised = false;
}

// Values go into consecutive registers from a0 on, so eight of them fill registers 4 to 11. Each
// is sign-extended as a 32-bit load on the EE would do it: 0x80001300 becomes 0xFFFFFFFF80001300.
// Registers beyond the list keep their old contents.
void setArgs(R5900Context& ctx, std::initializer_list<uint32_t> regs) {
    int i = 0;
    for (uint32_t v : regs) ctx.gpr[r5900::kRegA0 + i++] = GuestQuad{static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v))), 0};
}

// nextSeq holds the sequence number of the newest entry, not of the one to come, so masking it
// gives the newest slot: sequence 257 is in slot 1. The entry is copied out while the mutex is
// held, so callers can read it afterwards without the lock.
SifRpcHistoryEntry lastHistory() {
    std::lock_guard<std::mutex> lock(sifRpcMapMutex());
    const SifRpcState& s = sifRpcStateLocked();
    return s.history[s.nextSeq & 0xFF];
}

// Each test gets a new runtime and a freshly initialised RPC state. The stack pointer is set
// before any helper runs because registerServer and call write argument words relative to it. The
// SifInitRpc in SetUp takes the first history sequence number.
class SifRpcTest : public ::testing::Test {
protected:
    void SetUp() override {
        rt = std::make_unique<PS2Runtime>();
        ASSERT_TRUE(rt->memory().initialize());
        rdram = rt->memory().getRDRAM();
        ctx.gpr[r5900::kRegSp] = GuestQuad{0x180000, 0};
        forgetRpcState();
        ps2_syscalls::SifInitRpc(rdram, ctx, *rt);
    }
    int64_t v0() const { return static_cast<int64_t>(ctx.gpr[r5900::kRegV0].lo); }
    void bind(uint32_t clientAddr, uint32_t sid) {
        setArgs(ctx, {clientAddr, sid, 0});
        ps2_syscalls::SifBindRpc(rdram, ctx, *rt);
    }
    // The first four arguments travel in a0 to a3 and the rest on the stack from sp+16. The word
    // at sp+20 is what clients later show at +24, and the word at sp+24 names the queue.
    void registerServer(uint32_t serverAddr, uint32_t sid, uint32_t function, uint32_t buffer, uint32_t queueAddr) {
        setArgs(ctx, {serverAddr, sid, function, buffer});
        const uint32_t sp = guestGpr32(ctx, r5900::kRegSp);
        setWord(rdram, sp + 16, 0);
        setWord(rdram, sp + 20, 0x104000);
        setWord(rdram, sp + 24, queueAddr);
        ps2_syscalls::SifRegisterRpc(rdram, ctx, *rt);
    }
    // Register layout call.
    void call(uint32_t clientAddr, uint32_t function, uint32_t mode, uint32_t send, uint32_t sendSize, uint32_t recv,
              uint32_t recvSize, uint32_t endFunc = 0, uint32_t endParam = 0) {
        setArgs(ctx, {clientAddr, function, mode, send, sendSize, recv, recvSize, endFunc});
        // With eight arguments in registers, the ninth is the word at sp+0. The words from sp+16
        // on stay as they were, which the stack layout test relies on.
        setWord(rdram, guestGpr32(ctx, r5900::kRegSp), endParam);
        ps2_syscalls::SifCallRpc(rdram, ctx, *rt);
    }

    std::unique_ptr<PS2Runtime> rt;
    uint8_t* rdram = nullptr;
    R5900Context ctx;
};

// A bind to a SID without a server still succeeds with 0; the guest learns the outcome from the
// server word at +36 and polls by binding again. Loading the module is what makes the second bind
// fill that word.
TEST_F(SifRpcTest, BindWaitsForAnIopServerThenGetsASyntheticRecord) {
    bind(kClient, kDbcmanSid);
    EXPECT_EQ(v0(), 0);
    EXPECT_EQ(word(rdram, kClient + 36), 0u) << "nobody serves the SID yet";
    EXPECT_EQ(word(rdram, kClient + 4), 1u);
    EXPECT_EQ(word(rdram, kClient + 8), 0xFFFFFFFFu);

    ASSERT_GT(rt->loadIopModule("host0:dbcmserv.irx", nullptr, 0).moduleId, 0);
    bind(kClient, kDbcmanSid);
    EXPECT_EQ(word(rdram, kClient + 4), 2u) << "consecutive ids";
    const uint32_t record = word(rdram, kClient + 36);
    EXPECT_GE(record, kSifRpcScratch128Base);
    EXPECT_LE(record, 0x1F1FF80u);
    EXPECT_EQ(word(rdram, record), kDbcmanSid);

    // A second client finds the same record through the server map.
    bind(kClient2, kDbcmanSid);
    EXPECT_EQ(word(rdram, kClient2 + 36), record);
    EXPECT_EQ(lastHistory().server, record);

    // A client record that does not translate is refused.
    bind(0x1FFFFF0u, kDbcmanSid);
    EXPECT_EQ(v0(), -1);
    // The refused record starts 16 bytes before the end of the 32 MiB of RDRAM, while the fields
    // checked above reach +36. A refusal is logged too, so the history shows it with status -1 and
    // the rejected flag alone.
    EXPECT_EQ(lastHistory().status, -1);
    EXPECT_EQ(lastHistory().flags, kSifRpcFlagRejected);
}

// Both clients bind before the server exists, so their server words start at zero. The
// registration has to find them by SID and fill in the server address and both buffers, without
// the clients binding again.
TEST_F(SifRpcTest, RegisterRebindsClientsAndQueuesKeepAServerOnce) {
    bind(kClient, kUnservedSid);
    bind(kClient2, kUnservedSid);
    setArgs(ctx, {kQueue, 7});
    ps2_syscalls::SifSetRpcQueue(rdram, ctx, *rt);
    registerServer(kServer, kUnservedSid, 0x200000, kSrvBuf, kQueue);
    EXPECT_EQ(v0(), 0);
    for (uint32_t c : {kClient, kClient2}) {
        EXPECT_EQ(word(rdram, c + 36), kServer);
        EXPECT_EQ(word(rdram, c + 20), kSrvBuf);
        EXPECT_EQ(word(rdram, c + 24), 0x104000u);
    }
    // The queue's word at +8 is the head of the chain and a server's word at +56 is the link to
    // the next. Registering the second server twice must leave its link at zero; appending it
    // again at the tail would make it point to itself.
    EXPECT_EQ(word(rdram, kQueue + 8), kServer);
    const uint32_t second = kServer + 0x80;
    registerServer(second, kUnservedSid + 1, 0, 0, kQueue);
    registerServer(second, kUnservedSid + 1, 0, 0, kQueue);
    EXPECT_EQ(word(rdram, kServer + 56), second);
    EXPECT_EQ(word(rdram, second + 56), 0u) << "a server is in the chain once";

    setArgs(ctx, {kServer, kQueue});
    // Removing the head moves the queue's head word on to the next server, and the removed
    // record's address is the result.
    ps2_syscalls::SifRemoveRpc(rdram, ctx, *rt);
    EXPECT_EQ(static_cast<uint32_t>(v0()), kServer);
    EXPECT_EQ(word(rdram, kQueue + 8), second);
    setArgs(ctx, {kQueue});
    ps2_syscalls::SifRemoveRpcQueue(rdram, ctx, *rt);
    EXPECT_EQ(static_cast<uint32_t>(v0()), kQueue);
    // a0 still holds kQueue from the call before. Removing a queue that is no longer known gives 0
    // instead of its address.
    ps2_syscalls::SifRemoveRpcQueue(rdram, ctx, *rt);
    EXPECT_EQ(v0(), 0);
}

TEST_F(SifRpcTest, UnhandledCallsEchoOrZeroTheReceiveBuffer) {
    bind(kClient, kUnservedSid);
    std::memset(rdram + kSend, 0xAB, 64);
    std::memset(rdram + kRecv, 0xCD, 64);
    // The send size of 16 limits the echo into the 64-byte receive buffer: byte 15 becomes 0xAB
    // and byte 16 keeps its 0xCD.
    call(kClient, 3, 0, kSend, 16, kRecv, 64);
    EXPECT_EQ(v0(), 0);
    EXPECT_EQ(rdram[kRecv + 15], 0xAB);
    EXPECT_EQ(rdram[kRecv + 16], 0xCD) << "only min(recv, send) bytes are echoed";
    SifRpcHistoryEntry h = lastHistory();
    EXPECT_EQ(h.flags, kSifRpcFlagUnserved | kSifRpcFlagEchoed);
    EXPECT_EQ(h.recvCaptured, 16u);

    // Send and receive are the same buffer here, so an echo would change nothing and would hand
    // the request back as its own reply. The whole 64 bytes are zeroed instead, and the earlier
    // 0xAB and 0xCD contents make that visible.
    call(kClient, 3, 0, kRecv, 64, kRecv, 64);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(rdram[kRecv + i], 0) << i;
    EXPECT_EQ(lastHistory().flags, kSifRpcFlagUnserved | kSifRpcFlagZeroed);
    EXPECT_EQ(sifRpcClientBusy(kClient), 0u);
    EXPECT_EQ(sifRpcClientBusy(0x1234), 0u);

    // Mode 1 adds the no-wait flag even when the call is refused.
    call(0x1FFFFF0u, 3, 1, kSend, 16, kRecv, 64);
    EXPECT_EQ(v0(), -1);
    EXPECT_EQ(lastHistory().flags, kSifRpcFlagRejected | kSifRpcFlagNoWait);
}

// No function is bound at 0x250000, so the end function cannot run. The semaphore starts at 0 and
// nothing waits on it, so its count equals the number of signals sent.
TEST_F(SifRpcTest, AnEndFunctionWithoutGuestCodeSignalsTheSemaphoreInstead) {
    EeScheduler& s = *rt->eeScheduler();
    const int32_t sema = s.createSemaphore(0, 10, 0, 0);
    ASSERT_GT(sema, 0);
    bind(kClient, kUnservedSid);
    // This must follow the bind, which sets the word at +8 to -1.
    setWord(rdram, kClient + 8, static_cast<uint32_t>(sema));
    call(kClient, 1, 0, kSend, 4, kRecv, 4, 0x250000);
    EXPECT_EQ(s.findSemaphore(sema)->count, 1);
    EXPECT_EQ(lastHistory().flags & kSifRpcFlagEndFunc, 0u);
    EXPECT_EQ(lastHistory().semaphore, static_cast<uint32_t>(sema));
    // The client's semaphore word -1: the end parameter names the semaphore.
    setWord(rdram, kClient + 8, 0xFFFFFFFFu);
    call(kClient, 1, 0, kSend, 4, kRecv, 4, 0x250000, static_cast<uint32_t>(sema));
    EXPECT_EQ(s.findSemaphore(sema)->count, 2);
    call(kClient, 1, 0, kSend, 4, kRecv, 4);
    EXPECT_EQ(s.findSemaphore(sema)->count, 2) << "no end function: no signal";
}

// The two layouts share a0 to a3 and differ in where the sizes, receive address and end function
// come from. The value 0x3000000 lies beyond the 32 MiB of RDRAM, so the register set is
// implausible as addresses and sizes, and the five words from sp+16 are used.
TEST_F(SifRpcTest, TheStackLayoutIsChosenWhenOnlyItIsPlausible) {
    bind(kClient, kUnservedSid);
    std::memset(rdram + kSend, 0x11, 32);
    const uint32_t sp = guestGpr32(ctx, r5900::kRegSp);
    const uint32_t stackWords[5] = {8, kRecv, 8, 0, 0};
    for (int i = 0; i < 5; ++i) setWord(rdram, sp + 16 + 4 * i, stackWords[i]);
    setArgs(ctx, {kClient, 1, 0, kSend, 0x3000000, 0x3000000, 0x3000000, 0x3000000});
    ps2_syscalls::SifCallRpc(rdram, ctx, *rt);
    EXPECT_EQ(lastHistory().recvAddr, kRecv);
    EXPECT_EQ(lastHistory().sendSize, 8u);
    EXPECT_EQ(rdram[kRecv + 7], 0x11);

    // Both plausible: the registers, with the end parameter from sp+0.
    call(kClient, 1, 0, kSend, 4, kRecv + 0x100, 4, 0, 0x77);
    // The stack words of the first call are still in place, since call writes only sp+0. The
    // registers win although both sets would do.
    EXPECT_EQ(lastHistory().recvAddr, kRecv + 0x100);
    EXPECT_EQ(lastHistory().endParam, 0x77u);
}

// The expected word is read only when applies is true; otherwise the test looks for the echo.
struct FallbackCase {
    uint32_t sid, function, sendSize;
    bool applies;
    uint32_t expected;
};

class SifRpcFallbackTest : public SifRpcTest, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(SifRpcFallbackTest, KnownRequestsAreAnsweredWhenNobodyHandledThem) {
    const FallbackCase& k = GetParam();
    {
        std::lock_guard<std::mutex> lock(sifRpcMapMutex());
        // The client's SID is put straight into the map, so the call finds it without a bind
        // having gone before.
        sifRpcStateLocked().clients[kClient] = SifRpcClientEntry{false, 0, k.sid};
    }
    std::memset(rdram + kSend, 0x5A, 0x900);
    // This word fills bytes 0x80C to 0x80F, the last four of a 0x810-byte send. With a send size
    // of 0x800 it lies outside the request, and that case falls through to the echo.
    setWord(rdram, kSend + 0x80C, 0x4382);
    setWord(rdram, kSend + 12, 0x55);
    // The seed separates an answer of 0 from a buffer that was left alone, and the second word
    // shows whether more than one word was written.
    setWord(rdram, kRecv, 0xDEADBEEF);
    setWord(rdram, kRecv + 4, 0xDEADBEEF);
    call(kClient, k.function, 0, kSend, k.sendSize, kRecv, 8);
    if (k.applies) {
        EXPECT_EQ(word(rdram, kRecv), k.expected);
        EXPECT_EQ(word(rdram, kRecv + 4), 0xDEADBEEFu) << "nothing else is copied";
        EXPECT_EQ(lastHistory().flags & kSifRpcFlagHandled, kSifRpcFlagHandled);
    } else {
        // The two words set above lie at offsets 12 and 0x80C, so the first send word is still the
        // 0x5A fill.
        EXPECT_EQ(word(rdram, kRecv), 0x5A5A5A5Au) << "echoed as an unhandled call";
    }
}

INSTANTIATE_TEST_SUITE_P(Fallbacks, SifRpcFallbackTest,
                         ::testing::Values(FallbackCase{0x80000001u, 23, 0x810, true, 0},
                                           FallbackCase{0, 23, 0x810, true, 0},
                                           FallbackCase{0x80000001u, 23, 0x800, false, 0},
                                           FallbackCase{0x12346u, 0x9310, 16, true, 0x55},
                                           FallbackCase{0x12346u, 0x9210, 16, true, 0x55},
                                           FallbackCase{0x12346u, 0x9211, 16, false, 0}));

// One initialisation and 256 binds make 257 events. Sequence 256 falls into slot 0 and sequence
// 257 into slot 1, overwriting the entry of the initialisation.
TEST_F(SifRpcTest, TheHistoryRingWrapsAfter256Events) {
    // SetUp's InitRpc was sequence 1.
    for (int i = 0; i < 256; ++i) bind(kClient, kUnservedSid);
    std::lock_guard<std::mutex> lock(sifRpcMapMutex());
    const SifRpcState& s = sifRpcStateLocked();
    EXPECT_EQ(s.nextSeq, 257u);
    EXPECT_EQ(s.history[0].sequence, 256u);
    EXPECT_EQ(s.history[1].sequence, 257u);
    EXPECT_STREQ(s.history[1].label, "BindRpc");
}

TEST(SifRpcCopy, CopiesInRunsAndStopsAtTheFirstUntranslatableByte) {
    PS2Runtime rt;
    ASSERT_TRUE(rt.memory().initialize());
    uint8_t* rdram = rt.memory().getRDRAM();
    // The factor 7 is odd, so the pattern takes 256 different values before it repeats, and a
    // shifted run shows up unless the shift is a multiple of 256. The length of 0x3000 spans
    // several 4 KiB pages.
    for (uint32_t i = 0; i < 0x3000; ++i) rdram[0x200000 + i] = static_cast<uint8_t>(i * 7);
    // A KSEG1 source onto a KSEG0 destination.
    sifRpcCopyReceive(rdram, 0x80300000u, 0xA0200000u, 0x3000);
    EXPECT_EQ(std::memcmp(rdram + 0x300000, rdram + 0x200000, 0x3000), 0);
    // Into the scratchpad, whose end is the end of the copy.
    uint8_t* spr = rt.memory().getScratchpad();
    ASSERT_NE(spr, nullptr);
    std::memset(spr, 0, 0x4000);
    // The scratchpad ends at 0x70004000, so 16 of the 32 requested bytes fit and the rest is
    // dropped.
    sifRpcCopyReceive(rdram, 0x70003FF0u, 0x200000, 0x20);
    EXPECT_EQ(std::memcmp(spr + 0x3FF0, rdram + 0x200000, 16), 0);
    // Overlapping forward copy repeats bytes like a byte loop.
    rdram[0x400000] = 1;
    rdram[0x400001] = 2;
    // The destination is one byte above the source, so each byte written is the next one read: the
    // 1 at 0x400000 travels on through 0x400004, and the 2 is overwritten before it is read. A
    // memmove would keep the original bytes.
    sifRpcCopyReceive(rdram, 0x400001, 0x400000, 4);
    EXPECT_EQ(rdram[0x400004], 1);
}

// --- nested guest calls ------------------------------------------------------------------

constexpr uint32_t kBoot = 0x200000;
constexpr uint32_t kServerFn = 0x200100;
constexpr uint32_t kEndFn = 0x200200;
// The guest passes 0x200300, where nothing is bound. That endFn runs at all shows the look-up
// trying 0x10000 lower.
constexpr uint32_t kEndFnLow = 0x1F0300;  // 0x10000 below the address the guest passes
constexpr uint32_t kNestedSid = 0x5151;

// The value -1 means endFn did not run; otherwise it holds the busy state seen there.
std::atomic<int> gEndBusy{-1};
std::atomic<bool> gMutexFreeInServer{false};
uint32_t gEndParamSeen = 0;

// Thread 1: bind, register, call with a server function and an end function.
void bootFn(uint8_t* rdram, R5900Context& ctx, PS2Runtime& rt) {
    // The thread enters this function twice: at kBoot to make the call, and at kBoot + 4 once the
    // nested functions are done. The second entry records the call's result and stops the run
    // loop.
    if (ctx.pc == kBoot + 4) {
        schedtest::journal().add("back v0=" + std::to_string(ctx.gpr[r5900::kRegV0].lo));
        rt.requestStop();
        ctx.pc = 0;
        return;
    }
    ctx.gpr[r5900::kRegSp] = GuestQuad{0x180000, 0};
    setArgs(ctx, {kClient, kNestedSid, 0});
    ps2_syscalls::SifBindRpc(rdram, ctx, rt);
    setArgs(ctx, {kServer, kNestedSid, kServerFn, kSrvBuf});
    // Clears the stack arguments at sp+16, sp+20 and sp+24, so the server is registered without a
    // receive buffer of its own or a queue.
    std::memset(rdram + 0x180010, 0, 12);
    ps2_syscalls::SifRegisterRpc(rdram, ctx, rt);
    std::memset(rdram + kSend, 0x33, 16);
    setArgs(ctx, {kClient, 9, 0, kSend, 16, kRecv, 16, kEndFnLow + 0x10000});
    setWord(rdram, 0x180000, 0x99);  // end parameter
    // The resume address has to be in the context before the call, because the server and end
    // functions run as guest code in between and the thread continues from there.
    ctx.pc = kBoot + 4;
    ps2_syscalls::SifCallRpc(rdram, ctx, rt);
}

// The server: sees the send data in its buffer, answers in it.
void serverFn(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    // The probe needs its own thread: try_lock by a thread that already owns the mutex is
    // undefined for a plain mutex and succeeds for a recursive one, so neither would prove that it
    // is free.
    std::thread probe([] {
        if (sifRpcCallMutex().try_lock()) {
            gMutexFreeInServer = true;
            sifRpcCallMutex().unlock();
        }
    });
    probe.join();
    schedtest::journal().add("server fn=" + std::to_string(guestGpr32(ctx, r5900::kRegA0)) +
                             " size=" + std::to_string(guestGpr32(ctx, r5900::kRegA2)) +
                             " buf=" + std::to_string(rdram[kSrvBuf]));
    std::memset(rdram + kSrvBuf, 0x44, 16);
    // A v0 of 0 names no reply address, so the reply is taken from the server's buffer; the
    // history's source field confirms it.
    ctx.gpr[r5900::kRegV0] = GuestQuad{0, 0};  // reply from the buffer
    ctx.pc = guestGpr32(ctx, r5900::kRegRa);
}

// Runs after the reply has reached the receive buffer, hence recv=68 (0x44) in the journal, but
// before the client stops being busy. The end parameter arrives in a0.
void endFn(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    gEndBusy = static_cast<int>(sifRpcClientBusy(kClient));
    gEndParamSeen = guestGpr32(ctx, r5900::kRegA0);
    schedtest::journal().add("end recv=" + std::to_string(rdram[kRecv]));
    ctx.pc = guestGpr32(ctx, r5900::kRegRa);
}

class SifRpcNestedTest : public schedtest::SchedulerFixture {};

TEST_F(SifRpcNestedTest, ServerAndEndFunctionsRunAsNestedCallsWhileTheClientIsBusy) {
    forgetRpcState();
    R5900Context init;
    ps2_syscalls::SifInitRpc(rdram(), init, *rt_);
    // In this fixture, bind attaches a host function to a guest address; it is not the RPC bind of
    // SifRpcTest.
    bind(kBoot, bootFn);
    bind(kServerFn, serverFn);
    bind(kEndFnLow, endFn);
    startAt(kBoot);
    runLoop();
    EXPECT_EQ(schedtest::journal().joined(), "server fn=9 size=16 buf=51 end recv=68 back v0=0");
    EXPECT_TRUE(gMutexFreeInServer) << "the call mutex is released when the nested call is entered";
    EXPECT_EQ(gEndBusy, 1) << "busy inside the end function";
    EXPECT_EQ(gEndParamSeen, 0x99u);
    EXPECT_EQ(sifRpcClientBusy(kClient), 0u);
    const SifRpcHistoryEntry h = lastHistory();
    EXPECT_STREQ(h.label, "CallRpc");
    // The flags are compared whole, so an echo or a built-in answer on top of the server's reply
    // would fail here.
    EXPECT_EQ(h.flags, kSifRpcFlagGuestCall | kSifRpcFlagEndFunc);
    EXPECT_EQ(h.source, kSrvBuf);
}

}  // namespace
