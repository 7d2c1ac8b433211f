/*
 * Builds and draws the debugger tabs for IOP/SIF, RPC history, pads and files with Dear ImGui. A
 * draw function first takes by-value copies from IoDebuggerSources, so the counts and tables it
 * prints come from the same snapshot. Helpers with no ImGui calls turn those copies into rows, and
 * the draw functions print the rows through the shared section, table and cell widgets. The draw
 * functions must run inside an ImGui frame, between NewFrame and Render. The RPC checkboxes are
 * the state that survives from one frame to the next.
 */
#include "host/debugger/debugger_panels_io.h"

#include <imgui.h>

#include <algorithm>
#include <cstring>

#include "host/debugger/debugger_dumps.h"
#include "host/debugger/debugger_widgets.h"
#include "runtime/guest_memory_access.h"

namespace {

using namespace debugger_ui;

// The label is compared by its text, not its pointer. A null label is read as an empty string, so
// such an entry is simply not a CallRpc.
bool isCallRpc(const ps2_stubs::SifRpcHistoryEntry& e) { return std::strcmp(e.label ? e.label : "", "CallRpc") == 0; }

// ImGui's checkboxes keep no value of their own, so the choices live here between frames. At start
// the history shows everything and the tracer shows just the unhandled calls.
bool gOnlyCallRpc = false, gHideBind = false, gOnlyUnhandled = true;

}  // namespace

// The word must fit the 68-byte buffer: offset 64 reads bytes 64 to 67, while 65 gives 0. The
// limit is the buffer, not the length that was copied, so an offset past a 40-byte client record
// reads the zeros left there. memcpy also allows an unaligned offset.
uint32_t GuestRecordCopy::word(uint32_t offset) const {
    uint32_t v = 0;
    if (valid && offset + 4 <= sizeof(bytes)) std::memcpy(&v, bytes + offset, 4);
    return v;
}

// The length is capped at the buffer's 68 bytes, and the part of the buffer beyond a shorter
// record keeps its initial zeros.
GuestRecordCopy copyGuestRecord(uint8_t* rdram, uint32_t address, uint32_t bytes) {
    GuestRecordCopy c;
    bytes = std::min<uint32_t>(bytes, sizeof(c.bytes));
    // Address 0 stands for "no record", so it returns invalid and zeroed before guest memory is
    // touched.
    if (address == 0) return c;
    // Only a record wholly inside one region is read; the rest show 0.
    c.valid = readGuestBytes(rdram, address, c.bytes, bytes);
    // Clears whatever a failed read may have left behind, so the bytes agree with valid being
    // false.
    if (!c.valid) std::memset(c.bytes, 0, sizeof(c.bytes));
    return c;
}

// Called once per table row with a linear search through the services, which suits short lists.
// The result is a copy and does not depend on the status staying alive.
std::string hleServiceName(const qorv::iop::IopCoreStatus& status, uint32_t sid) {
    // A disabled service is passed over even when it lists the SID, so a later enabled service
    // with the same SID can still give the name.
    for (const auto& s : status.services)
        if (s.enabled && std::find(s.sids.begin(), s.sids.end(), sid) != s.sids.end()) return s.name;
    return {};
}

// A service with three SIDs yields three rows that repeat its name, active state and metrics. The
// rows follow the order of the services and of their SID lists.
std::vector<HleServiceRow> hleServiceRows(const qorv::iop::IopCoreStatus& status,
                                          const std::vector<IopSifServerRow>& servers) {
    std::vector<HleServiceRow> rows;
    // 32 bytes hold the longest text written here: a 64-bit value takes at most 20 decimal digits,
    // or 18 characters as hex with its prefix.
    char b[32];
    for (const auto& s : status.services) {
        std::string metrics;
        for (const auto& st : s.stats) {
            // The separator goes in front of each stat but the first. Stats a=3 and b=31, the
            // second marked hex, become "a=3, b=0x1f".
            if (!metrics.empty()) metrics += ", ";
            if (st.hex)
                std::snprintf(b, sizeof(b), "0x%llx", (unsigned long long)st.value);
            else
                std::snprintf(b, sizeof(b), "%llu", (unsigned long long)st.value);
            metrics.append(st.key).append("=").append(b);
        }
        if (metrics.empty()) metrics.push_back('-');
        const std::string active = s.enabled ? "yes" : "no";
        // With no SID to print or look up, the SID and EE server columns get "-" and the last
        // column holds the number of stats instead of their text. The continue keeps the service
        // from also reaching the SID loop.
        if (s.sids.empty()) {
            rows.push_back({s.name, active, "-", "-", std::to_string(s.stats.size())});
            continue;
        }
        for (uint32_t sid : s.sids) {
            std::snprintf(b, sizeof(b), "0x%08X", sid);
            // Says whether the server list holds the same SID too. This is independent of the
            // Active column, so a disabled service can still show "yes" here.
            const bool ee = std::any_of(servers.begin(), servers.end(), [&](const IopSifServerRow& r) { return r.sid == sid; });
            rows.push_back({s.name, active, b, ee ? "yes" : "no", metrics});
        }
    }
    return rows;
}

