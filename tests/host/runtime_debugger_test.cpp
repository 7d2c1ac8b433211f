/*
 * Draws the debugger's tabs with a headless ImGui backend and checks the plain functions that work
 * out what those tabs show: CPU register choice, memory dump lines, RPC, HLE service and GS
 * history rows. FakeSources stands in for a running game, so the panel tests need no guest; the
 * fixture opens a GUI frame, runs the drawing code with the shared state and closes the frame
 * again. The memory tests use a real PS2Memory filled with known byte patterns, so a wrong address
 * mapping shows up as a wrong byte. The last test reads a real runtime's registers while a second
 * thread writes them.
 */
#include "host/debugger/runtime_debugger.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <filesystem>

#include "host/debugger/gui_backend.h"
#include "runtime/guest_memory_access.h"
#include "runtime/ps2_memory.h"
#include "runtime/ps2_runtime.h"
#include "tests/host/fake_gui_host.h"
#include "tests/support/test_support.h"

namespace {

// Derives the other registers from pc in steps of four, so a test can tell that a whole register
// set came from one thread: pc 0x2000 gives ra 0x2004, sp 0x2008 and gp 0x200C. The wait kind is
// SEMA whatever the status, even for a thread that is not waiting.
EeThreadSnapshot thread(int32_t id, EeThreadStatus status, uint32_t pc) {
    EeThreadSnapshot t{};
    t.id = id;
    t.status = uint8_t(status);
    t.waitKind = uint8_t(EeWaitKind::SEMA);
    t.pc = pc, t.ra = pc + 4, t.sp = pc + 8, t.gp = pc + 12;
    return t;
}

ps2_stubs::SifRpcHistoryEntry rpcEntry(uint64_t seq, const char* label, uint32_t flags = 0) {
    ps2_stubs::SifRpcHistoryEntry e;
    e.sequence = seq, e.label = label, e.flags = flags;
    return e;
}

// Sources with values in every field the tabs show.
class FakeSources : public DebuggerSources {
public:
    EeSchedulerSnapshot snap;
    // Keeps the same spacing as thread(), with gp at pc + 12, but a pc far below any thread's, so
    // the two register sources cannot be confused.
    DebugRegisters last{0x100, 0x104, 0x108, 0x10C};
    bool guest = false, paused = false;
    std::vector<GSHistoryEntry> history;
    uint8_t* memory = nullptr;
    int clears = 0;

    FakeSources() {
        snap.currentThread = 2;
        snap.threads = {thread(1, EeThreadStatus::DORMANT, 0x1000), thread(2, EeThreadStatus::RUN, 0x2000)};
        snap.semaphores = {EeSemaphoreSnapshot{3, 1, 4, 2}};
        snap.eventFlags = {EeEventFlagSnapshot{4, 0xF0, 0x1, 0x2, 1}};
        GSHistoryEntry e;
        // One entry for each kind from 0 to 5, with sequence numbers from 1 to 6, so a single draw
        // of the history passes through every one of these kinds.
        for (uint8_t kind = 0; kind < 6; ++kind) {
            e.seq = kind + 1, e.kind = kind, e.frame = 7, e.reg = 0x4C, e.flg = kind;
            // Width and height exponents of 15 are the largest a four-bit TEX0 field can hold and
            // beyond the GS limit of 10, so size formatting meets an extreme value.
            e.tex0.tw = 15, e.tex0.th = 15;
            history.push_back(e);
        }
    }
    bool stopRequested() override { return true; }
    bool inGuestCall() override { return guest; }
    EeSchedulerSnapshot scheduler() override { return snap; }
    DebugRegisters lastDispatched() override { return last; }
    void bootContext(R5900Context& out) override {
        std::memset(&out, 0, sizeof(out));
        // Puts the register number in the low word and fixed bits above it: register 5 reads
        // 0x1111111100000005 in its lower half and all ones in its upper half. The memset before
        // it clears the fields that are not set here.
        for (int i = 0; i < 32; ++i) out.gpr[i] = GuestQuad{0x1111111100000000ull | unsigned(i), ~0ull};
        out.status = 0x70030C13;
    }
    GSDumpPrivRegs gsPrivRegs() override { return GSDumpPrivRegs{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, ~0ull}; }
    GSDebugSnapshot gsSnapshot() override {
        GSDebugSnapshot s;
        // The GS primitive type has three bits, 0 to 7, so 9 makes the tab cope with a type that
        // has no name.
        s.prim.type = 9;
        s.contexts[1].test = ~0ull;
        return s;
    }
    std::vector<GSHistoryEntry> gsHistory() override { return history; }
    bool gsHistoryPaused() override { return paused; }
    void setGsHistoryPaused(bool p) override { paused = p; }
    void clearGsHistory() override { ++clears; }
    // Returns the complement of the address, so each register shows a different value that can be
    // traced back to it: 0x10000000 reads as 0xEFFFFFFF.
    uint32_t ioRegister(uint32_t address) override { return address ^ 0xFFFFFFFFu; }
    uint8_t* rdram() override { return memory; }

