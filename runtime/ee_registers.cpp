// The EE register window (0x10000000-0x1000FFFF) and the GS privileged registers as the
// guest sees them through readIoRegister/writeIoRegister: which registers only store,
// which have side effects, and the interrupt controller's status register.

#include <cstdio>

#include "app/app_env.h"
#include "runtime/memory_map.h"
#include "runtime/ps2_memory.h"

namespace {

// Guest loads and stores to EE hardware registers are matched against address ranges, and the
// first match decides the effect. Accesses to the timers go to timerRead and timerWrite with the
// access notifier called around them, and GS writes update both the raw store and gsRegs_. A write
// that no earlier range claims is stored raw and may then drive VIF1 state or start a DMA
// transfer. Reads rebuild status bits from live state such as path3Masked_. raiseInterrupt sets
// bits in INTC_STAT, and guest writes of 1 clear them.
constexpr uint32_t INTC_STAT = 0x1000F000;
constexpr uint32_t D_STAT = 0x1000E010;
constexpr uint32_t GIF_CTRL = 0x10003000;
constexpr uint32_t GIF_MODE = 0x10003010;
constexpr uint32_t GIF_STAT = 0x10003020;
constexpr uint32_t IPU_CMD = 0x10002000;
constexpr uint32_t IPU_CTRL = 0x10002010;
constexpr uint32_t IPU_BP = 0x10002020;
constexpr uint32_t IPU_TOP = 0x10002030;
constexpr uint32_t VIF0_BASE = 0x10003800;
constexpr uint32_t VIF1_BASE = 0x10003C00;
constexpr uint32_t GS_PRIV_BASE = memory_map::kGsPrivilegedBase;
constexpr uint32_t GS_CSR = 0x12001000;

// The environment is looked up once, on the first call, so changing it later has no effect.
bool verboseLogs() {
    static const bool on = envOn(app_env::kVerboseLogs);
    return on;
}

// Timer i's registers: COUNT +0x00, MODE +0x10, COMP +0x20, HOLD +0x30 (timers 0 and 1).
bool timerRegister(uint32_t address, uint32_t& timer, uint32_t& reg) {
    // Unsigned subtraction wraps for addresses below the base, so one comparison checks both ends
    // of the range. Each timer owns 0x800 bytes: 0x10001820 gives off 0x20, timer 3 and reg 2, its
    // COMP.
    if (address - 0x10000000u >= 0x2000u) return false;
    const uint32_t off = address & 0x7FF;
    if ((off & 0xF) != 0 || off > 0x30) return false;
    timer = (address - 0x10000000u) >> 11;
    reg = off >> 4;
    // HOLD of timers 2 and 3 is refused here, so the callers carry on to their later cases.
    return reg < 3 || timer < 2;
}

// DMA channel CHCRs. D_CTRL (0x1000E000) also has a zero low byte but is a controller
// register: its bit 8 is part of RCYC, not STR, so it neither starts nor reads cleared.
bool isChannelChcr(uint32_t address) { return address - 0x10008000u < 0x6000u && (address & 0xFF) == 0; }

}  // namespace

void PS2Memory::writeIoRegister(uint32_t address, uint32_t value) {
    if (address == INTC_STAT) {
        // Writing 1 acknowledges a cause and writing 0 leaves it pending: 0x0C with 0x04 written
        // becomes 0x08.
        const uint32_t before = readRegisterRaw(INTC_STAT);
        const uint32_t after = before & ~value;
        writeRegisterRaw(INTC_STAT, after);
        if (verboseLogs()) {
            static unsigned long long n = 0;
            if (n < 32) {
                ++n;
                std::fprintf(stderr, "[lumbrel:intc-w1c] n=%llu write=0x%08x before=0x%08x after=0x%08x\n", n, value,
                             before, after);
                std::fflush(stderr);
            }
        }
        return;
    }
    uint32_t timer, reg;
    if (timerRegister(address, timer, reg)) {
        // The first call lets elapsed cycles be counted under the old settings before they change.
        // The second reports that the new value is in place, since the next timer event may have
        // moved.
        notifyTimerAccess(false);
        timerWrite(timer, reg, value);
        notifyTimerAccess(true);
        return;
    }
    if (address - GS_PRIV_BASE < memory_map::kGsPrivilegedSize) {
        writeRegisterRaw(address, value);
        if ((address & 3) == 0) {
            if (address - GS_CSR < 8) {
                // CSR has its own update path, not the plain merge below, and is told which half
                // was written through the byte offset, 0 or 4.
                gsRegs_.updateCsr(address & 7, value);
            } else {
                const int slot = gsPrivilegedSlot(gsRegs_, address);
                if (slot >= 0) {
                    const uint32_t shift = (address & 7) * 8;
                    // The GS registers are 64 bits wide but arrive as 32-bit halves. A write at
                    // offset 4 shifts by 32, replacing the high word and keeping the low one.
                    gsRegs_.at(slot).merge(0xFFFFFFFFull << shift, static_cast<uint64_t>(value) << shift);
                }
            }
        }
        gsWrites_.fetch_add(1);
        return;
    }
    if (address - IPU_CMD <= IPU_TOP - IPU_CMD) {
        if (address == IPU_CTRL) {
            // Bit 31, the busy flag, is never stored. Bit 30 requests a reset, which zeroes the
            // other three IPU registers.
            writeRegisterRaw(IPU_CTRL, value & 0x7FFFFFFFu);
            if (value & 0x40000000u) {
                writeRegisterRaw(IPU_CMD, 0);
                writeRegisterRaw(IPU_BP, 0);
                writeRegisterRaw(IPU_TOP, 0);
            }
        } else {
            writeRegisterRaw(address, value);
        }
        return;
    }
    if (address == D_STAT) {
        const uint32_t old = readRegisterRaw(D_STAT);
        // Mask bits 16-25 toggle where 1 is written, while status bits 0-9 clear where 1 is
        // written. With old 0x00000002 and 0x00020000 written, m is 2 and status stays 2, giving
        // 0x80020002. Bit 31 is recomputed from the two fields, not carried over.
        const uint32_t m = ((old ^ value) >> 16) & 0x3FF;
        const uint32_t status = old & ~value & 0x3FF;
        uint32_t next = status | (m << 16) | (old & 0x7C00FC00u);
        if (status & m) next |= 0x80000000u;
        writeRegisterRaw(D_STAT, next);
        return;
    }

    writeRegisterRaw(address, value);
    if (address - VIF1_BASE < 0x200u) {
        vifWrites_.fetch_add(1);
        writeVif1Register(address, value);
    } else if (address - VIF0_BASE < 0x200u) {
        vifWrites_.fetch_add(1);
    } else if (isChannelChcr(address) && (value & 0x100u)) {
        startDma(address, value);
    }
}

