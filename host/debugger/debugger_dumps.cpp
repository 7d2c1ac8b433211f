/*
 * Writes the runtime log and a picture of the GS state to text files, and turns status numbers,
 * register addresses, pad bits and flags into readable labels. debugDumpPath makes a numbered file
 * name, and the two writers take a finished path. Both writers return false with a message when
 * opening or writing fails, and catch std::exception so that a failed dump does not end the
 * program. The only changing state kept between calls is the atomic dump counter.
 */
#include "host/debugger/debugger_dumps.h"

#include <imgui.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Shared by all names passed to debugDumpPath, so two dumps in one frame still get different
// files. It restarts with the process; a later run can therefore repeat a file name, and the
// writers truncate what is there.
std::atomic<uint32_t> gDumpCounter{0};

// Gives no "0x"; callers add it. A 64-bit value needs at most 16 digits and the terminator, so the
// buffer is large enough. The cast matches %llx on platforms where uint64_t is unsigned long.
std::string hx(uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof(b), "%llx", static_cast<unsigned long long>(v));
    return b;
}

std::string hx16(uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof(b), "%016llx", static_cast<unsigned long long>(v));
    return b;
}

// A uint8_t sent straight to a stream prints as a character, so 65 would show as "A"; through this
// it shows as 65. Wider values keep only their low 32 bits.
unsigned u(uint64_t v) { return static_cast<unsigned>(v); }

const char* historyKindName(uint8_t kind) {
    switch (kind) {
    case GS_HISTORY_GIF_TAG: return "GIF";
    case GS_HISTORY_REGISTER: return "REG";
    case GS_HISTORY_PRIMITIVE: return "DRAW";
    case GS_HISTORY_TRANSFER: return "XFER";
    case GS_HISTORY_PRESENT: return "PRESENT";
    default: return "?";
    }
}

const char* gifModeName(uint8_t flg) {
    static const char* const names[] = {"PACKED", "REGLIST", "IMAGE", "DISABLED"};
    return flg < 4 ? names[flg] : "?";
}

// Writes sixteen tab-separated cells in the order of the header row in writeGsDump. Cells that do
// not apply to the entry's kind hold "-", which keeps later columns in place. A new column has to
// be added in both functions.
void writeHistoryRow(std::ostream& o, const GSHistoryEntry& e) {
    o << e.seq << '\t' << e.frame << '\t' << e.tick << '\t' << historyKindName(e.kind) << '\t'
      << gsPrimName(e.prim.type) << '\t' << u(e.prim.ctxt) << '\t';
    o << "fbp=" << e.frameReg.fbp << "/fbw=" << e.frameReg.fbw << "/psm=0x" << hx(e.frameReg.psm) << '\t';
    o << "zbp=" << e.zbuf.zbp << "/psm=0x" << hx(e.zbuf.zpsm) << "/m=" << (e.zbuf.zmsk ? 1 : 0) << '\t';
    o << "0x" << hx(e.test) << '\t' << "0x" << hx(e.alpha) << '\t';
    // TW and TH are base-2 logarithms of the texture size: tw=8 and th=7 print as 256x128.
    o << "tbp=" << e.tex0.tbp0 << "/psm=0x" << hx(e.tex0.psm) << "/size=" << (1ull << e.tex0.tw) << 'x'
      << (1ull << e.tex0.th) << "/cbp=" << e.tex0.cbp << '\t';
    // Coordinates, depth and alpha are three cells, so the other branch must write three dashes.
    if (e.kind == GS_HISTORY_PRIMITIVE) {
        o << e.minX << ".." << e.maxX << '/' << e.minY << ".." << e.maxY << '\t' << e.minZ << ".." << e.maxZ << '\t'
          << u(e.minA) << ".." << u(e.maxA) << '\t';
    } else {
        o << "-\t-\t-\t";
    }
    switch (e.kind) {
    case GS_HISTORY_REGISTER:
        // The address is printed beside the name because gsRegisterName looks only at its low
        // eight bits and answers "?" for one it does not list.
        o << gsRegisterName(e.reg) << "(0x" << hx(e.reg) << ")=0x" << hx(e.value);
        break;
    case GS_HISTORY_TRANSFER:
        o << "TRXDIR=" << e.transferDirection << ' ' << e.transfer.rrw << 'x' << e.transfer.rrh
          << " pix=" << e.transferTotal << " sbp=" << e.transfer.sbp << " dbp=" << e.transfer.dbp;
        break;
    case GS_HISTORY_GIF_TAG:
        o << gifModeName(e.flg) << " nloop=" << e.nloop << " nreg=" << u(e.nreg) << " size=" << e.gifBytes;
        break;
    default: o << '-';
    }
    o << '\t';
    // A present has "-" in the detail cell and its data in this last one.
    if (e.kind == GS_HISTORY_PRESENT)
        o << e.width << 'x' << e.height << " display=" << e.displayFbp << " source=" << e.sourceFbp
          << " pref=" << (e.preferred ? 1 : 0);
    else
        o << '-';
    o << '\n';
}

}  // namespace