// Takes the vector by value, so sorting and erasing work on the function's own copy. A caller that
// still needs its records passes them plainly, one that is done with them moves them in.
std::vector<ps2_stubs::SifRpcHistoryEntry> rpcHistoryRows(std::vector<ps2_stubs::SifRpcHistoryEntry> used,
                                                          bool onlyCallRpc, bool hideBindRegisterInit) {
    // Higher sequence numbers are newer and come first. remove_if keeps the order of the entries
    // that stay, so the filter below needs no second sort.
    std::sort(used.begin(), used.end(), [](const auto& a, const auto& b) { return a.sequence > b.sequence; });
    if (onlyCallRpc || hideBindRegisterInit)
        used.erase(std::remove_if(used.begin(), used.end(), [](const auto& e) { return !isCallRpc(e); }), used.end());
    return used;
}

// Keeps the order of its input, so newest-first rows stay newest first. An entry passes when it is
// a CallRpc and either the filter is off or its unserved flag is set.
std::vector<ps2_stubs::SifRpcHistoryEntry> rpcTracerRows(const std::vector<ps2_stubs::SifRpcHistoryEntry>& rows,
                                                         bool onlyUnhandled) {
    std::vector<ps2_stubs::SifRpcHistoryEntry> out;
    for (const auto& e : rows)
        if (isCallRpc(e) && (!onlyUnhandled || (e.flags & ps2_stubs::kSifRpcFlagUnserved))) out.push_back(e);
    return out;
}

void drawIopSifTab(IoDebuggerSources& src) {
    const IopSifCopy c = src.iopSif();
    section("IOP / SIF modules");
    // count_if returns a signed difference type, so the cast makes the value match the %zu in the
    // line below.
    const size_t loaded = size_t(std::count_if(c.modules.begin(), c.modules.end(), [](const auto& m) { return m.loaded; }));
    ImGui::Text("Tracked modules: %zu loaded=%zu nextId=%d moduleLogs=%u", c.modules.size(), loaded, c.nextModuleId,
                c.moduleLogs);
    ImGui::TextDisabled("This table is fed by SifLoadModule/SifLoadModuleBuffer/SifStopModule tracking.");
    // EndTable may be called only when the table was really begun, so it sits inside the if here
    // and in the tables below. The height of 180 makes the table scroll inside itself instead of
    // pushing the later sections down.
    if (beginTable("iop_modules", {"ID", "Loaded", "Refs", "Key", "Path"}, 180.0f)) {
        for (const auto& m : c.modules) {
            ImGui::TableNextRow();
            cell("%d", m.id);
            cellText(m.loaded ? "yes" : "no");
            cell("%u", unsigned(m.refCount));
            cellText(m.normalizedPath);
            cellText(m.path);
        }
        ImGui::EndTable();
    }
    section("qorvIOP HLE services");
    if (beginTable("iop_hle_services", {"Service", "Active", "SID", "EE server", "Metrics"})) {
        for (const HleServiceRow& r : hleServiceRows(c.status, c.servers)) {
            ImGui::TableNextRow();
            cellText(r.name), cellText(r.active), cellText(r.sid), cellText(r.eeServer), cellText(r.metrics);
        }
        ImGui::EndTable();
    }
    // The text goes through "%s" because TextDisabled takes a format, and a percent sign in a
    // diagnostic would otherwise be read as one.
    for (const std::string& line : c.status.diagnostics) ImGui::TextDisabled("%s", line.c_str());
    section("SIF RPC state");
    // This runtime keeps no packet or server index: those columns stay 0.
    ImGui::Text("initialized=%u servers=%zu clients=%zu nextId=%u packetIndex=%u serverIndex=%u activeQueue=0x%08X",
                unsigned(c.initialised), c.servers.size(), c.clients.size(), c.nextId, 0u, 0u, c.activeQueue);
    if (beginTable("rpc_servers", {"SID", "Name", "sd*", "func", "buf", "size", "cfunc", "queue", "recv", "rpc#"}, 180.0f)) {
        for (const IopSifServerRow& s : c.servers) {
            // The SID and record address come from the runtime's row, the other numbers from the
            // guest record by byte offset. A record that could not be read shows zeros there, not
            // an error.
            const GuestRecordCopy& r = s.copy;
            ImGui::TableNextRow();
            cell("0x%08X", s.sid);
            cellText(hleServiceName(c.status, s.sid));
            cell("0x%08X", s.record);
            cell("0x%08X", r.word(4));
            cell("0x%08X", r.word(8));
            // Shown as signed, so a stored 0xFFFFFFFF reads as -1. The same holds for the receive
            // size and the RPC number below.
            cell("%d", int32_t(r.word(12)));
            cell("0x%08X", r.word(16));
            cell("0x%08X", r.word(64));
            cell("0x%08X/%d", r.word(40), int32_t(r.word(44)));
            cell("%d", int32_t(r.word(36)));
        }
        ImGui::EndTable();
    }
    if (beginTable("rpc_clients", {"client*", "SID", "Name", "Busy", "LastRpc", "cmd", "buf", "cbuf", "server*"}, 160.0f)) {
        for (const IopSifClientRow& cl : c.clients) {
            // SID, busy flag and last RPC are the runtime's own values, while the last four
            // columns are guest words. The highest offset used, 36, ends at byte 40, which is
            // exactly kGuestClientRecordBytes.
            const GuestRecordCopy& r = cl.copy;
            ImGui::TableNextRow();
            cell("0x%08X", cl.record);
            cell("0x%08X", cl.sid);
            cellText(hleServiceName(c.status, cl.sid));
            cell("%u", unsigned(cl.busy));
            cell("0x%08X", cl.lastRpc);
            cell("0x%08X", r.word(16));
            cell("0x%08X", r.word(20));
            cell("0x%08X", r.word(24));
            cell("0x%08X", r.word(36));
        }
        ImGui::EndTable();
    }
}