    qorv::iop::IopCoreStatus iopStatus() override {
        qorv::iop::IopCoreStatus st;
        // One service has an id and both a decimal and a hexadecimal metric; the other has no ids
        // and no metrics, which takes the drawing code through empty lists.
        st.services = {{"sound", {0x80000701u}, true, {{"calls", 3, false}, {"last", 0x2A, true}}},
                       {"idle", {}, false, {}}};
        st.diagnostics = {"a diagnostic line"};
        return st;
    }
    IopSifCopy iopSif() override {
        IopSifCopy c;
        // Reuses iopStatus() and gives the server and the client the id of the "sound" service, so
        // the tables that are joined by id find a match.
        c.status = iopStatus();
        c.modules = {{1, "cdrom0:\\MOD.IRX", "cdrom0:\\mod.irx", 1, true}};
        c.servers = {{0x80000701u, 0x1000, GuestRecordCopy{}}};
        c.clients = {{0x2000, 0x80000701u, 5, true, GuestRecordCopy{}}};
        return c;
    }
    std::vector<ps2_stubs::SifRpcHistoryEntry> rpcHistory(uint64_t& nextSeq) override {
        // Follows the numbering of entries that start at 1: with two entries the next sequence
        // number is 3, and with none it is 1.
        nextSeq = rpc.size() + 1;
        return rpc;
    }
    PadDebugState pad() override {
        PadDebugState p;
        p.overrideOn = 1;
        p.overrideButtons = 0xBFFF;
        p.ports[0].readFromOverride = 1;
        p.ports[1].readOnce = 1;
        return p;
    }
    FileCdCopy fileCd() override {
        FileCdCopy c;
        c.paths.hostRoot = "/host";
        c.paths.cdRoot = "/cd";
        c.files = {{3, "host0", "host0:data.bin"}};
        c.cdvd.rows = {{"DATA.BIN", "/cd/DATA.BIN", 4096, 0x100, 2}};
        c.memcard.openFiles = {{4, 0, "/mc/save.dat"}};
        return c;
    }
    std::vector<ps2_stubs::SifRpcHistoryEntry> rpc;
};

// Sets up a GUI context for each test and keeps the process's working directory inside a temporary
// folder, so files written to relative paths do not land in the source or build tree.
class DebuggerPanelsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The backend comes first because ImGui::GetIO() needs a current context. Clearing
        // IniFilename then stops ImGui from loading or saving window layout, which would carry
        // state from one run to the next.
        setupGuiBackend(true, host);
        ImGui::GetIO().IniFilename = nullptr;
        saved_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
    }
    void TearDown() override {
        shutdownGuiBackend();
        // Leaves the temporary directory before dir_ is destroyed, since some platforms refuse to
        // remove a directory that is a process's current one.
        std::filesystem::current_path(saved_);
    }
    template <typename F>
    void frame(F body) {
        // ImGui accepts widget calls only between the start and the end of a frame, so the body
        // must open and close its own windows in that span. The host moves on only after the frame
        // has ended.
        beginGuiFrame();
        body();
        endGuiFrame();
        host.nextFrame();
    }
    guitest::FakeGuiHost host;
    FakeSources sources;
    RuntimeDebuggerState state;
    lqtest::TempDir dir_;
    std::filesystem::path saved_;
};