// Creates the folder, under the current working directory, but not the file. On failure `path` is
// left alone and no dump number is used up.
bool debugDumpPath(std::string_view name, uint64_t frame, std::string& path, std::string& error) {
    std::error_code ec;
    const fs::path folder = fs::absolute(fs::path("ps2_debug_dumps"), ec);
    // Runs only if the absolute path was found, so the single test below covers both steps. A
    // folder that already exists is not an error.
    if (!ec) fs::create_directories(folder, ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    const uint32_t number = gDumpCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    char file[160];
    // Name "gs", frame 300 and the fifth dump give "gs_frame_0000012C_0005.txt". The precision
    // argument is needed because a string_view need not end in a null. The frame is cut to 32
    // bits, and `name` must be short enough for the buffer, since snprintf drops the end, where
    // the number stands.
    std::snprintf(file, sizeof(file), "%.*s_frame_%08X_%04u.txt", static_cast<int>(name.size()), name.data(),
                  static_cast<unsigned>(frame), number);
    path = (folder / file).string();
    return true;
}

// The folder of `path` must already exist; unlike writeGsDump, this does not create it.
bool writeLogDump(const std::string& path, const std::vector<RuntimeLogEntry>& entries, const ImGuiTextFilter& filter,
                  std::string& error) {
    try {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) {
            error = "failed to open dump path";
            return false;
        }
        // Turned on only after the open was checked, so a failed open gives the plain message
        // above. From here a failed write throws to the handler below, which is why the single
        // writes are not tested.
        out.exceptions(std::ios::badbit | std::ios::failbit);
        out << "PS2 runtime log dump\n";
        // Counts all entries passed in, so it can exceed the number of rows once the filter has
        // dropped some.
        out << "entries=" << entries.size() << '\n';
        out << "filter=" << (filter.IsActive() ? filter.InputBuf : "<none>") << '\n';
        out << "ps2_log_txt=" << fs::absolute("ps2_log.txt").string() << '\n';
        out << "\nseq\ttext\n";
        for (const RuntimeLogEntry& e : entries) {
            if (!filter.PassFilter(e.text.c_str(), e.text.c_str() + e.text.size())) continue;
            out << e.sequence << '\t' << e.text;
            // Text may bring its own line end; one is added only when missing, which avoids both
            // joined rows and blank lines. empty() is tested first because back() on an empty
            // string is undefined.
            if (e.text.empty() || e.text.back() != '\n') out << '\n';
        }
        // Flushed while exceptions are on. Left to the destructor, a failure such as a full disk
        // would pass unnoticed and the function would still return true.
        out.flush();
        return true;
    } catch (const std::exception& ex) {
        error = ex.what();
        return false;
    }
}

// Copies the registers into plain values, so the dump text is built from fixed numbers. CSR goes
// through loadCsr, not the index operator used for the others. The reads happen one after another
// and do not form a single atomic picture.
GSDumpPrivRegs readGsDumpPrivRegs(const GSPrivRegs& r) {
    GSDumpPrivRegs p;
    p.pmode = r[GSPrivRegs::PMODE];
    p.smode2 = r[GSPrivRegs::SMODE2];
    p.dispfb1 = r[GSPrivRegs::DISPFB1];
    p.display1 = r[GSPrivRegs::DISPLAY1];
    p.dispfb2 = r[GSPrivRegs::DISPFB2];
    p.display2 = r[GSPrivRegs::DISPLAY2];
    p.bgcolor = r[GSPrivRegs::BGCOLOR];
    p.csr = r.loadCsr();
    p.imr = r[GSPrivRegs::IMR];
    p.busdir = r[GSPrivRegs::BUSDIR];
    p.siglblid = r[GSPrivRegs::SIGLBLID];
    return p;
}

// The two filters combine: with both on and latestFrame 120, a draw of frame 119 and a register
// write of frame 120 are hidden, while a draw of frame 120 is shown. With both off everything
// passes.
bool gsHistoryEntryShown(const GSHistoryEntry& e, bool currentFrameOnly, bool drawsOnly, uint64_t latestFrame) {
    if (currentFrameOnly && e.frame != latestFrame) return false;
    return !drawsOnly || e.kind == GS_HISTORY_PRIMITIVE;
}