void drawRpcHistoryTab(IoDebuggerSources& src) {
    // Passed by reference and filled in by rpcHistory, so it has no meaning before the next line
    // has run.
    uint64_t nextSeq = 0;
    std::vector<ps2_stubs::SifRpcHistoryEntry> used = src.rpcHistory(nextSeq);
    // The size is taken before the vector is moved away below, since a moved-from vector has no
    // dependable contents.
    const size_t captured = used.size();
    const qorv::iop::IopCoreStatus status = src.iopStatus();
    // Sorted but unfiltered. The tracer and the history table both start from this list, so the
    // history checkboxes cannot hide rows from the tracer.
    const auto all = rpcHistoryRows(std::move(used), false, false);
    ImGui::Text("RPC events: %zu captured, nextSeq=%llu", captured, (unsigned long long)nextSeq);
    ImGui::TextDisabled("Ring buffer fed by SifInitRpc/SifBindRpc/SifRegisterRpc/SifCallRpc.");
    // The checkboxes are handled before the tables are built, so a click already changes the rows
    // of the same frame.
    ImGui::Checkbox("Only CallRpc", &gOnlyCallRpc);
    ImGui::SameLine();
    ImGui::Checkbox("Hide bind/register/init", &gHideBind);
    section("IOP/RPC tracer");
    ImGui::TextDisabled(
        "Unhandled rows are RPC calls that no HLE service or EE server callback consumed; the runtime used copy/zero "
        "fallback.");
    ImGui::Checkbox("Only unhandled", &gOnlyUnhandled);
    if (beginTable("iop_rpc_tracer", {"Seq", "SID", "Name", "Rpc#", "PC", "Send", "Recv", "Send[0..15]", "Recv[0..15]"},
                   220.0f)) {
        for (const auto& e : rpcTracerRows(all, gOnlyUnhandled)) {
            ImGui::TableNextRow();
            cell("%llu", (unsigned long long)e.sequence);
            cell("0x%08X", e.sid);
            cellText(hleServiceName(status, e.sid));
            cell("0x%08X", e.function);
            cell("0x%08X", e.pc);
            cell("0x%08X/%u", e.sendAddr, e.sendSize);
            cell("0x%08X/%u", e.recvAddr, e.recvSize);
            // Prints the bytes stored in the history record, not what guest memory holds now. With
            // 5 bytes captured 5 are shown, with 40 captured the first 16.
            cellText(hexBytes(e.sendHead.data(), std::min<size_t>(e.sendCaptured, 16)));
            cellText(hexBytes(e.recvHead.data(), std::min<size_t>(e.recvCaptured, 16)));
        }
        ImGui::EndTable();
    }
    // Returning here is fine because the table is the last thing in the tab, and EndTable must not
    // follow a table that was not begun.
    if (!beginTable("rpc_history", {"Seq", "Op", "TID", "PC", "RA", "SID", "Name", "Rpc#", "Client", "Server", "Send",
                                    "SSize", "Recv", "RSize", "ResultPtr", "Mode", "EndFunc", "EndParam", "Sema", "Flags"},
                    360.0f))
        return;
    // The list is passed as a copy, so ticking a filter never shrinks the list it is made from.
    for (const auto& e : rpcHistoryRows(all, gOnlyCallRpc, gHideBind)) {
        ImGui::TableNextRow();
        cell("%llu", (unsigned long long)e.sequence);
        // The const char* form of cellText needs a real string to measure, so a null label becomes
        // an empty cell.
        cellText(e.label ? e.label : "");
        cell("%u", e.thread);
        cell("0x%08X", e.pc);
        cell("0x%08X", e.ra);
        cell("0x%08X", e.sid);
        cellText(hleServiceName(status, e.sid));
        cell("0x%08X", e.function);
        cell("0x%08X", e.client);
        cell("0x%08X", e.server);
        cell("0x%08X", e.sendAddr);
        cell("%u", e.sendSize);
        cell("0x%08X", e.recvAddr);
        cell("%u", e.recvSize);
        cell("0x%08X", e.source);
        cell("0x%08X", e.mode);
        cell("0x%08X", e.endFunc);
        cell("0x%08X", e.endParam);
        cell("0x%08X", e.semaphore);
        cellText(rpcFlagNames(e.flags));
    }
    ImGui::EndTable();
}

