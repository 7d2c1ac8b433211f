// The report of a branch or call whose target has no translated function: one line
// with the registers, the words the usual culprits point at and the recent targets.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "runtime/function_tables.h"
#include "runtime/guest_calls.h"
#include "runtime/memory_map.h"

namespace {
using memory_map::kRdramSize;

// Built on the first call, and C++ makes that construction thread-safe, so the lock needs no
// start-up order.
std::mutex& reportMutex() {
    static std::mutex m;
    return m;
}

// A word of the report: the address is an RDRAM offset as it is (no segment folding).
// 64-bit addresses: a register near 4 GiB plus an offset must not wrap into RDRAM.
bool readReportWord(const uint8_t* rdram, uint64_t address, uint32_t& out) {
    // Cleared before the range check, so a word that can't be read prints as 0 instead of holding
    // an old value.
    out = 0;
    // The last word that passes starts at 0x1FFFFFC. A KSEG0 pointer such as 0x80100000 counts as
    // unreadable here, even though generated code would fold it.
    if (!rdram || address + 4 > kRdramSize) return false;
    // Built byte by byte in little-endian order, so a misaligned register value can still be
    // followed.
    out = static_cast<uint32_t>(rdram[address]) | (static_cast<uint32_t>(rdram[address + 1]) << 8) |
          (static_cast<uint32_t>(rdram[address + 2]) << 16) | (static_cast<uint32_t>(rdram[address + 3]) << 24);
    return true;
}

// Four consecutive words behind one pointer. The flag tells a real zero from a word that could not
// be read.
struct WordGroup {
    bool readable = false;
    uint32_t words[4] = {0, 0, 0, 0};
};

WordGroup readGroup(const uint8_t* rdram, uint32_t base, bool attempt) {
    WordGroup g;
    // A pointer that was not obtained gives four zeros and "no", so the report line keeps the same
    // fields in every case.
    if (!attempt) return g;
    bool all = true;
    // The &= does not short-circuit, so reading goes on after a failure. A base of 0x1FFFFF8
    // yields two real words, then two zeros, and readable ends up false.
    for (uint32_t k = 0; k < 4; ++k) all &= readReportWord(rdram, uint64_t{base} + 4 * k, g.words[k]);
    g.readable = all;
    return g;
}

void appendHex(std::string& out, const char* label, uint32_t value) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%s0x%x", label, value);
    out += buf;
}

void appendGroup(std::string& out, const char* readableLabel, const char* prefix, const WordGroup& g) {
    out += readableLabel;
    out += g.readable ? "yes" : "no";
    // Byte offsets in hex, so the last of the four words is labelled c.
    static const char* const kOffsets[4] = {"0", "4", "8", "c"};
    for (int k = 0; k < 4; ++k) {
        std::string label = std::string(" ") + prefix + "[" + kOffsets[k] + "]=";
        appendHex(out, label.c_str(), g.words[k]);
    }
}
}  // namespace

std::string formatMissingBranchTarget(PS2Runtime& runtime, const uint8_t* rdram, const R5900Context& ctx,
                                      uint32_t target, uint32_t sourcePc, int32_t kind, const char* mnemonic) {
    using namespace r5900;
    std::string line = "[guest-branch:missing-target] kind=";
    line += guestBranchKindName(kind);
    line += " op=";
    line += mnemonic ? mnemonic : "<unknown>";
    appendHex(line, " source=", sourcePc);
    appendHex(line, " target=", target);
    appendHex(line, " pc=", ctx.pc);
    static const struct {
        const char* label;
        int reg;
    } kRegs[] = {{" ra=", kRegRa}, {" sp=", kRegSp}, {" gp=", kRegGp}, {" a0=", kRegA0}, {" a1=", kRegA1},
                 {" a2=", kRegA2}, {" a3=", kRegA3}, {" s0=", 16},     {" s1=", 17},     {" v0=", kRegV0},
                 {" v1=", kRegV1}};
    for (const auto& r : kRegs) appendHex(line, r.label, guestGpr32(ctx, r.reg));

    const uint32_t a0 = guestGpr32(ctx, kRegA0);
    const uint32_t s0 = guestGpr32(ctx, 16);
    const WordGroup a0Group = readGroup(rdram, a0, true);
    const WordGroup s0Group = readGroup(rdram, s0, true);
    // Two pointers are followed one level: the word at s0 + 4 leads to the record group, and the
    // first word at a0 leads to the vtbl group.
    uint32_t recordAddress = 0, vtableAddress = 0;
    // The && order matters: recordAddress stays 0 unless all four words at s0 were readable. A
    // null pointer is not followed, because address 0 is valid RDRAM and would print unrelated
    // words.
    const bool haveRecord = s0Group.readable && readReportWord(rdram, uint64_t{s0} + 4, recordAddress) && recordAddress != 0;
    const bool haveVtable = a0Group.readable && a0Group.words[0] != 0;
    vtableAddress = a0Group.words[0];
    const WordGroup recordGroup = readGroup(rdram, recordAddress, haveRecord);
    const WordGroup vtableGroup = readGroup(rdram, vtableAddress, haveVtable);
    appendGroup(line, " a0Readable=", "a0", a0Group);
    appendGroup(line, " s0Readable=", "s0", s0Group);
    appendGroup(line, " recordReadable=", "record", recordGroup);
    appendGroup(line, " vtableReadable=", "vtbl", vtableGroup);
    line += " codeRegion=";
    line += runtime.memory().isInCodeRegion(target) ? "yes" : "no";
    line += " policy=" + std::to_string(runtime.missingCallPolicy);
    line += " trace=" + formatRecentTargets();
    return line;
}

void reportMissingBranchTarget(PS2Runtime& runtime, const uint8_t* rdram, R5900Context& ctx, uint32_t target,
                               uint32_t sourcePc, int32_t kind, const char* mnemonic) {
    const int32_t policy = runtime.missingCallPolicy;
    // The exchange lets one caller see 0, so racing threads produce a single report per runtime
    // until the flag is reset. The byte itself is not atomic, so concurrent accesses elsewhere
    // must go through atomic_ref too.
    const uint8_t already = std::atomic_ref<uint8_t>(runtime.missingTargetReported).exchange(1);
    if (already == 0) {
        const std::string line = formatMissingBranchTarget(runtime, rdram, ctx, target, sourcePc, kind, mnemonic);
        // Taken after the formatting, so the lock covers just the write.
        std::lock_guard<std::mutex> lock(reportMutex());
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    // Done on every call, reported or not, and after the formatting, so that the line's pc= field
    // shows the value from before the branch. Policy 0 then asks the runtime to stop; other values
    // just leave pc at the target.
    ctx.pc = target;
    if (policy == 0) runtime.requestStop();
}
