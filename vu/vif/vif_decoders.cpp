/*
 * Runs the command streams of the two VIF units. A decode loop takes one 32-bit word at a time,
 * records it in the unit's registers and hands it to that unit's command switch. The switch
 * changes registers, starts programs, or passes payload to micro memory, the UNPACK routines or
 * the GIF, and moves the shared stream cursor past what it used. A false result from a command
 * ends the loop. A DIRECT that ends inside an IMAGE packet leaves a count in the machine, which
 * the next DIRECT pays off before its data is read as tagged packets.
 */
#include "vu/vif/vif_decoders.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "app/app_env.h"
#include "runtime/vif_machine_port.h"

namespace {

// Both sizes are in bytes, like the MPG destinations compared with them.
constexpr uint32_t kVu1MicroSize = 0x4000;
constexpr uint32_t kVu0MicroSize = 0x1000;
constexpr uint64_t kTraceLineCap = 80;

bool vif1TraceOn() {
    // Read once per process: changing the environment after the first call has no effect.
    static const bool on = envOn(app_env::kVerboseLogs);
    return on;
}
bool vif1ProfileOn() {
    static const bool on = envOn(app_env::kProfile);
    return on;
}

uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

struct Stream {
    const uint8_t* data;
    uint32_t length;
    uint32_t pos;
    // Needs pos <= length, or the unsigned difference wraps; so every advance is checked against
    // it first.
    uint32_t left() const { return length - pos; }
    // Skips `bytes` of payload; false when that passes the end (processing ends).
    bool skip(uint64_t bytes) {
        if (bytes > left()) return false;
        pos += static_cast<uint32_t>(bytes);
        return true;
    }
};

void traceCommand(uint32_t pos, uint32_t word) {
    if (!vif1TraceOn()) return;
    std::atomic<uint64_t>& lines = vif1CmdLogLines();
    uint64_t seen = lines.load(std::memory_order_relaxed);
    do {
        // A failed exchange reloads seen, so the cap is tested again and the counter stops at
        // exactly 80.
        if (seen >= kTraceLineCap) return;
    } while (!lines.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed));
    std::fprintf(stderr, "[vif1:cmd] pos=0x%04x raw=0x%08x opcode=0x%02x num=%u imm=0x%04x\n", pos, word,
                 (word >> 24) & 0x7F, (word >> 16) & 0xFF, word & 0xFFFF);
}

// STMASK, STROW, STCOL: the whole payload or nothing.
bool readWords(Stream& s, uint32_t* out, uint32_t words) {
    // A short payload leaves registers and position as they were, and the false result ends the
    // stream.
    if (s.left() < words * 4) return false;
    std::memcpy(out, s.data + s.pos, words * 4);
    s.pos += words * 4;
    return true;
}

bool unpackCommand(VifMachinePort& machine, int unit, Stream& s, uint32_t cmd, uint32_t imm, uint32_t num,
                   UnpackRoute route) {
    VifRegisters& regs = machine.vifRegisters(unit);
    // The size depends on the cycle register, so an STCYCL must have run before the UNPACK it is
    // meant for.
    const UnpackSize size = unpackSize(cmd, num, regs.cycle);
    if (size.consumed > s.left()) return false;  // cut off: nothing written
    // Without data memory the payload is still passed over, so the next command word is found in
    // the right place.
    if (uint8_t* mem = machine.vuDataMemory(unit)) {
        if (unit == 1) unpackVif1(regs, cmd, imm, num, s.data + s.pos, mem, route);
        else unpackVif0(regs, cmd, imm, num, s.data + s.pos, mem);
    }
    s.pos += size.consumed;
    return true;
}

// MSCAL/MSCALF/MSCNT on VIF1: TOP and ITOP go to the program, the UNPACK base swaps.
void vif1ProgramStart(VifMachinePort& machine, VifRegisters& regs, bool start, uint32_t imm) {
    // TOP takes the old base before the swap, and DBF is tested before it is toggled. With BASE
    // 0x100, OFST 0x80, TOPS 0x100 and DBF clear, the first start passes TOP 0x100 and leaves TOPS
    // at 0x180; the second passes 0x180 and goes back to 0x100.
    regs.top = regs.tops & 0x3FF;
    regs.itop = regs.itops & 0x3FF;
    regs.tops = (regs.stat & kVifStatDbf) ? regs.base : (regs.base + regs.ofst) & 0x3FF;
    regs.stat ^= kVifStatDbf;
    if (start) machine.startVu(1, imm * 8, regs.top, regs.itop);
    else machine.continueVu(1, regs.top, regs.itop);
}

