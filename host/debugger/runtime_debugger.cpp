/*
 * Draws a tabbed ImGui window that shows the running PS2 runtime's state and can write GS history
 * and logs to text files. Per frame, drawRuntimeDebugger handles the toggle key, wraps the runtime
 * in a RuntimeSources and opens a GUI frame; drawDebuggerWindow then passes the selected tab's
 * name to drawDebuggerTab. Most tabs read through the DebuggerSources interface, while the Logs
 * tab goes straight to the global log ring. Sources hand back copies, some taken under a lock and
 * some read unlocked while the guest may be writing. initRuntimeDebugger must run before drawing,
 * and shutdownRuntimeDebugger undoes it.
 */
#include "host/debugger/runtime_debugger.h"

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "gs/gs_core.h"
#include "host/debugger/debugger_widgets.h"
#include "host/debugger/gui_backend.h"
#include "host/layer/host_layer.h"
#include "io/guest_file_table.h"
#include "runtime/guest_memory_access.h"
#include "runtime/ps2_memory.h"
#include "runtime/ps2_runtime.h"

namespace {

using namespace debugger_ui;

const ImVec4 kErrorColour(1.0f, 0.35f, 0.35f, 1.0f);

// Resolved against the process's current directory at the moment of the call. The error_code
// overload reports a failure through ec, which is ignored here, so a failed lookup gives an empty
// path rather than an exception in the middle of a frame.
std::string ps2LogPath() {
    std::error_code ec;
    return std::filesystem::absolute("ps2_log.txt", ec).string();
}

// The view settings kept between frames.
struct PanelSettings {
    // These two filters apply to both the history table and the GS text dump, so the file holds
    // the same selection as the screen.
    bool gsCurrentFrameOnly = false, gsDrawsOnly = false;
    // logAutoScroll has no effect while logLatestFirst is on, because the newest row is then at
    // the top.
    bool logAutoScroll = true, logWrap = false, logLatestFirst = false;
    ImGuiTextFilter logFilter;
    // After a dump at most one of each path and error pair is non-empty; the tabs test for empty
    // to decide which message to draw.
    std::string gsDumpPath, gsDumpError, logDumpPath, logDumpError;
};
// One instance for the whole process, built on first use and shared by the GS and Logs tabs. It
// outlives a backend shutdown, so the settings are still there after a new init.
PanelSettings& settings() {
    static PanelSettings s;
    return s;
}

// One scheduler snapshot serves the whole tab. The four registers at the top come from
// chooseCpuRegisters, while the optional table below comes from the boot context, so the two can
// show different values.
void drawCpuTab(RuntimeDebuggerState& state, DebuggerSources& src) {
    const bool inGuest = src.inGuestCall();
    const EeSchedulerSnapshot snap = src.scheduler();
    const CpuRegisterChoice choice = chooseCpuRegisters(inGuest, snap, src.lastDispatched());
    ImGui::Text("Runtime: %s", src.stopRequested() ? "stop requested" : "running");
    ImGui::Text("EE executor: %s", inGuest ? "guest" : "scheduler");
    // The thread label is drawn only when the registers were taken from a thread; otherwise
    // choice.thread was never filled.
    if (choice.fromThread) {
        ImGui::SameLine();
        ImGui::TextDisabled("(thread %d: %s/%s)", choice.thread.id, threadStatusName(int(choice.thread.status)),
                            waitKindName(int(choice.thread.waitKind)));
    }
    ImGui::Separator();
    const DebugRegisters& r = choice.regs;
    ImGui::Text("%s: 0x%08X", "PC", r.pc);
    ImGui::SameLine();
    ImGui::Text("%s: 0x%08X", "RA", r.ra);
    ImGui::Text("%s: 0x%08X", "SP", r.sp);
    ImGui::SameLine();
    ImGui::Text("%s: 0x%08X", "GP", r.gp);
    if (ImGui::Button("Copy PC/RA/SP/GP")) {
        // The text is four fields of 13 characters and three spaces, 55 in all, so 256 bytes leave
        // ample room.
        char text[256];
        std::snprintf(text, sizeof(text), "pc=0x%08X ra=0x%08X sp=0x%08X gp=0x%08X", r.pc, r.ra, r.sp, r.gp);
        ImGui::SetClipboardText(text);
    }
    ImGui::TextDisabled("full context snapshot is best-effort while guest is running");
    // With the register view off, the boot context is not copied at all.
    if (!state.showRegisters) return;
    R5900Context ctx{};
    src.bootContext(ctx);
    if (beginTable("gpr", {"Reg", "Lo32", "Hi32[1]", "Hi64[2:3]"})) {
        for (int i = 0; i < 32; ++i) {
            const GuestQuad& q = ctx.gpr[i];
            ImGui::TableNextRow();
            cell("r%d", i);
            // Each register is 128 bits, held as two 64-bit halves. With lo = 0x1122334455667788,
            // Lo32 shows 0x55667788 and Hi32[1] shows 0x11223344; the upper half goes into one
            // cell, high word first.
            cell("0x%08X", unsigned(q.lo));
            cell("0x%08X", unsigned(q.lo >> 32));
            cell("0x%08X_%08X", unsigned(q.hi >> 32), unsigned(q.hi));
        }
        // Called only when beginTable returned true, as ImGui requires; the other tables here
        // follow the same rule by nesting or by returning early.
        ImGui::EndTable();
    }
    section("COP0");
    ImGui::Text("Status=0x%08X Cause=0x%08X EPC=0x%08X Count=0x%08X Compare=0x%08X BadVAddr=0x%08X", ctx.status,
                ctx.cause, ctx.epc, ctx.count, ctx.compare, ctx.badVAddr);
}

void drawThreadsTab(DebuggerSources& src) {
    // The header counts and the rows use the same copy, so the thread count matches the rows even
    // if the scheduler moves on while drawing.
    const EeSchedulerSnapshot snap = src.scheduler();
    ImGui::Text("Threads: %zu running=%d", snap.threads.size(), snap.currentThread);
    ImGui::Text("EE cycle: %llu  slice end: %llu  next event: %llu", (unsigned long long)snap.eeCycle,
                (unsigned long long)snap.sliceEnd, (unsigned long long)snap.nextEvent);
    if (!beginTable("threads", {"ID", "Status", "Wait", "WaitId", "PC", "RA", "SP", "Ctx GP", "Entry", "Stack", "GP", "Prio", "Wake",
             "Susp", "Inv"}, 320.0f)) return;
    for (const EeThreadSnapshot& t : snap.threads) {
        ImGui::TableNextRow();
        cell("%d", t.id);
        cellText(threadStatusName(int(t.status)));
        cellText(waitKindName(int(t.waitKind)));
        cell("%d", t.waitId);
        cell("0x%08X", t.pc);
        cell("0x%08X", t.ra);
        cell("0x%08X", t.sp);
        cell("0x%08X", t.gp);
        cell("0x%08X", t.entry);
        // Two values share one cell, the second in decimal, for example 0x00100000/4096.
        cell("0x%08X/%u", t.stack, unsigned(t.stackSize));
        cell("0x%08X", t.threadGp);
        cell("%d/%d", t.currentPriority, t.initialPriority);
        cell("%u", unsigned(t.wakeupCount));
        cell("%d", t.suspendCount);
        cell("%u", t.invocationDepth);
    }
    ImGui::EndTable();
}

void drawKernelTab(DebuggerSources& src) {
    const EeSchedulerSnapshot snap = src.scheduler();
    section("Semaphores");
    if (beginTable("semas", {"ID", "Count", "Max", "Init", "Waiters", "Attr", "Deleted"})) {
        for (const EeSemaphoreSnapshot& s : snap.semaphores) {
            ImGui::TableNextRow();
            cell("%d", s.id);
            cell("%d", s.count);
            cell("%d", s.maxCount);
            // The fixed texts in this row hold the places of Init, Attr and Deleted, so that the
            // seven cells stay under the seven headers. Adding or dropping a cell shifts the later
            // ones.
            cellText("-");
            cell("%u", s.waitingThreads);
            cellText("-");
            cellText("0");
        }
        ImGui::EndTable();
    }
    section("Event flags");
    if (beginTable("evf", {"ID", "Bits", "Init", "Waiters", "Attr", "Deleted"})) {
        for (const EeEventFlagSnapshot& e : snap.eventFlags) {
            ImGui::TableNextRow();
            cell("%d", e.id);
            cell("0x%08X", e.bits);
            cell("0x%08X", e.initialBits);
            cell("%u", e.waitingThreads);
            cell("0x%08X", e.attr);
            cellText("0");
        }
        ImGui::EndTable();
    }
}

// Remembers the dump's path (and puts it on the clipboard) or its error.
void finishDump(bool ok, const std::string& path, const std::string& error, std::string& keptPath,
                std::string& keptError) {
    // Both callers clear the kept error before they start a dump, so success only has to set the
    // path. A failure clears the old path too, or the tab would show an earlier success next to
    // the new error.
    if (ok) {
        keptPath = path;
        ImGui::SetClipboardText(path.c_str());
    } else {
        keptPath.clear();
        keptError = error;
    }
}

// The draw state and private registers are copied once here and used for both the display and the
// dump. They come from separate calls, so they need not belong to exactly the same instant.
void drawGsTab(DebuggerSources& src) {
    PanelSettings& ps = settings();
    const GSDebugSnapshot s = src.gsSnapshot();
    const GSDumpPrivRegs p = src.gsPrivRegs();
    section("GS private registers");
    if (beginTable("gspriv", {"Reg", "Hex64", "Dec", "Split"})) {
        const std::pair<const char*, uint64_t> regs[] = {
            {"PMODE", p.pmode},     {"SMODE2", p.smode2},   {"DISPFB1", p.dispfb1}, {"DISPLAY1", p.display1},
            {"DISPFB2", p.dispfb2}, {"DISPLAY2", p.display2}, {"BGCOLOR", p.bgcolor}, {"CSR", p.csr},
            {"IMR", p.imr},         {"BUSDIR", p.busdir},   {"SIGLBLID", p.siglblid},
        };
        for (const auto& [name, v] : regs) {
            ImGui::TableNextRow();
            cellText(name);
            cell("0x%016llX", (unsigned long long)v);
            cell("%llu", (unsigned long long)v);
            // Splits the 64-bit value into words: 0x0000000500000002 shows as lo=0x00000002
            // hi=0x00000005.
            cell("lo=0x%08X hi=0x%08X", unsigned(v), unsigned(v >> 32));
        }
        ImGui::EndTable();
    }
    section("GS draw state");
    const GSPrim& pr = s.prim;
    ImGui::Text("PRIM type=%s iip=%u tme=%u fge=%u abe=%u aa1=%u fst=%u ctxt=%u fix=%u", gsPrimName(pr.type), pr.iip,
                pr.tme, pr.fge, pr.abe, pr.aa1, pr.fst, pr.ctxt, pr.fix);
    ImGui::Text("TEXA ta0=0x%02X aem=%u ta1=0x%02X | TEXCLUT cbw=%u cou=%u cov=%u", s.ta0, s.aem, s.ta1, s.texclut.cbw,
                s.texclut.cou, s.texclut.cov);
    const GSTransferRegs& x = s.transfer;
    ImGui::Text("BITBLT sbp=%u sbw=%u spsm=0x%02X dbp=%u dbw=%u dpsm=0x%02X", x.sbp, x.sbw, x.spsm, x.dbp, x.dbw, x.dpsm);
    ImGui::Text("TRXPOS ss=(%u,%u) ds=(%u,%u) dir=%u | %s", x.ssax, x.ssay, x.dsax, x.dsay, x.dir,
                gsDebugTransferLine(s).c_str());
    ImGui::TextUnformatted(gsDebugPresentationLine(s).c_str());
    ImGui::TextUnformatted(gsDebugPreferredSourceLine(s).c_str());
    for (int i = 0; i < 2; ++i) {
        // A collapsed node returns false and pushes nothing, so the loop skips its TreePop as
        // well; popping without a push would unbalance ImGui's ID stack.
        if (!ImGui::TreeNode(i == 0 ? "Context 0" : "Context 1")) continue;
        const GSDrawContext& c = s.contexts[i];
        const GSTex0& t = c.tex0;
        const unsigned long long test = c.test;
        ImGui::Text("FRAME fbp=%u fbw=%u psm=0x%02X fbmsk=0x%08X", c.fbp, c.fbw, c.psm, c.fbmsk);
        ImGui::Text("ZBUF  zbp=%u psm=0x%02X zmask=%u", c.zbp, c.zpsm, c.zmsk);
        ImGui::Text("SCISSOR x=%u..%u y=%u..%u", c.scax0, c.scax1, c.scay0, c.scay1);
        ImGui::Text("TEX0 tbp0=%u tbw=%u psm=0x%02X tw=%u th=%u tcc=%u tfx=%u cbp=%u cpsm=0x%02X csm=%u csa=%u cld=%u",
                    t.tbp0, t.tbw, t.psm, t.tw, t.th, t.tcc, t.tfx, t.cbp, t.cpsm, t.csm, t.csa, t.cld);
        ImGui::Text("XYOFFSET ofx=%u ofy=%u", c.ofx, c.ofy);
        ImGui::Text("%s: 0x%016llX", "TEST", test);
        ImGui::SameLine();
        // The fields are cut from the low 19 bits of TEST. For 0x5080D, bit 0 gives ATE=1, bits 1
        // to 3 give ATST=6, bits 4 to 11 give AREF=0x80, bit 16 gives ZTE=1 and bits 17 and 18
        // give ZTST=2; AFAIL, DATE and DATM are 0.
        ImGui::Text("ATE=%llu ATST=%llu AREF=0x%02llX AFAIL=%llu DATE=%llu DATM=%llu ZTE=%llu ZTST=%llu", test & 1,
                    (test >> 1) & 7, (test >> 4) & 0xFF, (test >> 12) & 3, (test >> 14) & 1, (test >> 15) & 1,
                    (test >> 16) & 1, (test >> 17) & 3);
        ImGui::Text("%s: 0x%016llX", "ALPHA", (unsigned long long)c.alpha);
        ImGui::Text("%s: 0x%016llX", "TEX1", (unsigned long long)c.tex1);
        ImGui::Text("%s: 0x%016llX", "CLAMP", (unsigned long long)c.clamp);
        ImGui::Text("%s: 0x%016llX", "FBA", (unsigned long long)c.fba);
        ImGui::TreePop();
    }

    section("GS history");
    // A local copy for the checkbox to edit. The count line below shows the state from before a
    // click, the "stopped" note further down the state after it.
    bool paused = src.gsHistoryPaused();
    std::vector<GSHistoryEntry> history = src.gsHistory();
    // The last element counts as the newest, so its frame number defines the "current frame" for
    // the filter and the dump; an empty history gives 0.
    uint64_t latest = history.empty() ? 0 : history.back().frame;
    ImGui::Text("Ring entries: %zu / 512%s", history.size(), paused ? " (paused)" : "");
    if (ImGui::Button("Clear GS history")) {
        src.clearGsHistory();
        // The local copy was taken before the click, so it has to be emptied too; otherwise this
        // frame would still list the cleared entries.
        history.clear();
        latest = 0;
    }
    ImGui::SameLine();
    if (ImGui::Checkbox("Pause capture", &paused)) src.setGsHistoryPaused(paused);
    ImGui::SameLine();
    if (ImGui::Button("Dump GS TXT")) {
        ps.gsDumpError.clear();
        std::string path, error;
        // The && stops at the first failure: without a path nothing is written. Both calls get the
        // same error string, so finishDump receives the message whichever step failed.
        const bool ok = debugDumpPath("gs_history", latest, path, error) &&
                        writeGsDump(path, p, s, history, ps.gsCurrentFrameOnly, ps.gsDrawsOnly, latest, error);
        finishDump(ok, path, error, ps.gsDumpPath, ps.gsDumpError);
    }
    if (paused) {
        ImGui::SameLine();
        ImGui::TextDisabled("history capture stopped");
    }
    ImGui::Checkbox("Current frame only", &ps.gsCurrentFrameOnly);
    ImGui::SameLine();
    ImGui::Checkbox("Draws only", &ps.gsDrawsOnly);
    if (!ps.gsDumpPath.empty()) ImGui::TextDisabled("Last dump copied to clipboard: %s", ps.gsDumpPath.c_str());
    if (!ps.gsDumpError.empty()) ImGui::TextColored(kErrorColour, "Dump failed: %s", ps.gsDumpError.c_str());

    // Nothing but the table follows, so returning here when it is not visible loses no other
    // widget.
    if (!beginTable("gs_history", {"Seq", "Frame", "Tick", "Kind", "Prim", "Ctx", "FBP/PSM", "ZBP/PSM", "TEST", "ALPHA", "TEX0", "XY", "Z", "A",
             "GIF/REG/XFER", "Present"}, 260.0f)) return;
    static const char* const kKinds[] = {"GIF", "REG", "DRAW", "XFER", "PRESENT"};
    static const char* const kModes[] = {"PACKED", "REGLIST", "IMAGE", "DISABLED"};
    // The rows are indexes into history, newest first and already filtered. They hold only while
    // history is unchanged, so the buttons that alter it come before this loop.
    for (size_t index : gsHistoryRows(history, ps.gsCurrentFrameOnly, ps.gsDrawsOnly, latest)) {
        const GSHistoryEntry& e = history[index];
        const unsigned long long test = e.test;
        ImGui::TableNextRow();
        cell("%llu", (unsigned long long)e.seq);
        cell("%u", unsigned(e.frame));
        cell("%llu", (unsigned long long)e.tick);
        // The bound keeps a kind outside the name table from reading past its end; such an entry
        // shows a question mark. The GIF mode below is guarded in the same way.
        cellText(e.kind < 5 ? kKinds[e.kind] : "?");
        cellText(gsPrimName(e.prim.type));
        cell("%u", unsigned(e.prim.ctxt));
        cell("%u/%u/0x%02X", e.frameReg.fbp, e.frameReg.fbw, e.frameReg.psm);
        cell("%u/0x%02X m=%u", e.zbuf.zbp, e.zbuf.zpsm, e.zbuf.zmsk);
        cell("ATE=%llu ATST=%llu AREF=%02llX AFAIL=%llu ZTE=%llu ZTST=%llu", test & 1, (test >> 1) & 7,
             (test >> 4) & 0xFF, (test >> 12) & 3, (test >> 16) & 1, (test >> 17) & 3);
        cell("0x%016llX", (unsigned long long)e.alpha);
        // The texture size is stored as powers of two: tw=8 and th=7 show as 256x128. The mask
        // keeps the shift count below 32, since a larger shift of a 32-bit value is undefined.
        cell("tbp=%u psm=0x%02X %ux%u cbp=%u cpsm=0x%02X", e.tex0.tbp0, e.tex0.psm, 1u << (e.tex0.tw & 31),
             1u << (e.tex0.th & 31), e.tex0.cbp, e.tex0.cpsm);
        // Bounds and alpha range are shown for primitives only. Other kinds write three dashes, so
        // the two columns that follow stay in place.
        if (e.kind == GS_HISTORY_PRIMITIVE) {
            cell("%.1f..%.1f / %.1f..%.1f", e.minX, e.maxX, e.minY, e.maxY);
            cell("%.0f..%.0f", e.minZ, e.maxZ);
            cell("%u..%u", e.minA, e.maxA);
        } else {
            cellText("-"), cellText("-"), cellText("-");
        }
        // One column serves three kinds of entry, so exactly one branch of this chain must write a
        // cell. The Present column below works the same way.
        if (e.kind == GS_HISTORY_GIF_TAG)
            cell("%s nloop=%u nreg=%u size=%u", e.flg < 4 ? kModes[e.flg] : "?", e.nloop, e.nreg, e.gifBytes);
        else if (e.kind == GS_HISTORY_REGISTER)
            cell("%s(0x%02X)=0x%016llX", gsRegisterName(e.reg), e.reg, (unsigned long long)e.value);
        else if (e.kind == GS_HISTORY_TRANSFER)
            cell("TRXDIR=%u %ux%u pix=%u sbp=%u dbp=%u", e.transferDirection, e.transfer.rrw, e.transfer.rrh,
                 e.transferTotal, e.transfer.sbp, e.transfer.dbp);
        else
            cellText("-");
        if (e.kind == GS_HISTORY_PRESENT)
            cell("%ux%u display=%u source=%u pref=%u", e.width, e.height, e.displayFbp, e.sourceFbp, e.preferred);
        else
            cellText("-");
    }
    ImGui::EndTable();
}

struct IoRegisterRow {
    const char* name;
    uint32_t address;
};
// The rows appear in this order. Within a DMA channel the registers are 0x10 apart: GIF_CHCR at
// 0x1000A000, then MADR at +0x10, QWC at +0x20 and TADR at +0x30.
constexpr IoRegisterRow kIoRegisters[] = {
    {"D_STAT", 0x1000E010},     {"VIF0_STAT", 0x10003800}, {"VIF0_FBRST", 0x10003810}, {"VIF0_ERR", 0x10003830},
    {"VIF1_STAT", 0x10003C00},  {"VIF1_FBRST", 0x10003C10}, {"VIF1_ERR", 0x10003C30}, {"VIF0_CHCR", 0x10008000},
    {"VIF0_MADR", 0x10008010},  {"VIF0_QWC", 0x10008020},  {"VIF0_TADR", 0x10008030}, {"VIF1_CHCR", 0x10009000},
    {"VIF1_MADR", 0x10009010},  {"VIF1_QWC", 0x10009020},  {"VIF1_TADR", 0x10009030}, {"GIF_CHCR", 0x1000A000},
    {"GIF_MADR", 0x1000A010},   {"GIF_QWC", 0x1000A020},   {"GIF_TADR", 0x1000A030},  {"IPU_FROM_CHCR", 0x1000B000},
    {"IPU_TO_CHCR", 0x1000B400},
};

void drawDmaIoTab(DebuggerSources& src) {
    section("DMA/VIF/GIF IO registers");
    if (!beginTable("ioregs", {"Name", "Addr", "Value"})) return;
    for (const IoRegisterRow& r : kIoRegisters) {
        ImGui::TableNextRow();
        cellText(r.name);
        cell("0x%08X", r.address);
        // Each register is read on its own as its row is drawn, so a busy channel's values in one
        // frame can come from different moments.
        cell("0x%08X", src.ioRegister(r.address));
    }
    ImGui::EndTable();
}

bool passes(const ImGuiTextFilter& f, const std::string& text) {
    // Passing the end pointer makes the filter use the string's real length instead of looking for
    // a terminator. A filter with no text lets every entry pass.
    return f.PassFilter(text.c_str(), text.c_str() + text.size());
}

// Works on a copy of the ring taken at the top, so lines logged during the frame appear in the
// next one. The filter and order are applied to that copy before the copy button and the table use
// it.
void drawLogsTab() {
    PanelSettings& ps = settings();
    RuntimeLogRing& ring = runtimeLogRing();
    bool paused = ring.capturePaused();
    std::vector<RuntimeLogEntry> entries = ring.snapshot();
    section("Runtime log ring buffer");
    ImGui::Text("Entries: %zu / %zu%s", entries.size(), RuntimeLogRing::kCapacity, paused ? " (paused)" : "");
    ImGui::TextDisabled(
        "Captures RUNTIME_LOG(...) calls. Direct std::cerr/std::cout writes are still console-only unless routed "
        "through RUNTIME_LOG.");
    ImGui::TextDisabled("Aggressive call trace file: %s", ps2LogPath().c_str());
    if (ImGui::Button("Clear logs")) {
        ring.clear();
        // Empties the copy along with the ring, before the list of visible entries is built from
        // it.
        entries.clear();
    }
    ImGui::SameLine();
    if (ImGui::Checkbox("Pause capture", &paused)) ring.setCapturePaused(paused);
    ImGui::SameLine();
    ImGui::Checkbox("Auto-scroll", &ps.logAutoScroll);
    ImGui::SameLine();
    ImGui::Checkbox("Wrap", &ps.logWrap);
    ImGui::SameLine();
    ImGui::Checkbox("Latest first", &ps.logLatestFirst);
    ps.logFilter.Draw("Filter", 260.0f);

    // Holds pointers into entries, not copies of the text. Any change to entries after this point
    // could leave them dangling.
    std::vector<const RuntimeLogEntry*> shown;
    for (const RuntimeLogEntry& e : entries)
        if (passes(ps.logFilter, e.text)) shown.push_back(&e);
    // Reversing changes the table and the copied text, but not the dump, which is given entries in
    // the ring's own order.
    if (ps.logLatestFirst) std::reverse(shown.begin(), shown.end());
    if (ImGui::Button("Copy visible")) {
        std::string text;
        for (const RuntimeLogEntry* e : shown) {
            text += e->text;
            // Adds a line break only where the entry lacks one, so "a\n" and "b" both end up as
            // exactly one line.
            if (e->text.empty() || e->text.back() != '\n') text += '\n';
        }
        ImGui::SetClipboardText(text.c_str());
    }
    ImGui::SameLine();
    if (ImGui::Button("Dump logs TXT")) {
        ps.logDumpError.clear();
        std::string path, error;
        // The dump gets the unfiltered entries plus the filter itself. Log entries have no frame
        // number to put in the path, so 0 is passed.
        const bool ok = debugDumpPath("runtime_log", 0, path, error) && writeLogDump(path, entries, ps.logFilter, error);
        finishDump(ok, path, error, ps.logDumpPath, ps.logDumpError);
    }
    if (!ps.logDumpPath.empty()) ImGui::TextDisabled("Last dump: %s", ps.logDumpPath.c_str());
    if (!ps.logDumpError.empty()) ImGui::TextColored(kErrorColour, "Dump failed: %s", ps.logDumpError.c_str());
    ImGui::Separator();
    if (!ImGui::BeginTable("runtime_logs", 2,
                           ImGuiTableFlags_Borders | ImGuiTableFlags_RowBg | ImGuiTableFlags_Resizable |
                               ImGuiTableFlags_ScrollY,
                           ImVec2(0.0f, 430.0f)))
        return;
    ImGui::TableSetupColumn("Seq", ImGuiTableColumnFlags_WidthFixed, 80.0f);
    ImGui::TableSetupColumn("Text", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableHeadersRow();
    for (const RuntimeLogEntry* e : shown) {
        ImGui::TableNextRow();
        cell("%llu", (unsigned long long)e->sequence);
        ImGui::TableNextColumn();
        // The wrapped form goes through "%s" so that a percent sign in a log line is not read as a
        // format; the other form does no formatting.
        if (ps.logWrap)
            ImGui::TextWrapped("%s", e->text.c_str());
        else
            ImGui::TextUnformatted(e->text.c_str(), e->text.c_str() + e->text.size());
    }
    // Follows new lines only if the view is already within 4 pixels of the bottom: with a maximum
    // of 1000, a scroll of 996 follows and 990 stays put, so a reader who scrolled up is not
    // pulled down. It must come before EndTable, while the table's own scrolling area is current.
    if (ps.logAutoScroll && !ps.logLatestFirst && ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 4.0f)
        ImGui::SetScrollHereY(1.0f);
    ImGui::EndTable();
}

void drawMemoryTab(RuntimeDebuggerState& state, DebuggerSources& src) {
    ImGui::SetNextItemWidth(120.0f);
    ImGui::InputScalar("Address", ImGuiDataType_U32, &state.memoryAddress, nullptr, nullptr, "%08X",
                       ImGuiInputTextFlags_CharsHexadecimal);
    ImGui::SameLine();
    // The field edits a local copy that is clamped on every frame, so the stored size is always in
    // range: typing 5 stores 16 and typing 9000 stores 4096.
    uint32_t bytes = state.memoryBytes;
    ImGui::SetNextItemWidth(100.0f);
    ImGui::InputScalar("Bytes", ImGuiDataType_U32, &bytes, nullptr, nullptr, "%u");
    state.memoryBytes = clampMemoryDumpBytes(bytes);
    // These buttons use the last dispatched registers, not the thread the CPU tab may have picked,
    // so their addresses can differ from the ones shown there.
    const DebugRegisters last = src.lastDispatched();
    ImGui::SameLine();
    if (ImGui::Button("PC")) state.memoryAddress = last.pc;
    ImGui::SameLine();
    if (ImGui::Button("SP")) state.memoryAddress = last.sp;
    ImGui::SameLine();
    if (ImGui::Button("GP")) state.memoryAddress = last.gp;
    ImGui::Separator();
    // The lines are read anew each frame, so the view follows memory as it changes.
    for (const MemoryDumpLine& line : memoryDumpLines(src.rdram(), state.memoryAddress, state.memoryBytes))
        ImGui::TextUnformatted(memoryDumpText(line).c_str());
}

// The runtime's own sources.
class RuntimeSources final : public DebuggerSources {
public:
    // Keeps only a reference, so the runtime must outlive this object.
    explicit RuntimeSources(PS2Runtime& rt) : rt_(rt) {}
    bool stopRequested() override { return rt_.stopRequested(); }
    // With no scheduler this reports false, and the snapshot below comes back empty;
    // chooseCpuRegisters then falls back to the last dispatched registers.
    bool inGuestCall() override { return rt_.eeScheduler() && rt_.eeScheduler()->isInGuestCall(); }
    EeSchedulerSnapshot scheduler() override {
        return rt_.eeScheduler() ? rt_.eeScheduler()->copySnapshot() : EeSchedulerSnapshot{};
    }
    DebugRegisters lastDispatched() override {
        DebugRegisters r;
        // The four fields are copied one after another without a lock, so a dispatch in between
        // can mix old and new values.
        debuggerUnlockedRead([&] {
            r.pc = rt_.registerMirror.pc;
            r.ra = rt_.registerMirror.ra;
            r.sp = rt_.registerMirror.sp;
            r.gp = rt_.registerMirror.gp;
        });
        return r;
    }
    void bootContext(R5900Context& out) override {
        // A plain byte copy of the whole context, without a lock; registers written during the
        // copy may be caught half way.
        debuggerUnlockedRead([&] { std::memcpy(&out, &rt_.bootContext(), sizeof(out)); });
    }
    GSDumpPrivRegs gsPrivRegs() override { return readGsDumpPrivRegs(rt_.memory().gsRegisters()); }
    GSDebugSnapshot gsSnapshot() override { return rt_.gsCore().debugSnapshot(); }
    std::vector<GSHistoryEntry> gsHistory() override { return rt_.gsCore().copyHistory(); }
    bool gsHistoryPaused() override { return rt_.gsCore().isHistoryPaused(); }
    void setGsHistoryPaused(bool paused) override { rt_.gsCore().setHistoryPaused(paused); }
    void clearGsHistory() override { rt_.gsCore().clearHistory(); }
    uint32_t ioRegister(uint32_t address) override {
        uint32_t v = 0;
        debuggerUnlockedRead([&] { v = rt_.memory().readIoRegister(address); });
        return v;
    }
    uint8_t* rdram() override { return rt_.memory().getRDRAM(); }

    qorv::iop::IopCoreStatus iopStatus() override { return rt_.iopStatus(); }
    // Gathers the copy in two locked steps, first the module registry and then the RPC maps. Each
    // lock is released at the end of its block, so the two are not held together and this function
    // imposes no order between them.
    IopSifCopy iopSif() override {
        IopSifCopy c;
        c.status = rt_.iopStatus();
        {
            ps2_stubs::SifModuleRegistry& reg = ps2_stubs::sifModuleRegistry();
            std::lock_guard<std::mutex> lock(reg.mutex);
            for (const auto& [id, m] : reg.byId) c.modules.push_back(m);
            c.nextModuleId = reg.nextId;
            c.moduleLogs = reg.moduleLogs;
        }
        // Sorting gives the rows a fixed order whatever order the map is walked in. It touches
        // only the copy, so it runs after the lock is released.
        std::sort(c.modules.begin(), c.modules.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
        uint8_t* ram = rdram();
        {
            std::lock_guard<std::mutex> lock(ps2_stubs::sifRpcMapMutex());
            const ps2_stubs::SifRpcState& st = ps2_stubs::sifRpcStateLocked();
            c.initialised = st.initialised;
            c.nextId = st.nextClientId;
            c.activeQueue = st.queueHead;
            // The last member, the copy of the guest's record, starts empty and is filled below
            // from the address stored here.
            for (const auto& [sid, e] : st.servers) c.servers.push_back({sid, e.serverAddr, {}});
            for (const auto& [addr, e] : st.clients) c.clients.push_back({addr, e.sid, e.lastFunction, e.busy, {}});
            // The guest records are copied under the lock, as the registry knows them.
            debuggerUnlockedRead([&] {
                // The lock keeps the registry from changing, but it does not stop the guest from
                // writing to these records, hence the unlocked read around the copying.
                for (auto& s : c.servers) s.copy = copyGuestRecord(ram, s.record, kGuestServerRecordBytes);
                for (auto& cl : c.clients) cl.copy = copyGuestRecord(ram, cl.record, kGuestClientRecordBytes);
            });
        }
        std::sort(c.servers.begin(), c.servers.end(), [](const auto& a, const auto& b) { return a.sid < b.sid; });
        std::sort(c.clients.begin(), c.clients.end(), [](const auto& a, const auto& b) { return a.record < b.record; });
        return c;
    }
    // Returns the used slots in storage order; a sequence of 0 marks an unused one. nextSeq is
    // read under the same lock, so it matches the entries returned with it.
    std::vector<ps2_stubs::SifRpcHistoryEntry> rpcHistory(uint64_t& nextSeq) override {
        std::vector<ps2_stubs::SifRpcHistoryEntry> used;
        std::lock_guard<std::mutex> lock(ps2_stubs::sifRpcMapMutex());
        const ps2_stubs::SifRpcState& st = ps2_stubs::sifRpcStateLocked();
        for (const auto& e : st.history)
            if (e.sequence != 0) used.push_back(e);
        nextSeq = st.nextSeq;
        return used;
    }
    PadDebugState pad() override { return PadDebugSnapshot(); }
    // The parts are fetched one after another, so they may not describe the same instant. Files
    // are sorted by descriptor to keep each row in a steady place.
    FileCdCopy fileCd() override {
        FileCdCopy c;
        c.paths = getIoPathConfig();
        c.files = rt_.fileTable().list();
        std::sort(c.files.begin(), c.files.end(), [](const auto& a, const auto& b) { return a.descriptor < b.descriptor; });
        c.cdvd = cdvdDebugSnapshot();
        c.memcard = memcardDebugSnapshot();
        return c;
    }

private:
    PS2Runtime& rt_;
};

}  // namespace

// The returned object refers to the runtime without owning it, so it must be destroyed first.
std::unique_ptr<DebuggerSources> runtimeDebuggerSources(PS2Runtime& runtime) {
    return std::make_unique<RuntimeSources>(runtime);
}

// Runs the callable and nothing more: it takes no lock and makes nothing atomic. The attribute
// keeps it a real call, so each unlocked read has this function's frame around it.
__attribute__((noinline)) void debuggerUnlockedRead(const std::function<void()>& read) { read(); }

// Decides in order: during a guest call, or with no threads, the last dispatched registers; then
// the current thread; then the first thread that is not dormant; then the first in the list. With
// currentThread at 9, thread 1 dormant and thread 2 ready, it picks 2.
CpuRegisterChoice chooseCpuRegisters(bool inGuestCall, const EeSchedulerSnapshot& snapshot, const DebugRegisters& last) {
    CpuRegisterChoice c;
    c.regs = last;
    if (inGuestCall || snapshot.threads.empty()) return c;
    const EeThreadSnapshot* pick = nullptr;
    for (const EeThreadSnapshot& t : snapshot.threads)
        if (t.id == snapshot.currentThread) pick = &t;
    if (!pick)
        for (const EeThreadSnapshot& t : snapshot.threads)
            if (t.status != uint8_t(EeThreadStatus::DORMANT)) {
                pick = &t;
                break;
            }
    if (!pick) pick = &snapshot.threads.front();
    c.fromThread = true;
    // Copies the thread, since pick points into the caller's snapshot and the result may outlive
    // it.
    c.thread = *pick;
    // The values are matched by position, so this order must follow the fields of DebugRegisters.
    c.regs = DebugRegisters{pick->pc, pick->ra, pick->sp, pick->gp};
    return c;
}

// Limits a dump to between 1 and 256 lines of 16 bytes.
uint32_t clampMemoryDumpBytes(uint32_t bytes) { return std::clamp<uint32_t>(bytes, 16, 4096); }

std::vector<MemoryDumpLine> memoryDumpLines(uint8_t* rdram, uint32_t address, uint32_t bytes) {
    // Rounds down to a 16-byte line and counts lines from there: address 0x1237 with 20 bytes
    // gives start 0x1230 and (20 + 15) / 16 = 2 lines, at 0x1230 and 0x1240.
    const uint32_t start = address & ~15u;
    const uint32_t count = (clampMemoryDumpBytes(bytes) + 15) / 16;
    std::vector<MemoryDumpLine> lines(count);
    for (uint32_t i = 0; i < count; ++i) {
        MemoryDumpLine& line = lines[i];
        // Unsigned arithmetic, so a dump that runs past 0xFFFFFFFF carries on at address 0.
        line.address = start + i * 16;
        const uint8_t* p = guestToHostPointer(rdram, line.address, 16);
        // A segment that is neither RDRAM nor the scratchpad shows RDRAM from its start.
        if (!p && !isScratchpadAddress(line.address)) p = guestToHostPointer(rdram, 0, 16);
        // The line keeps its address but is not marked valid, so memoryDumpText prints a marker
        // for it and the lines after it are still tried.
        if (!p) continue;
        line.valid = true;
        debuggerUnlockedRead([&] { std::memcpy(line.bytes, p, 16); });
    }
    return lines;
}

std::string memoryDumpText(const MemoryDumpLine& line) {
    // A full line takes 77 characters: 8 for the address, 2 for the colon and space, 48 of hex, a
    // space, and 16 characters between two bars.
    char text[96];
    if (!line.valid) {
        std::snprintf(text, sizeof(text), "%08X: <invalid>", line.address);
        return text;
    }
    char hex[49], chars[17];
    for (int i = 0; i < 16; ++i) {
        // Each byte writes three characters and a terminator that the next byte overwrites. The
        // last terminator lands at index 48, which is why hex has 49 elements.
        std::snprintf(hex + i * 3, 4, "%02X ", line.bytes[i]);
        // Only printable ASCII is shown as itself: 0x41 becomes A, while 0x0A and 0xFF become
        // dots.
        chars[i] = line.bytes[i] >= 32 && line.bytes[i] <= 126 ? char(line.bytes[i]) : '.';
    }
    chars[16] = 0;
    std::snprintf(text, sizeof(text), "%08X: %s |%s|", line.address, hex, chars);
    return text;
}

std::vector<size_t> gsHistoryRows(const std::vector<GSHistoryEntry>& history, bool currentFrameOnly, bool drawsOnly,
                                  uint64_t latestFrame) {
    std::vector<size_t> rows;
    // Compares before decrementing, so the unsigned index never goes below zero inside the loop:
    // three entries are visited as 2, 1, 0, and an empty history is not entered.
    for (size_t i = history.size(); i-- > 0;)
        if (gsHistoryEntryShown(history[i], currentFrameOnly, drawsOnly, latestFrame)) rows.push_back(i);
    return rows;
}

// The strings must match the entries of kDebuggerTabs exactly; a name with no branch here draws an
// empty tab.
void drawDebuggerTab(std::string_view tab, RuntimeDebuggerState& state, DebuggerSources& src) {
    if (tab == "CPU") drawCpuTab(state, src);
    else if (tab == "Threads") drawThreadsTab(src);
    else if (tab == "Kernel") drawKernelTab(src);
    else if (tab == "IOP/SIF") drawIopSifTab(src);
    else if (tab == "RPC History") drawRpcHistoryTab(src);
    else if (tab == "PAD") drawPadTab(src);
    else if (tab == "File/CD") drawFileCdTab(src);
    else if (tab == "GS") drawGsTab(src);
    else if (tab == "DMA/IO") drawDmaIoTab(src);
    else if (tab == "Logs") drawLogsTab();
    else if (tab == "Memory") drawMemoryTab(state, src);
}

void drawDebuggerWindow(RuntimeDebuggerState& state, DebuggerSources& src) {
    ImGui::SetNextWindowSize(ImVec2(780.0f, 620.0f), ImGuiCond_FirstUseEver);
    // The close button clears state.visible. Begin may return false for a collapsed window, and
    // the contents are then skipped, but End must still be called.
    if (ImGui::Begin("Runtime Debugger", &state.visible, ImGuiWindowFlags_MenuBar)) {
        if (ImGui::BeginMenuBar()) {
            ImGui::MenuItem("Registers", nullptr, &state.showRegisters);
            ImGui::EndMenuBar();
        }
        if (ImGui::BeginTabBar("debug-tabs")) {
            for (const char* tab : kDebuggerTabs) {
                // ImGui returns true only for the selected tab, so the other tabs' sources are not
                // read that frame. EndTabItem belongs only to a tab that was opened.
                if (!ImGui::BeginTabItem(tab)) continue;
                drawDebuggerTab(tab, state, src);
                ImGui::EndTabItem();
            }
            ImGui::EndTabBar();
        }
    }
    ImGui::End();
}

void initRuntimeDebugger(RuntimeDebuggerState* state) {
    // Makes repeated calls harmless: the backend is set up once until a shutdown clears the flag.
    if (!state || state->guiReady) return;
    setupGuiBackend(true);
    state->guiReady = true;
}

void drawRuntimeDebugger(RuntimeDebuggerState* state, PS2Runtime* runtime) {
    if (!state || !state->guiReady || !runtime) return;
    // Checked before the visibility test, or a hidden window could not be brought back with the
    // key.
    if (hostlayer::IsKeyPressed(hostlayer::KEY_F1)) state->visible = !state->visible;
    if (!state->visible) return;
    RuntimeSources sources(*runtime);
    // All early returns come before this call, so each begun frame reaches endGuiFrame. A hidden
    // debugger starts no GUI frame.
    beginGuiFrame();
    drawDebuggerWindow(*state, sources);
    endGuiFrame();
}

void shutdownRuntimeDebugger(RuntimeDebuggerState* state) {
    if (!state || !state->guiReady) return;
    shutdownGuiBackend();
    // Clearing the flag stops further drawing, turns a second shutdown into a no-op and lets
    // initRuntimeDebugger set the backend up again.
    state->guiReady = false;
}