// Has no check on the drawn content: it passes when every tab gets through its drawing code and
// the window stays visible. Both RPC entries are set before the loop so that the RPC tables have
// rows, one with flags and captured bytes.
TEST_F(DebuggerPanelsTest, EveryTabDrawsFromFakeSources) {
    RUNTIME_LOG("a message for the Logs tab\n");
    sources.rpc = {rpcEntry(1, "BindRpc"), rpcEntry(2, "CallRpc", 0x1C1)};
    sources.rpc[1].sendCaptured = 40;
    for (const char* tab : kDebuggerTabs) {
        SCOPED_TRACE(tab);
        // Two frames for each tab, because ImGui takes some layout, such as fitted sizes, from the
        // frame before; the second frame runs with those sizes known.
        for (int i = 0; i < 2; ++i)
            frame([&] {
                ImGui::SetNextWindowSize(ImVec2(780, 620));
                ImGui::Begin("Runtime Debugger", &state.visible, ImGuiWindowFlags_MenuBar);
                drawDebuggerTab(tab, state, sources);
                ImGui::End();
            });
    }
    // Without guest memory the Memory tab still draws, with invalid lines.
    sources.memory = nullptr;
    // Draws the complete window, which opens itself, instead of a single tab inside a window made
    // by the test.
    frame([&] { drawDebuggerWindow(state, sources); });
    frame([&] { drawDebuggerWindow(state, sources); });
    EXPECT_TRUE(state.visible);
}

// The File/CD tab as text (ImGui's own log of what the widgets wrote).
TEST_F(DebuggerPanelsTest, TheFileTabShowsThePathResolver) {
    std::string text;
    frame([&] {
        ImGui::SetNextWindowSize(ImVec2(780, 620));
        ImGui::Begin("Runtime Debugger", &state.visible);
        ImGui::LogToBuffer();
        drawDebuggerTab("File/CD", state, sources);
        // Copies the text before LogFinish(), which empties the log buffer. Logging starts after
        // Begin(), so the text belongs to this tab's widgets.
        text = ImGui::GetCurrentContext()->LogBuffer.c_str();
        ImGui::LogFinish();
        ImGui::End();
    });
    // The fake sets only the two roots, yet both current directories are expected to show them: an
    // unset directory falls back to its root.
    const std::string expected =
        "PS2 path resolver\ninitialized=1 cwdDevice=host0\nhost base: /host\ncdrom base: /cd\nhost cwd: /host\n"
        "cdrom cwd: /cd\n";
    // Searches for the block instead of comparing the whole text, so other sections of the tab may
    // change freely. A failure prints everything that was logged.
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    EXPECT_EQ(pathResolverLines({}, {}).front(), "initialized=0 cwdDevice=host0");
}

// One input for chooseCpuRegisters() and its expected result. When fromThread is false, the
// registers must be the last dispatched ones, whose pc is 0x100.
struct CpuCase {
    const char* name;
    bool inGuest;
    std::vector<EeThreadSnapshot> threads;
    int32_t running;
    bool fromThread;
    uint32_t pc;
};

class CpuRegisterSourceTest : public ::testing::TestWithParam<CpuCase> {};

TEST_P(CpuRegisterSourceTest, Chooses) {
    const CpuCase& c = GetParam();
    EeSchedulerSnapshot snap;
    snap.threads = c.threads;
    snap.currentThread = c.running;
    const CpuRegisterChoice choice = chooseCpuRegisters(c.inGuest, snap, DebugRegisters{0x100, 0x104, 0x108, 0x10C});
    EXPECT_EQ(choice.fromThread, c.fromThread);
    EXPECT_EQ(choice.regs.pc, c.pc);
    // With pc checked just above, this shows that gp comes from the same source, since every
    // register set here keeps gp at pc + 12.
    EXPECT_EQ(choice.regs.gp, c.pc + 12);
}

// The dormant thread comes first, so picking the first entry of the list and picking the first one
// that is not dormant give different results.
const std::vector<EeThreadSnapshot> kThreads = {thread(1, EeThreadStatus::DORMANT, 0x1000),
                                                thread(2, EeThreadStatus::WAIT, 0x2000),
                                                thread(3, EeThreadStatus::READY, 0x3000)};
const std::vector<EeThreadSnapshot> kDormant = {thread(4, EeThreadStatus::DORMANT, 0x4000),
                                                thread(5, EeThreadStatus::DORMANT, 0x5000)};