std::string writeGsContextText(const char* title, const GSDrawContext& c) {
    std::ostringstream o;
    const GSTex0& t = c.tex0;
    const uint64_t test = c.test;
    o << title << '\n';
    o << "  FRAME  fbp=" << c.fbp << " fbw=" << c.fbw << " psm=0x" << hx(c.psm) << " fbmsk=0x" << hx(c.fbmsk) << '\n';
    o << "  ZBUF   zbp=" << c.zbp << " psm=0x" << hx(c.zpsm) << " zmask=" << (c.zmsk ? 1 : 0) << '\n';
    o << "  SCISSOR x=" << c.scax0 << ".." << c.scax1 << " y=" << c.scay0 << ".." << c.scay1 << '\n';
    o << "  TEX0   tbp0=" << t.tbp0 << " tbw=" << u(t.tbw) << " psm=0x" << hx(t.psm) << " size=" << (1ull << t.tw) << 'x'
      << (1ull << t.th) << " tcc=" << u(t.tcc) << " tfx=" << u(t.tfx) << " cbp=" << t.cbp << " cpsm=0x" << hx(t.cpsm)
      << " csm=" << u(t.csm) << " csa=" << u(t.csa) << " cld=" << u(t.cld) << '\n';
    o << "  XYOFFSET ofx=" << c.ofx << " ofy=" << c.ofy << '\n';
    // Prints the raw register, then its bit fields. For example 0x5000D gives ATE=1, ATST=6,
    // AREF=0x0, AFAIL=0, DATE=0, DATM=0, ZTE=1 and ZTST=2.
    o << "  TEST   0x" << hx16(test) << " ATE=" << (test & 1) << " ATST=" << ((test >> 1) & 7) << " AREF=0x"
      << hx((test >> 4) & 0xFF) << " AFAIL=" << ((test >> 12) & 3) << " DATE=" << ((test >> 14) & 1)
      << " DATM=" << ((test >> 15) & 1) << " ZTE=" << ((test >> 16) & 1) << " ZTST=" << ((test >> 17) & 3) << '\n';
    o << "  ALPHA  0x" << hx16(c.alpha) << '\n';
    o << "  TEX1   0x" << hx16(c.tex1) << '\n';
    o << "  CLAMP  0x" << hx16(c.clamp) << '\n';
    o << "  FBA    0x" << hx16(c.fba) << '\n';
    return o.str();
}