bool vif1Mpg(VifMachinePort& machine, Stream& s, uint32_t imm, uint32_t num) {
    const uint32_t dest = imm * 8;
    // Counted in 8-byte instructions; a num of 0 means 256 of them, 2048 bytes.
    const uint32_t size = (num ? num : 256) * 8;
    uint8_t* micro = machine.vuMicroMemory(1);
    if (micro && dest < kVu1MicroSize) {
        // Cuts the write at the end of micro memory instead of wrapping it: imm 0x7F0 gives dest
        // 0x3F80, so of 256 bytes only 128 are stored.
        const uint32_t n = std::min(size, kVu1MicroSize - dest);
        // Comparing first keeps a microprogram uploaded every frame from invalidating
        // the decode cache and the compiled blocks built on it.
        if (n <= s.left() && std::memcmp(micro + dest, s.data + s.pos, n) != 0) {
            std::memcpy(micro + dest, s.data + s.pos, n);
            machine.noteMicroMemoryChanged(1);
        }
    }
    // Skips the full size, not n, because the stream carries the whole payload even when less or
    // none of it is stored.
    return s.skip(size);
}

bool vif0Mpg(VifMachinePort& machine, Stream& s, uint32_t imm, uint32_t num) {
    // The mask keeps dest at 0xFF8 or below, so the subtraction from the memory size cannot wrap.
    const uint32_t dest = (imm & 0x1FF) * 8;
    const uint32_t size = (num ? num : 256) * 8;
    if (uint8_t* micro = machine.vuMicroMemory(0)) {
        const uint32_t n = std::min(size, kVu0MicroSize - dest);
        if (n <= s.left()) {
            // There is no comparison as on VIF1: an upload of identical code is reported as a
            // change too.
            std::memcpy(micro + dest, s.data + s.pos, n);
            machine.noteMicroMemoryChanged(0);
        }
    }
    return s.skip(size);
}

// Finds an IMAGE (or FLG 3) packet that runs past the end of a PATH2 transfer and
// remembers how much of it later DIRECT data still owes. EOP is not looked at: the
// walk goes on across packets.
void walkDirectTags(VifMachinePort& machine, const uint8_t* bytes, uint32_t count, bool hl) {
    // Stays a multiple of 16, as does count, so the remainder worked out below is a whole number
    // of quadwords.
    uint32_t offset = 0;
    while (offset + 16 <= count) {
        const uint64_t tag = load64(bytes + offset);
        offset += 16;
        const uint64_t nloop = tag & 0x7FFF;
        const uint32_t flg = static_cast<uint32_t>(tag >> 58) & 3;
        uint64_t nreg = (tag >> 60) & 0xF;
        // The 4-bit NREG field writes 16 registers as 0.
        if (nreg == 0) nreg = 16;
        uint64_t size;
        if (flg == 0) size = nloop * nreg * 16;
        else if (flg == 1) size = (nloop * nreg * 8 + 15) & ~uint64_t{15};
        else size = nloop * 16;
        const uint32_t left = count - offset;
        if (size > left) {
            if (flg >= 2) {
                // With five quadwords sent and an IMAGE tag of NLOOP 10 first, four data quadwords
                // are here and 6 stay owed. Other formats that are cut off leave the count
                // untouched.
                machine.pendingDirectImageQwords() = static_cast<uint32_t>((size - left) / 16);
                machine.pendingDirectImageHl() = hl ? 1 : 0;
            }
            return;
        }
        offset += static_cast<uint32_t>(size);
    }
}