void drawPadTab(IoDebuggerSources& src) {
    const PadDebugState p = src.pad();
    section("PAD global state");
    ImGui::Text("override=%u readLogCount=%d", unsigned(p.overrideOn), 0);
    ImGui::SameLine();
    ImGui::Text("override buttons=0x%04X lx=%u ly=%u rx=%u ry=%u", p.overrideButtons, p.overrideLx, p.overrideLy,
                p.overrideRx, p.overrideRy);
    ImGui::Text("override pressed: %s", padPressedNames(p.overrideButtons).c_str());
    if (beginTable("pad_ports", {"Port", "Slot", "Open", "Mode", "Pressure", "Req", "DMA", "Read#", "ReadAddr", "Source",
                                 "Buttons raw", "Pressed", "LX/LY", "RX/RY", "Mask"})) {
        // The row number is the port number. The slot column is a fixed 0, as the copied pad state
        // is indexed by port alone.
        for (size_t i = 0; i < p.ports.size(); ++i) {
            const PadDebugPort& q = p.ports[i];
            ImGui::TableNextRow();
            cell("%zu", i);
            cell("%u", 0u);
            cell("%u", unsigned(q.open));
            cellText(q.analog ? "analog" : "digital");
            cell("%u", unsigned(q.pressure));
            cell("0x%08X", q.requestState);
            cell("0x%08X", q.dmaAddress);
            cell("%u", q.readCount);
            cell("0x%08X", q.lastBufferAddress);
            // "override" needs both the switch to be on now and the port's last read to have used
            // it. Once the switch is off, the same port shows "backend" if readOnce is set, else
            // "fallback".
            cellText(p.overrideOn && q.readFromOverride ? "override" : q.readOnce ? "backend" : "fallback");
            cell("0x%04X", q.lastButtons);
            cellText(padPressedNames(q.lastButtons));
            cell("%u/%u", q.lastLx, q.lastLy);
            cell("%u/%u", q.lastRx, q.lastRy);
            cell("0x%04X", q.buttonInfoMask);
        }
        ImGui::EndTable();
    }
    section("Last scePadRead bytes");
    for (size_t i = 0; i < p.ports.size(); ++i) {
        std::string bytes;
        char b[4];
        // Two hex digits, a space and the terminator fill the 4-byte buffer exactly: 0x5A becomes
        // "5A ". A longer format would be cut off.
        for (uint8_t v : p.ports[i].lastReply) std::snprintf(b, sizeof(b), "%02X ", v), bytes += b;
        ImGui::Text("port=%zu slot=%zu ok=%u data:", i, size_t(0), unsigned(p.ports[i].readOnce));
        ImGui::SameLine();
        ImGui::TextUnformatted(bytes.c_str());
    }
    section("PS2 active-low button layout");
    ImGui::TextUnformatted("byte[2:3] raw is active-low: 0 means pressed, 1 means released.");
    ImGui::TextUnformatted("bits: Select,L3,R3,Start,Up,Right,Down,Left,L2,R2,L1,R1,Triangle,Circle,Cross,Square");
}