bool writeGsDump(const std::string& path, const GSDumpPrivRegs& p, const GSDebugSnapshot& s,
                 const std::vector<GSHistoryEntry>& history, bool currentFrameOnly, bool drawsOnly,
                 uint64_t latestFrame, std::string& error) {
    try {
        const fs::path file = fs::absolute(fs::path(path));
        std::error_code ec;
        if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
        // `ec` starts clear, so this also passes when there was no folder to create.
        if (ec) {
            error = ec.message();
            return false;
        }
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        if (!out) {
            error = "failed to open output file";
            return false;
        }
        out.exceptions(std::ios::badbit | std::ios::failbit);
        out << "PS2 Runtime GS debug dump\n";
        out << "path: " << file.string() << '\n';
        out << "latestFrame: " << latestFrame << '\n';
        out << "filters: currentFrameOnly=" << (currentFrameOnly ? 1 : 0) << " drawsOnly=" << (drawsOnly ? 1 : 0)
            << "\n\n";

        out << "[GS private registers]\n";
        // The labels are padded to one width, so the 16-digit values line up.
        const std::pair<const char*, uint64_t> regs[] = {
            {"PMODE    0x", p.pmode},   {"SMODE2   0x", p.smode2},   {"DISPFB1  0x", p.dispfb1},
            {"DISPLAY1 0x", p.display1}, {"DISPFB2  0x", p.dispfb2},  {"DISPLAY2 0x", p.display2},
            {"BGCOLOR  0x", p.bgcolor}, {"CSR      0x", p.csr},       {"IMR      0x", p.imr},
            {"BUSDIR   0x", p.busdir},  {"SIGLBLID 0x", p.siglblid},
        };
        for (const auto& [label, value] : regs) out << label << hx16(value) << '\n';
        out << '\n';

        const GSPrim& pr = s.prim;
        const GSTransferRegs& x = s.transfer;
        out << "[GS draw state]\n";
        out << "PRIM type=" << gsPrimName(pr.type) << " iip=" << u(pr.iip) << " tme=" << u(pr.tme) << " fge=" << u(pr.fge)
            << " abe=" << u(pr.abe) << " aa1=" << u(pr.aa1) << " fst=" << u(pr.fst) << " ctxt=" << u(pr.ctxt)
            << " fix=" << u(pr.fix) << '\n';
        out << "TEXA ta0=0x" << hx(s.ta0) << " aem=" << u(s.aem) << " ta1=0x" << hx(s.ta1)
            << " TEXCLUT cbw=" << u(s.texclut.cbw) << " cou=" << u(s.texclut.cou) << " cov=" << s.texclut.cov << '\n';
        out << "BITBLT sbp=" << x.sbp << " sbw=" << u(x.sbw) << " spsm=0x" << hx(x.spsm) << " dbp=" << x.dbp
            << " dbw=" << u(x.dbw) << " dpsm=0x" << hx(x.dpsm) << '\n';
        out << "TRXPOS ss=(" << x.ssax << ',' << x.ssay << ") ds=(" << x.dsax << ',' << x.dsay << ") dir=" << u(x.dir)
            << " TRXREG=" << x.rrw << 'x' << x.rrh << " TRXDIR=" << s.direction << " copied=" << s.copied << '/'
            << s.total << " at=(" << s.x << ',' << s.y << ")\n";
        out << "Host presentation has=" << u(s.readbackValid) << " size=" << s.readbackWidth << 'x' << s.readbackHeight
            << " displayFbp=" << s.readbackDisplayFbp << " sourceFbp=" << s.readbackSourceFbp
            << " preferred=" << u(s.readbackPreferred) << " lastDisplayBaseBytes=0x" << hx(s.lastDisplayBaseBytes)
            << " localToHostPending=" << s.pending << '\n';
        out << "Preferred source has=" << u(s.hasPreferredSource) << " frame fbp=" << s.preferredSource.base
            << " fbw=" << s.preferredSource.width << " psm=0x" << hx(s.preferredSource.psm)
            << " destFbp=" << s.preferredDestFbp << "\n\n";

        out << "[GS context state]\n";
        out << writeGsContextText("Context 0", s.contexts[0]) << writeGsContextText("Context 1", s.contexts[1]) << '\n';

        out << "[GS history]\n";
        out << "seq\tframe\ttick\tkind\tprim\tctx\tframe\tzbuf\ttest\talpha\ttex0\txy\tz\ta\tdetail\tpresent\n";
        // Goes backwards, so the last element of `history` becomes the first row. The header row
        // stays even when the filters leave no entries.
        for (auto it = history.rbegin(); it != history.rend(); ++it) {
            if (!gsHistoryEntryShown(*it, currentFrameOnly, drawsOnly, latestFrame)) continue;
            writeHistoryRow(out, *it);
        }
        out.flush();
        return true;
    } catch (const std::exception& ex) {
        error = ex.what();
        return false;
    }
}

// Takes a plain int so that a number outside the table gives "?" instead of reading past it. The
// enum overload casts to this one, so the table must follow the numbering of EeThreadStatus.
const char* threadStatusName(int status) {
    static const char* const names[] = {"RUN", "READY", "WAIT", "WAITSUSP", "SUSPEND", "DORMANT"};
    return status >= 0 && status < 6 ? names[status] : "?";
}
const char* threadStatusName(EeThreadStatus status) { return threadStatusName(static_cast<int>(status)); }

// The order must match EeWaitKind, whose overload casts to an index into this table.
const char* waitKindName(int kind) {
    static const char* const names[] = {"NONE", "SLEEP", "SEMA", "EVENT", "VSYNC", "EXTERNAL", "MPEG"};
    return kind >= 0 && kind < 7 ? names[kind] : "?";
}
const char* waitKindName(EeWaitKind kind) { return waitKindName(static_cast<int>(kind)); }

// Only the low byte counts: 0x104 is read as 4 and gives TRI_STRIP, while 7 and above give "?".
const char* gsPrimName(uint32_t type) {
    static const char* const names[] = {"POINT", "LINE", "LINE_STRIP", "TRI", "TRI_STRIP", "TRI_FAN", "SPRITE"};
    const uint32_t t = type & 0xFF;
    return t < 7 ? names[t] : "?";
}