// The order of choice is: a guest call in progress wins even though thread 3 is listed, then the
// running thread, then the first thread that is not dormant, then the first thread of all, and
// last the dispatched registers. Id 9 matches no thread, which forces the fallbacks: 0x2000 from
// kThreads and 0x4000 from kDormant.
INSTANTIATE_TEST_SUITE_P(Cases, CpuRegisterSourceTest,
                         ::testing::Values(CpuCase{"GuestCall", true, kThreads, 3, false, 0x100},
                                           CpuCase{"Running", false, kThreads, 3, true, 0x3000},
                                           CpuCase{"FirstNotDormant", false, kThreads, 9, true, 0x2000},
                                           CpuCase{"AllDormant", false, kDormant, 9, true, 0x4000},
                                           CpuCase{"NoThread", false, {}, 1, false, 0x100}),
                         [](const auto& info) { return std::string(info.param.name); });

// RDRAM starts with 0x40 and counts up, the scratchpad starts with 0x80, so the first byte of a
// line names both its region and its offset. The 0xEE marks the very last byte of RDRAM.
class MemoryTabTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(memory.initialize());
        rdram = memory.getRDRAM();
        for (uint32_t i = 0; i < 64; ++i) rdram[i] = uint8_t(0x40 + i);
        uint8_t* scratch = memory.getScratchpad();
        for (uint32_t i = 0; i < 64; ++i) scratch[i] = uint8_t(0x80 + i);
        rdram[PS2Memory::kRdramSize - 1] = 0xEE;
    }
    PS2Memory memory;
    uint8_t* rdram = nullptr;
};

TEST_F(MemoryTabTest, LinesMapByTheirSegment) {
    auto first = [&](uint32_t address) {
        const auto lines = memoryDumpLines(rdram, address, 16);
        // An EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
        // lambda that returns one.
        EXPECT_EQ(lines.size(), 1u);
        return lines[0];
    };
    const MemoryDumpLine scratch = first(0xF0000010);
    ASSERT_TRUE(scratch.valid);
    EXPECT_EQ(scratch.address, 0xF0000010u);
    // Offset 0x10 in the scratchpad holds 0x80 + 0x10. The dump function gets only the RDRAM
    // pointer and must still find the scratchpad by the address segment.
    EXPECT_EQ(scratch.bytes[0], 0x90);
    EXPECT_EQ(scratch.bytes[15], 0x9F);
    const MemoryDumpLine other = first(0x40000000);
    ASSERT_TRUE(other.valid);
    EXPECT_EQ(other.bytes[0], 0x40);
    const MemoryDumpLine mirror = first(0x40000020);
    EXPECT_EQ(mirror.bytes[0], 0x40);  // every line of another segment shows RDRAM from 0
    const MemoryDumpLine kseg1 = first(0xA0000027);
    // The start address is rounded down to 16 bytes, so 0xA0000027 gives the line at 0xA0000020,
    // and its first byte is 0x40 + 0x20 = 0x60.
    EXPECT_EQ(kseg1.address, 0xA0000020u);
    EXPECT_EQ(kseg1.bytes[0], 0x60);
    const MemoryDumpLine end = first(0x81FFFFF0);
    EXPECT_EQ(end.bytes[15], 0xEE);
    // A null memory pointer gives lines marked invalid, not an empty list, so the tab keeps its
    // shape.
    EXPECT_EQ(memoryDumpLines(nullptr, 0x100000, 32)[0].valid, false);
    EXPECT_EQ(memoryDumpText(MemoryDumpLine{0x1234, false, {}}), "00001234: <invalid>");
    MemoryDumpLine text{0x70000000, true, {'A', 'b', ' ', '~', 0x7F, 0x1F}};
    // Only 0x20 to 0x7E appear as characters. Space and tilde are the two ends of that range,
    // while 0x7F and 0x1F lie just outside it and become dots, as do the zero bytes.
    EXPECT_EQ(memoryDumpText(text), "70000000: 41 62 20 7E 7F 1F 00 00 00 00 00 00 00 00 00 00  |Ab ~............|");
}

// Counts are held between 16 and 4096 bytes and rounded up to full lines of 16: 17 bytes need two
// lines, and 100000 becomes 4096 / 16 = 256 lines.
TEST_F(MemoryTabTest, ByteCountsAreClamped) {
    EXPECT_EQ(memoryDumpLines(rdram, 0x100000, 0).size(), 1u);
    EXPECT_EQ(memoryDumpLines(rdram, 0x100000, 100000).size(), 256u);
    EXPECT_EQ(memoryDumpLines(rdram, 0x100000, 17).size(), 2u);
    EXPECT_EQ(clampMemoryDumpBytes(0), 16u);
    EXPECT_EQ(clampMemoryDumpBytes(100000), 4096u);
}