bool vif1Direct(VifMachinePort& machine, Stream& s, uint32_t imm, bool hl) {
    // An immediate of 0 stands for 65536 quadwords.
    const uint32_t count = imm ? imm : 65536;
    const uint32_t available = s.left() / 16;
    const uint32_t n = std::min(count, available);
    if (n) {
        const uint8_t* p = s.data + s.pos;
        uint32_t qwords = n;
        if (const uint32_t pending = machine.pendingDirectImageQwords()) {
            // Quadwords owed to the earlier IMAGE packet come first and must not be read as tags.
            // With 6 owed and 10 here, 6 continue the image and 4 go out as a packet of their own.
            const uint32_t k = std::min(n, pending);
            continueDirectImage(machine, p, k);
            p += static_cast<size_t>(k) * 16;
            qwords -= k;
        }
        if (qwords) {
            machine.submitGifPacket(2, p, qwords * 16, true, hl);
            // The walk starts behind the continuation, where a GIF tag is expected. Data left over
            // means the old debt is paid, so a new count overwrites nothing.
            walkDirectTags(machine, p, qwords * 16, hl);
        }
        s.pos += n * 16;
    }
    return count <= available;  // the rest of the data is not awaited
}

// One VIF1 command; false ends processing.
bool vif1Command(VifMachinePort& machine, Stream& s, uint32_t word, UnpackRoute route) {
    VifRegisters& regs = machine.vifRegisters(1);
    const uint32_t cmd = (word >> 24) & 0x7F;
    const uint32_t num = (word >> 16) & 0xFF;
    const uint32_t imm = word & 0xFFFF;
    switch (cmd) {
    case 0x00: return true;                                    // NOP
    // Kept raw: CL is the low byte and WL the next one, split again at each UNPACK.
    case 0x01: regs.cycle = imm; return true;                  // STCYCL
    case 0x02:                                                 // OFFSET
        // Clearing DBF and reloading TOPS restarts double buffering at the first buffer.
        regs.ofst = imm & 0x3FF;
        regs.stat &= ~kVifStatDbf;
        regs.tops = regs.base;
        return true;
    // TOPS keeps its value until an OFFSET or a program start derives it from the new base.
    case 0x03: regs.base = imm & 0x3FF; return true;           // BASE
    case 0x04: regs.itops = imm & 0x3FF; return true;          // ITOP
    case 0x05: regs.mode = imm & 3; return true;               // STMOD
    case 0x06: {                                               // MSKPATH3
        const bool masked = (imm & 0x8000u) != 0;
        const bool was = machine.path3Masked();
        machine.setPath3Masked(masked);
        // Deferred packets go out only on the change from masked to unmasked, and after the new
        // state is set.
        if (was && !masked) machine.flushDeferredGifPackets(true);
        return true;
    }
    case 0x07: regs.mark = imm; regs.stat |= kVifStatMrk; return true;  // MARK
    case 0x10: case 0x11: case 0x13: return true;              // FLUSHE, FLUSH, FLUSHA
    case 0x14: case 0x15: vif1ProgramStart(machine, regs, true, imm); return true;  // MSCAL, MSCALF
    case 0x17: vif1ProgramStart(machine, regs, false, imm); return true;            // MSCNT
    case 0x20: return readWords(s, &regs.mask, 1);             // STMASK
    case 0x30: return readWords(s, regs.r, 4);                 // STROW
    case 0x31: return readWords(s, regs.c, 4);                 // STCOL
    case 0x4A: return vif1Mpg(machine, s, imm, num);
    case 0x50: case 0x51: return vif1Direct(machine, s, imm, cmd == 0x51);
    default:
        // The range includes the masked forms, whose bit 4 is decoded later by the UNPACK
        // routines.
        if (cmd >= 0x60) return unpackCommand(machine, 1, s, cmd, imm, num, route);
        return true;  // unknown: skipped as one word
    }
}

bool vif0Command(VifMachinePort& machine, Stream& s, uint32_t word) {
    VifRegisters& regs = machine.vifRegisters(0);
    const uint32_t cmd = (word >> 24) & 0x7F;
    const uint32_t num = (word >> 16) & 0xFF;
    const uint32_t imm = word & 0xFFFF;
    switch (cmd) {
    case 0x00: return true;
    case 0x01: regs.cycle = imm; return true;
    case 0x04: regs.itops = imm & 0x3FF; return true;
    case 0x05: regs.mode = imm & 3; return true;
    case 0x07: regs.mark = imm; regs.stat |= kVifStatMrk; return true;
    case 0x10: case 0x11: case 0x13: return true;
    case 0x14: case 0x15: case 0x17:
        // VU0 has no double buffering: TOP is the UNPACK base as it stands.
        regs.top = regs.tops & 0x3FF;
        regs.itop = regs.itops & 0x3FF;
        // Unlike on VIF1 the result counts: a start that reports false ends the stream.
        return cmd == 0x17 ? machine.continueVu(0, regs.top, regs.itop)
                           : machine.startVu(0, imm * 8, regs.top, regs.itop);
    case 0x20: return readWords(s, &regs.mask, 1);
    case 0x30: return readWords(s, regs.r, 4);
    case 0x31: return readWords(s, regs.c, 4);
    case 0x4A: return vif0Mpg(machine, s, imm, num);
    default:
        if (cmd >= 0x60) return unpackCommand(machine, 0, s, cmd, imm, num, UnpackRoute::Automatic);
        return false;  // VIF1-only or unknown
    }
}

}  // namespace