// Only the low eight bits select the name, so 0x147 is read as 0x47, TEST_1. The endings _1 and _2
// tell the two drawing contexts apart.
const char* gsRegisterName(uint32_t address) {
    switch (address & 0xFF) {
    case 0x00: return "PRIM";
    case 0x01: return "RGBAQ";
    case 0x02: return "ST";
    case 0x03: return "UV";
    case 0x04: return "XYZF2";
    case 0x05: return "XYZ2";
    case 0x06: return "TEX0_1";
    case 0x07: return "TEX0_2";
    case 0x08: return "CLAMP_1";
    case 0x09: return "CLAMP_2";
    case 0x0C: return "XYZF3";
    case 0x0D: return "XYZ3";
    case 0x14: return "TEX1_1";
    case 0x15: return "TEX1_2";
    case 0x16: return "TEX2_1";
    case 0x17: return "TEX2_2";
    case 0x18: return "XYOFFSET_1";
    case 0x19: return "XYOFFSET_2";
    case 0x1A: return "PRMODECONT";
    case 0x1B: return "PRMODE";
    case 0x1C: return "TEXCLUT";
    case 0x3B: return "TEXA";
    case 0x40: return "SCISSOR_1";
    case 0x41: return "SCISSOR_2";
    case 0x42: return "ALPHA_1";
    case 0x43: return "ALPHA_2";
    case 0x47: return "TEST_1";
    case 0x48: return "TEST_2";
    case 0x4A: return "FBA_1";
    case 0x4B: return "FBA_2";
    case 0x4C: return "FRAME_1";
    case 0x4D: return "FRAME_2";
    case 0x4E: return "ZBUF_1";
    case 0x4F: return "ZBUF_2";
    case 0x50: return "BITBLTBUF";
    case 0x51: return "TRXPOS";
    case 0x52: return "TRXREG";
    case 0x53: return "TRXDIR";
    case 0x54: return "HWREG";
    case 0x60: return "SIGNAL";
    case 0x61: return "FINISH";
    case 0x62: return "LABEL";
    default: return "?";
    }
}

// Pad bits are active low, so a 0 bit means pressed and the loop skips the set ones. 0xFFFF gives
// "none"; 0xBFEF has bits 4 and 14 clear and gives "Up, Cross".
std::string padPressedNames(uint16_t buttons) {
    static const char* const names[16] = {"Select", "L3", "R3",  "Start",    "Up",     "Right", "Down",  "Left",
                                          "L2",     "R2", "L1",  "R1",       "Triangle", "Circle", "Cross", "Square"};
    std::string out;
    for (int bit = 0; bit < 16; ++bit) {
        if (buttons & (1u << bit)) continue;
        if (!out.empty()) out += ", ";
        out += names[bit];
    }
    return out.empty() ? "none" : out;
}

// Names follow table order: 0x12 gives "hle,server". A bit without an entry, such as 0x20, is
// passed over, and with no known bit the result is empty, not "none".
std::string rpcFlagNames(uint32_t flags) {
    static const std::pair<uint32_t, const char*> names[] = {
        {0x1, "nowait"},   {0x2, "hle"},        {0x4, "callback"},      {0x8, "bad-client"},
        {0x10, "server"}, {0x40, "unhandled"}, {0x80, "fallback-copy"}, {0x100, "fallback-zero"},
    };
    std::string out;
    for (const auto& [bit, name] : names) {
        if (!(flags & bit)) continue;
        if (!out.empty()) out += ',';
        out += name;
    }
    return out;
}

// Bytes 0x0A and 0xFF become "0A FF". `bytes` must have `count` readable bytes; a count of 0 gives
// an empty string without touching the pointer. Reserving three characters per byte covers two
// digits and a space, so the string does not grow again.
std::string hexBytes(const uint8_t* bytes, size_t count) {
    std::string out;
    out.reserve(count * 3);
    char b[4];
    for (size_t i = 0; i < count; ++i) {
        if (i) out += ' ';
        std::snprintf(b, sizeof(b), "%02X", unsigned(bytes[i]));
        out += b;
    }
    return out;
}

std::string showPathLine(std::string_view label, std::string_view path) {
    std::string out(label);
    out += ": ";
    out += path.empty() ? std::string_view("<empty>") : path;
    return out;
}

// One root is enough for initialized=1. The cwd lines repeat the base paths, and the device name
// is fixed text. With only the host root set, both cdrom lines end in "<empty>".
std::vector<std::string> pathResolverLines(const std::filesystem::path& hostRoot, const std::filesystem::path& cdRoot) {
    const bool configured = !hostRoot.empty() || !cdRoot.empty();
    return {"initialized=" + std::to_string(configured ? 1 : 0) + " cwdDevice=host0",
            showPathLine("host base", hostRoot.string()), showPathLine("cdrom base", cdRoot.string()),
            showPathLine("host cwd", hostRoot.string()), showPathLine("cdrom cwd", cdRoot.string())};
}