TEST(RpcHistoryRowsTest, FiltersKeepTheCallsNewestFirst) {
    // The sequence numbers are deliberately out of order, 1, 2, 5, 3, 4, so the rows must be
    // sorted by number; reversing the list would give 4, 3, 5, 2, 1.
    const std::vector<ps2_stubs::SifRpcHistoryEntry> used = {
        rpcEntry(1, "InitRpc"), rpcEntry(2, "BindRpc"), rpcEntry(5, "CallRpc", ps2_stubs::kSifRpcFlagUnserved),
        rpcEntry(3, "CallRpc", ps2_stubs::kSifRpcFlagHandled), rpcEntry(4, "RegisterRpc")};
    auto seqs = [](const std::vector<ps2_stubs::SifRpcHistoryEntry>& rows) {
        std::vector<uint64_t> out;
        for (const auto& e : rows) out.push_back(e.sequence);
        return out;
    };
    EXPECT_EQ(seqs(rpcHistoryRows(used, false, false)), (std::vector<uint64_t>{5, 4, 3, 2, 1}));
    EXPECT_EQ(seqs(rpcHistoryRows(used, false, true)), (std::vector<uint64_t>{5, 3}));
    EXPECT_EQ(seqs(rpcHistoryRows(used, true, false)), (std::vector<uint64_t>{5, 3}));
    const auto all = rpcHistoryRows(used, false, false);
    // The tracer rows are taken from the sorted list and keep its order. The flag narrows the two
    // calls to the unserved one, number 5.
    EXPECT_EQ(seqs(rpcTracerRows(all, true)), (std::vector<uint64_t>{5}));
    EXPECT_EQ(seqs(rpcTracerRows(all, false)), (std::vector<uint64_t>{5, 3}));
    EXPECT_TRUE(rpcHistoryRows({}, true, true).empty());
}

TEST(HleServiceRowsTest, AServiceWithoutSidsHasOneRow) {
    qorv::iop::IopCoreStatus st;
    st.services = {{"sound", {0x10u, 0x20u}, true, {{"calls", 3, false}, {"last", 0x2A, true}}},
                   {"idle", {}, false, {{"a", 1, false}, {"b", 2, false}}}};
    const std::vector<IopSifServerRow> servers = {{0x20u, 0x1000, {}}};
    const auto rows = hleServiceRows(st, servers);
    // One row for each id of "sound" plus one for "idle". The size is asserted because the lines
    // below index the rows directly.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].sid, "0x00000010");
    EXPECT_EQ(rows[0].eeServer, "no");
    // The third field of a metric selects hexadecimal, so 0x2A prints as 0x2a while 3 stays
    // decimal. For "idle" the column holds just the number of metrics, 2.
    EXPECT_EQ(rows[0].metrics, "calls=3, last=0x2a");
    EXPECT_EQ(rows[1].eeServer, "yes");
    EXPECT_EQ(rows[2].name, "idle");
    EXPECT_EQ(rows[2].active, "no");
    EXPECT_EQ(rows[2].sid, "-");
    EXPECT_EQ(rows[2].eeServer, "-");
    EXPECT_EQ(rows[2].metrics, "2");
    EXPECT_EQ(hleServiceName(st, 0x20), "sound");
    st.services[0].enabled = false;
    // A disabled service no longer lends its name to its ids, although the id is still in its
    // list.
    EXPECT_EQ(hleServiceName(st, 0x20), "");
}