void drawFileCdTab(IoDebuggerSources& src) {
    const FileCdCopy c = src.fileCd();
    // The temporary string made by showPathLine lives until the call ends, so its c_str is valid
    // for the draw. TextUnformatted prints a percent sign in a path as it is.
    auto pathLine = [](const char* label, const std::filesystem::path& p) {
        ImGui::TextUnformatted(showPathLine(label, p.string()).c_str());
    };
    section("Runtime IO paths");
    pathLine("ELF", c.paths.bootExecutable);
    pathLine("ELF dir", c.paths.baseFolder);
    pathLine("Host root", c.paths.hostRoot);
    pathLine("CD root", c.paths.cdRoot);
    pathLine("CD image", c.paths.discImage);
    pathLine("MC root", c.paths.mc0Folder);
    section("PS2 path resolver");
    for (const std::string& line : pathResolverLines(c.paths.hostRoot, c.paths.cdRoot))
        ImGui::TextUnformatted(line.c_str());
    section("FileIO descriptors");
    ImGui::Text("Open VFS descriptors: %zu", c.files.size());
    if (beginTable("fileio_fds", {"FD", "Device", "Path"})) {
        for (const OpenFileInfo& f : c.files) {
            ImGui::TableNextRow();
            cell("%d", f.descriptor);
            cellText(f.device);
            cellText(f.guestPath);
        }
        ImGui::EndTable();
    }
    // A reference into the local copy c, so it stays valid and unchanged until the tab is drawn.
    const CdvdDebugSnapshot& d = c.cdvd;
    section("CDVD / sceCd state");
    ImGui::Text("initialized=%u lastError=%d mode=0x%08X streamingLbn=0x%08X endLbn=0x%08X nextPseudoLbn=0x%08X",
                unsigned(d.initialized), d.lastError, d.mode, d.streamingLbn, d.endLbn, d.nextPseudoLbn);
    // These values pass through C varargs, so the casts must match the format: flags as unsigned,
    // the image size as unsigned long long, the index counts as size_t.
    ImGui::Text("imageValid=%u imageSize=%llu leafIndexBuilt=%u leafIndex=%zu looseIndex=%zu registeredFiles=%zu",
                unsigned(d.imageValid), (unsigned long long)d.imageSize, unsigned(d.leafIndexBuilt), size_t(d.leafIndex),
                size_t(d.looseIndex), d.rows.size());
    pathLine("CD resolved root", d.resolvedRoot);
    ImGui::Text("CD image path: %s", d.cdImagePath.string().c_str());
    ImGui::Text("CD image size path: %s", d.imageSizePath.string().c_str());
    ImGui::Text("CD leaf index root: %s", d.leafIndexRoot.string().c_str());
    if (beginTable("cd_files", {"Key", "Base LBN", "End LBN", "Sectors", "Bytes", "Host path"}, 180.0f)) {
        for (const CdFileRow& r : d.rows) {
            ImGui::TableNextRow();
            cellText(r.key);
            cell("0x%08X", r.baseLbn);
            // The end is exclusive: a file at 0x100 with 8 sectors occupies 0x100 to 0x107 and
            // shows 0x108.
            cell("0x%08X", r.baseLbn + r.sectors);
            cell("%u", r.sectors);
            cell("%u", r.bytes);
            cellText(r.hostPath.string());
        }
        ImGui::EndTable();
    }
    const MemcardDebugSnapshot& m = c.memcard;
    section("Memory card state");
    ImGui::Text("lastCmd=0x%X lastResult=%d nextFd=%d cvCursor=%d openFiles=%zu", m.lastCmd, m.lastResult, m.nextFd,
                m.cvCursor, m.openFiles.size());
    if (beginTable("mc_ports", {"Port", "Formatted", "Current dir", "Host root"})) {
        for (const MemcardPortSnapshot& port : m.ports) {
            ImGui::TableNextRow();
            cell("%d", port.port);
            cellText(port.formatted ? "yes" : "no");
            cellText(port.currentDir);
            cellText(port.hostRoot.string());
        }
        ImGui::EndTable();
    }
    // The open files come from the memory card snapshot and are listed apart from the FileIO
    // descriptors above.
    if (beginTable("mc_open_files", {"FD", "Port", "Host path"}, 120.0f)) {
        for (const MemcardOpenFileSnapshot& f : m.openFiles) {
            ImGui::TableNextRow();
            cell("%d", f.descriptor);
            cell("%d", f.port);
            cellText(f.hostPath.string());
        }
        ImGui::EndTable();
    }
}