// Keeps the decoded VIF1 state in step with the raw store, cutting each value to its field's
// width.
void PS2Memory::writeVif1Register(uint32_t address, uint32_t value) {
    VifRegisters& r = vif1Regs_;
    switch (address - VIF1_BASE) {
    case 0x10:  // FBRST
        if (value & 1) {
            // The mask state must be saved before the reset clears it. Packets held back by the
            // mask are then flushed with path3Masked_ already false.
            const bool wasMasked = path3Masked_;
            r = {};
            vif1DirectRemaining_ = 0;
            vif1DirectFlag_ = 0;
            path3Masked_ = false;
            if (wasMasked) flushDeferredGifPackets(true);
        }
        if (value & 8) r.stat &= ~0x3F00u;
        break;
    case 0x30: r.stat &= ~0x40u, r.mark = value & 0xFFFF; break;
    case 0x40: r.cycle = value & 0xFFFF; break;
    case 0x50: r.mode = value & 3; break;
    case 0x60: r.num = value & 0xFF; break;
    case 0x70: r.mask = value; break;
    case 0x80: r.code = value; break;
    case 0x90: r.itops = value & 0x3FF; break;
    case 0xA0: r.base = value & 0x3FF; break;
    case 0xB0: r.ofst = value & 0x3FF; break;
    case 0xC0: r.tops = value & 0x3FF; break;
    case 0xD0: r.itop = value & 0x3FF; break;
    case 0xE0: r.top = value & 0x3FF; break;
    default: break;  // STAT, ERR, R0-R3, C0-C3 are stored only
    }
}

uint32_t PS2Memory::readIoRegister(uint32_t address) {
    uint32_t timer, reg;
    if (timerRegister(address, timer, reg)) {
        // The count must be brought up to date before it is read. There is no second call because
        // a read changes no timer setting.
        notifyTimerAccess(false);
        return timerRead(timer, reg);
    }
    if (address - GS_PRIV_BASE < memory_map::kGsPrivilegedSize) {
        const uint32_t shift = (address & 7) * 8;
        if (address - GS_CSR < 8) return static_cast<uint32_t>(gsRegs_.loadCsr() >> shift);
        const int slot = gsPrivilegedSlot(gsRegs_, address);
        return slot < 0 ? 0 : static_cast<uint32_t>(gsRegs_.load(slot) >> shift);
    }
    if (address - IPU_CMD <= IPU_TOP - IPU_CMD) {
        if (address == IPU_CTRL) return readRegisterRaw(IPU_CTRL) & 0x7FFFFFFFu;  // never busy
        if (address == IPU_CMD || address == IPU_BP || address == IPU_TOP) return readRegisterRaw(address);
        return 0;
    }
    if (address == GIF_STAT) {
        // The low four bits are composed on each read: bit 1 from the PATH3 mask, bit 3 from
        // GIF_CTRL, bits 0 and 2 from GIF_MODE. The upper bits come from the stored value.
        return (readRegisterRaw(GIF_STAT) & 0xFFFFFFF0u) | (path3Masked_ ? 2u : 0u) | (readRegisterRaw(GIF_CTRL) & 8u) |
               (readRegisterRaw(GIF_MODE) & 5u);
    }
    if (address - kRegisterWindowBase < memory_map::kEeRegisterSize) {
        if (isChannelChcr(address)) {
            // Transfers finish inside the write that starts them: a channel never reads busy.
            const uint32_t v = readRegisterRaw(address);
            if (v & 0x100u) writeRegisterRaw(address, v & ~0x100u);
            return v & ~0x100u;
        }
        if (address - 0x10000200u < 0x100u) return 0;
        // Reads in this block, up to and including 0x1000F260, return fixed values whatever the
        // guest has written there.
        if (address - 0x1000F200u <= 0x60u) {
            if (address == 0x1000F230u) return 0x60000u;
            if (address == 0x1000F240u) return 0xF0000002u;
            return 0;
        }
    }
    return readRegisterRaw(address);
}

void PS2Memory::raiseInterrupt(uint32_t cause) {
    // A shift by 32 or more would be undefined, so larger causes are ignored. Raising a cause that
    // is already pending changes nothing.
    if (cause > 31) return;
    const uint32_t before = readRegisterRaw(INTC_STAT);
    const uint32_t after = before | (1u << cause);
    writeRegisterRaw(INTC_STAT, after);
    if (verboseLogs()) {
        static unsigned long long n = 0;
        if (n < 32) {
            ++n;
            std::fprintf(stderr, "[lumbrel:intc-raise] n=%llu cause=%u before=0x%08x after=0x%08x\n", n, cause, before,
                         after);
            std::fflush(stderr);
        }
    }
}