// Guest RPC records are read only when they lie wholly inside one region.
TEST_F(MemoryTabTest, GuestRecordsNearTheEndOfARegionShowZero) {
    const uint32_t inside = 0x00100000;
    // Each word holds its own byte offset, so word(64) must read 0xA0000040; this also shows that
    // word() takes a byte offset and not an index.
    for (uint32_t i = 0; i < 68; i += 4) {
        const uint32_t v = 0xA0000000u + i;
        std::memcpy(rdram + inside + i, &v, 4);
    }
    const GuestRecordCopy ok = copyGuestRecord(rdram, inside, kGuestServerRecordBytes);
    EXPECT_TRUE(ok.valid);
    EXPECT_EQ(ok.word(64), 0xA0000040u);
    EXPECT_EQ(ok.word(4), 0xA0000004u);

    const uint32_t nearEnd = PS2Memory::kRdramSize - 40;  // a client record fits, a server record does not
    // A nonzero fill makes the zero from the rejected server record distinct from memory content.
    // The client record ends exactly at the end of RDRAM, and its word at offset 36 is the last
    // one there.
    std::memset(rdram + nearEnd, 0x5A, 40);
    EXPECT_FALSE(copyGuestRecord(rdram, nearEnd, kGuestServerRecordBytes).valid);
    EXPECT_EQ(copyGuestRecord(rdram, nearEnd, kGuestServerRecordBytes).word(36), 0u);
    EXPECT_EQ(copyGuestRecord(rdram, nearEnd, kGuestClientRecordBytes).word(36), 0x5A5A5A5Au);
    // The scratchpad ends at 0x70004000, which leaves 48 bytes here: enough for a client record,
    // too few for a server record.
    EXPECT_FALSE(copyGuestRecord(rdram, 0x70003FD0, kGuestServerRecordBytes).valid);
    EXPECT_TRUE(copyGuestRecord(rdram, 0x70003FD0, kGuestClientRecordBytes).valid);
    EXPECT_FALSE(copyGuestRecord(rdram, 0, kGuestClientRecordBytes).valid);
    // The memory dump shows RDRAM for this segment, but a record copy rejects it, just as it
    // rejects address 0.
    EXPECT_FALSE(copyGuestRecord(rdram, 0x40000000, kGuestClientRecordBytes).valid);
}

TEST(GsHistoryRowsTest, FiltersNewestFirstAndEmpty) {
    EXPECT_TRUE(gsHistoryRows({}, true, true, 0).empty());
    std::vector<GSHistoryEntry> h(4);
    h[0].frame = 1, h[0].kind = GS_HISTORY_PRIMITIVE;
    h[1].frame = 2, h[1].kind = GS_HISTORY_REGISTER;
    h[2].frame = 2, h[2].kind = GS_HISTORY_PRIMITIVE;
    h[3].frame = 2, h[3].kind = GS_HISTORY_PRESENT;
    // The rows are indices into the history, not copies. The frame number 2 has no effect while
    // the first filter is off, so index 0 from frame 1 stays in.
    EXPECT_EQ(gsHistoryRows(h, false, false, 2), (std::vector<size_t>{3, 2, 1, 0}));
    EXPECT_EQ(gsHistoryRows(h, true, false, 2), (std::vector<size_t>{3, 2, 1}));
    EXPECT_EQ(gsHistoryRows(h, false, true, 2), (std::vector<size_t>{2, 0}));
    EXPECT_EQ(gsHistoryRows(h, true, true, 2), (std::vector<size_t>{2}));
}

}  // namespace

namespace {

// The game thread changes the registers the CPU tab shows while the main thread reads
// them: the reads are best-effort and known to the race checker, everything else is not.
TEST(DebuggerSourcesThreadTest, LastDispatchedRegistersAreReadWhileTheGuestWritesThem) {
    PS2Runtime rt;
    ASSERT_TRUE(rt.memory().initialize());
    std::unique_ptr<DebuggerSources> sources = runtimeDebuggerSources(rt);
    std::atomic<bool> stop{false};
    std::thread game([&] {
        uint32_t i = 0;
        // The loop body runs before the first test of stop, so at least one value is stored even
        // if the main thread finishes first; the last check depends on that.
        do {
            // The pc stays between 0x100000 and 0x1003FC in steps of 4, so any bit outside
            // 0x1003FC in a read value cannot have come from this thread.
            rt.registerMirror.pc = 0x100000 + 4 * (i & 0xFF);
            rt.bootContext().gpr[4].lo = i++;
        } while (!stop.load(std::memory_order_relaxed));
    });
    uint32_t seen = 0;
    R5900Context ctx{};
    for (int i = 0; i < 2000; ++i) {
        // Collects the bits of all reads and checks them once at the end. A pc of zero read before
        // the first write adds no bits and does no harm.
        seen |= sources->lastDispatched().pc;
        sources->bootContext(ctx);
    }
    // The thread must be stopped and joined before any return, since destroying a joinable
    // std::thread ends the process. After the join the final read no longer overlaps a write.
    stop = true;
    game.join();
    EXPECT_EQ(seen & ~0x1003FCu, 0u);  // only values the writer stored
    EXPECT_EQ(sources->lastDispatched().pc & 0xFFFFFC03u, 0x100000u);
}

}  // namespace