std::atomic<uint64_t>& vif1CmdLogLines() {
    static std::atomic<uint64_t> counter{0};
    return counter;
}
std::atomic<uint64_t>& vif1ProfileMicros() {
    static std::atomic<uint64_t> counter{0};
    return counter;
}
std::atomic<uint64_t>& vif1ProfileCalls() {
    static std::atomic<uint64_t> counter{0};
    return counter;
}

void continueDirectImage(VifMachinePort& machine, const uint8_t* qwords, uint32_t count) {
    std::vector<uint8_t>& buffer = machine.directContinuationBuffer();
    const size_t bytes = 16 + static_cast<size_t>(count) * 16;
    // The buffer only grows and is reused, so its size may exceed this packet; the length passed
    // on is bytes.
    if (buffer.size() < bytes) buffer.resize(bytes);
    uint32_t& pending = machine.pendingDirectImageQwords();
    // NLOOP is count, FLG 2 is IMAGE, and EOP is set when this part settles the debt. With 6 owed,
    // a part of 4 has no EOP and leaves 2; a part of 2 then carries it. The comparison must
    // therefore precede the subtraction.
    const uint64_t tag = (count & 0x7FFFu) | (count == pending ? 1ull << 15 : 0) | (2ull << 58);
    const uint64_t regs = 0;
    std::memcpy(buffer.data(), &tag, 8);
    std::memcpy(buffer.data() + 8, &regs, 8);
    std::memcpy(buffer.data() + 16, qwords, bytes - 16);
    // The HL flag is that of the DIRECT that began the image, not of the one delivering this part.
    machine.submitGifPacket(2, buffer.data(), static_cast<uint32_t>(bytes), true,
                            machine.pendingDirectImageHl() != 0);
    pending -= std::min(count, pending);
    if (pending == 0) machine.pendingDirectImageHl() = 0;
}

void decodeVif1Stream(VifMachinePort& machine, const uint8_t* data, uint32_t length, UnpackRoute route) {
    if (!data || length == 0) return;
    const bool timed = vif1ProfileOn();
    const auto t0 = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    VifRegisters& regs = machine.vifRegisters(1);
    Stream s{data, length, 0};
    // A tail of one to three bytes is ignored.
    while (s.left() >= 4) {
        const uint32_t at = s.pos;
        const uint32_t word = load32(data + at);
        s.pos += 4;
        traceCommand(at, word);
        // NUM and CODE are set before the command runs, so they also show a command that then ends
        // processing.
        regs.num = (word >> 16) & 0xFF;
        regs.code = word;
        if (word & 0x80000000u) regs.stat |= kVifStatInt;
        if (!vif1Command(machine, s, word, route)) break;
    }
    if (timed) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
        // Each stream is rounded down to whole microseconds: 1900 ns adds 1.
        vif1ProfileMicros().fetch_add(static_cast<uint64_t>(ns.count()) / 1000, std::memory_order_relaxed);
        vif1ProfileCalls().fetch_add(1, std::memory_order_relaxed);
    }
}

void decodeVif0Stream(VifMachinePort& machine, const uint8_t* data, uint32_t length) {
    if (!data || length == 0) return;
    // Same loop as for VIF1, on the registers of unit 0 and without tracing or timing.
    VifRegisters& regs = machine.vifRegisters(0);
    Stream s{data, length, 0};
    while (s.left() >= 4) {
        const uint32_t word = load32(data + s.pos);
        s.pos += 4;
        regs.num = (word >> 16) & 0xFF;
        regs.code = word;
        if (word & 0x80000000u) regs.stat |= kVifStatInt;
        if (!vif0Command(machine, s, word)) break;
    }
}
