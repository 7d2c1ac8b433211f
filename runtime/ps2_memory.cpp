// PS2Memory: lifecycle, the address map, accesses by width, the TLB, the raw register
// store and the code regions. Register side effects live in ee_registers.cpp, the
// timers in ee_timers.cpp and the DMA controller in dma_controller.cpp.

#include "runtime/ps2_memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "runtime/memory_map.h"

namespace {

// The scratchpad of the PS2Memory initialised last, shared by the whole process so that
// scratchpadHostPointer works without an instance.
std::atomic<uint8_t*> g_scratchpad{nullptr};

constexpr uint32_t kScratchBase = memory_map::kScratchpadBase;
constexpr uint32_t kGsPrivBase = memory_map::kGsPrivilegedBase;
constexpr uint32_t kGsPrivSize = memory_map::kGsPrivilegedSize;
constexpr uint32_t kVuBase = memory_map::kVuWindowBase;

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", v);
    return buf;
}

[[noreturn]] void throwTlbMiss(uint32_t vaddr) { throw std::runtime_error("TLB miss for address: 0x" + hex(vaddr)); }

// Blocks come from calloc, so releaseBlocks must return them with free. The exception ends up in
// initialize's catch.
uint8_t* allocZeroed(size_t n) {
    void* p = std::calloc(n, 1);
    if (!p) throw std::bad_alloc();
    return static_cast<uint8_t*>(p);
}

// One unsigned comparison covers both bounds: an address below the base wraps to a huge value and
// fails.
bool inGsPrivWindow(uint32_t vaddr) { return vaddr - kGsPrivBase < kGsPrivSize; }
bool inRegisterWindow(uint32_t a) { return a - PS2Memory::kRegisterWindowBase < memory_map::kEeRegisterSize; }

template <typename T>
T loadLe(const uint8_t* p) {
    // memcpy avoids the alignment and aliasing trouble of casting the byte pointer.
    T v;
    std::memcpy(&v, p, sizeof v);  // the host is little-endian like the guest
    return v;
}
template <typename T>
void storeLe(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

}  // namespace

bool isScratchpadAddress(uint32_t vaddr) { return memory_map::inScratchpad(vaddr); }

uint8_t* scratchpadHostPointer() { return g_scratchpad.load(std::memory_order_acquire); }

// Maps an address to a register slot, or -1 if there is none. Dropping the low three bits sends
// both halves of a 64-bit register to one slot: offset 0x74 becomes 0x70 and slot 7, while 0x78
// gives -1. CSR at 0x1000 also gives -1, so the accessors must test for it first.
int gsPrivilegedSlot(const GSPrivRegs&, uint32_t address) {
    if (!inGsPrivWindow(address)) return -1;
    const uint32_t off = (address - kGsPrivBase) & ~7u;
    if (off <= 0xE0) return (off & 0xF) == 0 ? static_cast<int>(off >> 4) : -1;
    switch (off) {
    case 0x1010: return GSPrivRegs::IMR;
    case 0x1040: return GSPrivRegs::BUSDIR;
    case 0x1080: return GSPrivRegs::SIGLBLID;
    default: return -1;
    }
}

PS2Memory::PS2Memory() {
    extra_.owner = this;
    resetRegisterStore();
}

PS2Memory::~PS2Memory() { release(); }

// The dense array holds one word per aligned register address, and the bitmap records which were
// written, 64 to an element. Both must be sized before a raw access indexes them, hence the call
// in the constructor.
void PS2Memory::resetRegisterStore() {
    regDense_.assign(kRegisterWindowWords, 0);
    regWritten_.assign(kRegisterWindowWords / 64, 0);
    regMap_.clear();
}

void PS2Memory::releaseBlocks() {
    if (scratchpad_) {
        // The shared pointer is withdrawn before the block is freed, and only if it still points
        // at this instance's block; another instance may have published its own since.
        uint8_t* expected = scratchpad_;
        g_scratchpad.compare_exchange_strong(expected, nullptr);
    }
    // free accepts null and the pointers are nulled afterwards, so a second call, or one after a
    // half-finished initialize, does no harm.
    for (uint8_t** p : {&rdram_, &scratchpad_, &gsMemory_, &iopRam_, &vu0Code_, &vu0Data_, &vu1Code_, &vu1Data_}) {
        std::free(*p);
        *p = nullptr;
    }
    // With size 0, backedPointer rejects RDRAM addresses before it touches the null pointer.
    rdramSize_ = 0;
}

void PS2Memory::release() {
    releaseBlocks();
    resetDmaState();
    bufferPool_.clear();
    {
        // The list and its pending flag change under one lock, so a thread holding it can't see
        // them disagree.
        std::lock_guard<std::mutex> lock(dmaCompletionMutex_);
        dmaCompletions_.clear();
        dmaCompletionPending_ = false;
    }
    tlb_.clear();
    codeRegions_.clear();
}

bool PS2Memory::initialize(uint32_t rdramSize) {
    // Frees the blocks of an earlier initialize, so calling it again starts from fresh memory
    // without leaking.
    releaseBlocks();
    transferActivity_ = 0;
    dmaStarts_ = 0;
    gifChunks_ = 0;
    gsWrites_ = 0;
    vifWrites_ = 0;
    {
        std::lock_guard<std::mutex> lock(dmaCompletionMutex_);
        dmaCompletions_.clear();
        dmaCompletionPending_ = false;
    }
    codeRegions_.clear();
    resetDmaState();
    timers_ = {};
    extra_.gifFifoClearPending = 0;
    extra_.countingTimerMask = 0;
    try {
        // The address map sends physical 0..0x1FFFFFF to RDRAM and the bus accesses
        // assume whole quadwords, so only sizes up to 32 MiB in quadwords make sense.
        if (rdramSize == 0 || rdramSize > kRdramSize || (rdramSize & 15) != 0)
            throw std::invalid_argument("unsupported RDRAM size 0x" + hex(rdramSize));
        rdram_ = allocZeroed(rdramSize);
        // Set after the allocation succeeds: if that throws, the size stays 0 and no access trusts
        // it.
        rdramSize_ = rdramSize;
        scratchpad_ = allocZeroed(kScratchpadSize);
        // Published before the remaining blocks exist. If a later allocation fails, release() in
        // the catch withdraws it again.
        g_scratchpad.store(scratchpad_, std::memory_order_release);
        tlb_.assign(kTlbEntries, TlbEntry{});
        iopRam_ = allocZeroed(kIopRamSize);
        resetRegisterStore();
        bufferPool_.clear();

        // CSR has its own accessors, so it is reset through them and skipped in the loop over the
        // slots.
        gsRegs_.storeCsr(0);
        for (uint32_t i = 0; i < GSPrivRegs::SLOT_COUNT; ++i)
            if (i != GSPrivRegs::CSR) gsRegs_.at(i) = 0;
        gsRegs_[GSPrivRegs::DISPFB1] = 0x1400;
        gsRegs_[GSPrivRegs::DISPFB2] = 0x1400;
        gsRegs_[GSPrivRegs::DISPLAY1] = 0x1BF27F00000000ull;
        gsRegs_[GSPrivRegs::DISPLAY2] = 0x1BF27F00000000ull;

        gsMemory_ = allocZeroed(kGsMemorySize);
        vu0Code_ = allocZeroed(kVu0MemSize);
        vu0Data_ = allocZeroed(kVu0MemSize);
        vu1Code_ = allocZeroed(kVu1MemSize);
        vu1Data_ = allocZeroed(kVu1MemSize);
        // The micro memories are new and zeroed, so their generations advance just as they do for
        // a write to them.
        bumpVu0MicroGeneration();
        bumpVu1MicroGeneration();

        vif0Regs_ = {};
        vif1Regs_ = {};
        vifUnpackState_.fill(0);
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error initializing PS2 memory: %s\n", e.what());
        release();
        return false;
    }
}

// --- translation -------------------------------------------------------------------

bool PS2Memory::translate(uint32_t vaddr, uint32_t& out, bool* scratchpad) const {
    // Range order matters. The scratchpad goes first, because 0x70000000 would otherwise pass
    // through unchanged and its alias at 0xF0000000 would go to the TLB. Its result is an offset:
    // 0x70000010 gives 0x10, the same number as RDRAM 0x10, so a caller needs the flag to tell
    // them apart.
    bool sp = false;
    if (memory_map::inScratchpad(vaddr)) {
        out = (vaddr & 0x7FFFFFFFu) - kScratchBase;
        sp = true;
    } else if (vaddr - 0x20000000u < 0x20000000u) {
        // The whole range is RDRAM, so 0x30000000 reaches RDRAM offset 0 and not the register
        // window.
        out = memory_map::rdramIndex(vaddr);  // the RDRAM mirrors wrap every 32 MiB
    } else if (vaddr < 0x80000000u) {
        out = vaddr;
    } else if (vaddr < 0xC0000000u) {
        // Register windows are reached this way too: 0xB0003000 becomes 0x10003000.
        out = memory_map::foldKernelSegment(vaddr);
    } else {
        // From 0xC0000000 up a valid TLB entry is required. This is the one way translate fails,
        // and it then leaves both outputs untouched.
        const int index = probeTlb(vaddr);
        if (index < 0) return false;
        const TlbEntry& e = tlb_[static_cast<size_t>(index)];
        // The mask bits and the low 12 bits are the offset kept from the address. With mask 0 and
        // pfn 0x200, 0xC0001234 gives 0x234 | 0x200000 = 0x200234.
        const uint32_t m = (e.mask & 0x01FFE000u) | 0xFFFu;
        out = (vaddr & m) | (e.pfn << 12);
    }
    if (scratchpad) *scratchpad = sp;
    return true;
}

uint32_t PS2Memory::translateOrThrow(uint32_t vaddr, bool* scratchpad) const {
    uint32_t out = 0;
    if (!translate(vaddr, out, scratchpad)) throwTlbMiss(vaddr);
    return out;
}

int PS2Memory::probeTlb(uint32_t vaddr) const {
    for (size_t i = 0; i < tlb_.size(); ++i) {
        const TlbEntry& e = tlb_[i];
        if (!e.valid) continue;
        const uint32_t m = (e.mask & 0x01FFE000u) | 0xFFFu;
        // Offset bits are left out of the comparison. If several entries match, the lowest index
        // wins.
        if ((e.vaddr & ~m) == (vaddr & ~m)) return static_cast<int>(i);
    }
    return -1;
}

bool PS2Memory::readTlbEntry(uint32_t index, uint32_t& vaddr, uint32_t& pfn, uint32_t& mask, uint8_t& valid) const {
    // The second test covers the table being empty, as it is before initialize and after release.
    if (index >= kTlbEntries || index >= tlb_.size()) return false;
    const TlbEntry& e = tlb_[index];
    vaddr = e.vaddr;
    pfn = e.pfn;
    mask = e.mask;
    valid = e.valid;
    return true;
}

bool PS2Memory::writeTlbEntry(uint32_t index, uint32_t vaddr, uint32_t pfn, uint32_t mask, uint8_t valid) {
    if (index >= kTlbEntries) return false;
    if (tlb_.size() < kTlbEntries) tlb_.resize(kTlbEntries);
    // Fields are trimmed on the way in: a 20-bit pfn can be shifted left by 12 in translate
    // without losing bits.
    tlb_[index] = TlbEntry{vaddr & 0xFFFFF000u, pfn & 0xFFFFFu, mask & 0x01FFE000u, valid};
    return true;
}

// --- physical dispatch ---------------------------------------------------------------

// Host pointer of a VU memory access that fits wholly inside its window; `micro` tells
// which micro memory (0 or 1) was hit, -1 for a data memory.
uint8_t* PS2Memory::vuWindow(uint32_t physical, uint32_t width, int& micro) {
    const uint32_t off = physical - kVuBase;
    micro = -1;
    uint8_t* mem;
    uint32_t size, local;
    // The window is four slots of 0x4000 bytes. Address 0x11008010 has offset 0x8010, which is
    // byte 0x10 of VU1 micro memory.
    if (off < 0x4000) {
        mem = vu0Code_, size = kVu0MemSize, local = off, micro = 0;
    } else if (off < 0x8000) {
        mem = vu0Data_, size = kVu0MemSize, local = off - 0x4000;
    } else if (off < 0xC000) {
        mem = vu1Code_, size = kVu1MemSize, local = off - 0x8000, micro = 1;
    } else {
        mem = vu1Data_, size = kVu1MemSize, local = off - 0xC000;
    }
    // An offset past the end of a slot's memory is unbacked, not mirrored. Comparing size - local
    // with the width avoids an overflowing sum, and micro is reset so that a failed access doesn't
    // count as a micro write.
    if (!mem || local >= size || size - local < width) {
        micro = -1;
        return nullptr;
    }
    return mem + local;
}

// Scratchpad, RDRAM or VU memory behind a translated address; null for the register
// window and for unbacked addresses.
uint8_t* PS2Memory::backedPointer(uint32_t physical, bool scratchpad, uint32_t width, int& micro) {
    micro = -1;
    // For a 16-byte access the last offset that fits is 0x3FF0.
    if (scratchpad) return (scratchpad_ && physical <= kScratchpadSize - width) ? scratchpad_ + physical : nullptr;
    // Written as a subtraction because physical + width could wrap near 4 GiB and pass.
    if (physical < rdramSize_ && rdramSize_ - physical >= width) return rdram_ + physical;
    if (physical - kVuBase < 0x10000) return vuWindow(physical, width, micro);
    return nullptr;
}

void PS2Memory::noteVuWrite(int micro) {
    // Only micro memory has a generation; for data memory and RDRAM micro is -1 and nothing
    // happens.
    if (micro == 0) bumpVu0MicroGeneration();
    else if (micro == 1) bumpVu1MicroGeneration();
}

bool PS2Memory::read8(uint32_t vaddr, uint8_t& value) {
    uint32_t phys;
    bool sp;
    if (!translate(vaddr, phys, &sp)) return false;
    if (!sp && inRegisterWindow(phys)) {
        // Registers are read as whole aligned words, so a byte read has the effects of a word
        // read. The byte is then shifted down: offset 2 within the word means 16 bits.
        value = static_cast<uint8_t>(readIoRegister(phys & ~3u) >> ((phys & 3) * 8));
        return true;
    }
    int micro;
    const uint8_t* p = backedPointer(phys, sp, 1, micro);
    // An unbacked address reads as 0 and still succeeds; false is kept for a failed translation
    // and, in the wider reads, misalignment.
    value = p ? *p : 0;
    return true;
}

bool PS2Memory::read16(uint32_t vaddr, uint16_t& value) {
    if (vaddr & 1) return false;
    uint32_t phys;
    bool sp;
    if (!translate(vaddr, phys, &sp)) return false;
    if (!sp && inRegisterWindow(phys)) {
        value = static_cast<uint16_t>(readIoRegister(phys & ~3u) >> ((phys & 2) * 8));
        return true;
    }
    int micro;
    const uint8_t* p = backedPointer(phys, sp, 2, micro);
    value = p ? loadLe<uint16_t>(p) : 0;
    return true;
}

bool PS2Memory::read32(uint32_t vaddr, uint32_t& value) {
    if (vaddr & 3) return false;
    if (inGsPrivWindow(vaddr)) {
        // The GS registers are 64 bits wide, so bit 2 of the address selects the upper half with a
        // shift of 32.
        const uint32_t shift = (vaddr & 4) * 8;
        // CSR is caught here because gsPrivilegedSlot reports -1 for it, which would read as 0.
        if (vaddr - (kGsPrivBase + 0x1000) < 8) {
            value = static_cast<uint32_t>(gsRegs_.loadCsr() >> shift);
        } else {
            const int slot = gsPrivilegedSlot(gsRegs_, vaddr);
            value = slot < 0 ? 0 : static_cast<uint32_t>(gsRegs_.load(slot) >> shift);
        }
        return true;
    }
    uint32_t phys;
    bool sp;
    if (!translate(vaddr, phys, &sp)) return false;
    if (!sp && inRegisterWindow(phys)) {
        value = readIoRegister(phys);
        return true;
    }
    int micro;
    const uint8_t* p = backedPointer(phys, sp, 4, micro);
    value = p ? loadLe<uint32_t>(p) : 0;
    return true;
}

bool PS2Memory::read64(uint32_t vaddr, uint64_t& value) {
    if (vaddr & 7) return false;
    if (inGsPrivWindow(vaddr)) {
        if (vaddr - (kGsPrivBase + 0x1000) < 8) {
            value = gsRegs_.loadCsr();
        } else {
            const int slot = gsPrivilegedSlot(gsRegs_, vaddr);
            value = slot < 0 ? 0 : gsRegs_.load(slot);
        }
        return true;
    }
    uint32_t phys;
    bool sp;
    if (!translate(vaddr, phys, &sp)) return false;
    if (!sp && inRegisterWindow(phys)) {
        // The test is on the guest address: a direct address takes the raw words, while a KSEG0,
        // KSEG1 or TLB alias goes through two read32 calls, low word first, and so has the effects
        // of register reads.
        if (inRegisterWindow(vaddr)) {
            // A direct 64-bit read of the window sees the stored words without side effects.
            value = readRegisterRaw(vaddr) | (static_cast<uint64_t>(readRegisterRaw(vaddr + 4)) << 32);
        } else {
            uint32_t lo = 0, hi = 0;
            if (!read32(vaddr, lo) || !read32(vaddr + 4, hi)) return false;
            value = lo | (static_cast<uint64_t>(hi) << 32);
        }
        return true;
    }
    int micro;
    const uint8_t* p = backedPointer(phys, sp, 8, micro);
    value = p ? loadLe<uint64_t>(p) : 0;
    return true;
}

bool PS2Memory::read128(uint32_t vaddr, uint8_t out[16]) {
    if (vaddr & 15) return false;
    uint32_t phys;
    bool sp;
    if (!translate(vaddr, phys, &sp)) return false;
    int micro;
    // The register window is not read as quadwords: it gives zeros, like an unbacked address, and
    // triggers no register effects.
    const uint8_t* p = (!sp && inRegisterWindow(phys)) ? nullptr : backedPointer(phys, sp, 16, micro);
    if (p) std::memcpy(out, p, 16);
    else std::memset(out, 0, 16);
    return true;
}

bool PS2Memory::write8(uint32_t vaddr, uint8_t value) {
    uint32_t phys;
    bool sp;
    if (!translate(vaddr, phys, &sp)) return false;
    if (!sp && inRegisterWindow(phys)) {
        const uint32_t shift = (phys & 3) * 8;
        // The other bytes come from the raw store, so merging causes no read effects; the merged
        // word then goes through the normal register write. Writing 0xAB to byte 1 of 0x11223344
        // sends 0x1122AB44.
        const uint32_t word = readRegisterRaw(phys & ~3u);
        writeIoRegister(phys & ~3u, (word & ~(0xFFu << shift)) | (static_cast<uint32_t>(value) << shift));
        return true;
    }
    int micro;
    // A write to an unbacked address is dropped and still returns true, matching the reads that
    // give 0.
    if (uint8_t* p = backedPointer(phys, sp, 1, micro)) {
        *p = value;
        noteVuWrite(micro);
    }
    return true;
}

bool PS2Memory::write16(uint32_t vaddr, uint16_t value) {
    if (vaddr & 1) return false;
    uint32_t phys;
    bool sp;
    if (!translate(vaddr, phys, &sp)) return false;
    if (!sp && inRegisterWindow(phys)) {
        // Being aligned, the halfword sits at shift 0 or 16.
        const uint32_t shift = (phys & 2) * 8;
        const uint32_t word = readRegisterRaw(phys & ~3u);
        writeIoRegister(phys & ~3u, (word & ~(0xFFFFu << shift)) | (static_cast<uint32_t>(value) << shift));
        return true;
    }
    int micro;
    if (uint8_t* p = backedPointer(phys, sp, 2, micro)) {
        storeLe(p, value);
        noteVuWrite(micro);
    }
    return true;
}

bool PS2Memory::write32(uint32_t vaddr, uint32_t value) {
    if (vaddr & 3) return false;
    if (inGsPrivWindow(vaddr)) {
        if (vaddr - (kGsPrivBase + 0x1000) < 8) {
            // The second argument is 0 for the low half of CSR and 4 for the high half.
            gsRegs_.updateCsr(vaddr & 4, value);
        } else {
            const int slot = gsPrivilegedSlot(gsRegs_, vaddr);
            if (slot >= 0) {
                const uint32_t shift = (vaddr & 4) * 8;
                // Mask and value are shifted alike, so a write at offset 4 affects bits 32 to 63
                // and leaves the low half as it was.
                gsRegs_.at(slot).merge(0xFFFFFFFFull << shift, static_cast<uint64_t>(value) << shift);
            }
        }
        return true;
    }
    uint32_t phys;
    bool sp;
    if (!translate(vaddr, phys, &sp)) return false;
    if (!sp && inRegisterWindow(phys)) {
        writeIoRegister(phys, value);
        return true;
    }
    int micro;
    if (uint8_t* p = backedPointer(phys, sp, 4, micro)) {
        storeLe(p, value);
        noteVuWrite(micro);
        // Applies to RDRAM, not to scratchpad or VU memory. The empty test keeps the common store
        // cheap when no region is registered. The guest address is passed on unfolded, to be
        // compared with the region bounds as they were registered.
        if (!sp && micro < 0 && phys < rdramSize_ && !codeRegions_.empty()) markCodeWritten(vaddr, 4);
    }
    return true;
}

bool PS2Memory::write64(uint32_t vaddr, uint64_t value) {
    if (vaddr & 7) return false;
    if (inGsPrivWindow(vaddr)) {
        if (vaddr - (kGsPrivBase + 0x1000) < 8) {
            gsRegs_.updateCsr64(value);
        } else {
            const int slot = gsPrivilegedSlot(gsRegs_, vaddr);
            if (slot >= 0) gsRegs_.at(slot) = value;
        }
        return true;
    }
    uint32_t phys;
    bool sp;
    if (!translate(vaddr, phys, &sp)) return false;
    // Register effects happen per 32-bit word, so the value is split and the low word goes first.
    if (!sp && inRegisterWindow(phys))
        return write32(vaddr, static_cast<uint32_t>(value)) && write32(vaddr + 4, static_cast<uint32_t>(value >> 32));
    int micro;
    if (uint8_t* p = backedPointer(phys, sp, 8, micro)) {
        storeLe(p, value);
        noteVuWrite(micro);
        if (!sp && micro < 0 && phys < rdramSize_ && !codeRegions_.empty()) markCodeWritten(vaddr, 8);
    }
    return true;
}

bool PS2Memory::write128(uint32_t vaddr, const uint8_t in[16]) {
    if (vaddr & 15) return false;
    // Handled without translate. The address is aligned to 16 and the window is a multiple of 16,
    // so the copy can't run past the end.
    if (isScratchpadAddress(vaddr)) {
        if (scratchpad_) std::memcpy(scratchpad_ + ((vaddr & 0x7FFFFFFFu) - kScratchBase), in, 16);
        return true;
    }
    uint32_t phys;
    bool sp;
    if (!translate(vaddr, phys, &sp)) return false;
    if (!sp && inRegisterWindow(phys)) {
        // The two VIF FIFO addresses take the quadword whole and hand it to the unit; other
        // registers get four word writes in ascending order.
        if (phys == 0x10004000u) {
            runVif0(in, 16);
            return true;
        }
        if (phys == 0x10005000u) {
            runVif1(in, 16);
            return true;
        }
        return write64(vaddr, loadLe<uint64_t>(in)) && write64(vaddr + 8, loadLe<uint64_t>(in + 8));
    }
    int micro;
    if (uint8_t* p = backedPointer(phys, sp, 16, micro)) {
        std::memcpy(p, in, 16);
        noteVuWrite(micro);
        if (!sp && micro < 0 && phys < rdramSize_ && !codeRegions_.empty()) markCodeWritten(vaddr, 16);
    }
    return true;
}

uint8_t PS2Memory::read8OrThrow(uint32_t vaddr) {
    uint8_t v = 0;
    // read8 has no alignment rule, so a false return can only be a failed translation.
    if (!read8(vaddr, v)) throwTlbMiss(vaddr);
    return v;
}

bool PS2Memory::write8OrThrow(uint32_t vaddr, uint8_t value) {
    if (!write8(vaddr, value)) throwTlbMiss(vaddr);
    return true;
}

bool PS2Memory::write32OrThrow(uint32_t vaddr, uint32_t value) {
    // Tested first because write32 returns false for misalignment as well, and that would be
    // reported as a TLB miss.
    if (vaddr & 3) throw std::runtime_error("Unaligned 32-bit write at address: 0x" + hex(vaddr));
    if (!write32(vaddr, value)) throwTlbMiss(vaddr);
    return true;
}

bool PS2Memory::write128OrThrow(uint32_t vaddr, const uint8_t in[16]) {
    if (vaddr & 15) throw std::runtime_error("Unaligned 128-bit write at address: 0x" + hex(vaddr));
    if (!write128(vaddr, in)) throwTlbMiss(vaddr);
    return true;
}

// --- raw register store ----------------------------------------------------------------

uint32_t PS2Memory::readRegisterRaw(uint32_t address) const {
    const uint32_t off = address - kRegisterWindowBase;
    // Aligned window addresses use the array. Other addresses, including ones below the base,
    // whose offset wraps to a large value, use the map and read as 0 when absent.
    if (off < 0x10000 && (off & 3) == 0) return regDense_[off >> 2];
    const auto it = regMap_.find(address);
    return it == regMap_.end() ? 0 : it->second;
}

void PS2Memory::writeRegisterRaw(uint32_t address, uint32_t value) {
    const uint32_t off = address - kRegisterWindowBase;
    if (off < 0x10000 && (off & 3) == 0) {
        const uint32_t word = off >> 2;
        regDense_[word] = value;
        // One bit per word: word 70 sets bit 6 of element 1. Without it, a register written with 0
        // would look the same as one never written.
        regWritten_[word >> 6] |= 1ull << (word & 63);
        return;
    }
    regMap_[address] = value;
}

bool PS2Memory::hasRegister(uint32_t address) const {
    const uint32_t off = address - kRegisterWindowBase;
    if (off < 0x10000 && (off & 3) == 0) {
        const uint32_t word = off >> 2;
        return (regWritten_[word >> 6] >> (word & 63)) & 1;
    }
    return regMap_.count(address) != 0;
}

// --- code regions ------------------------------------------------------------------------

void PS2Memory::registerCodeRegion(uint32_t start, uint32_t end) {
    if (end <= start) {
        std::fprintf(stderr, "Ignoring invalid code region: start=0x%x end=0x%x\n", start, end);
        return;
    }
    // A region of exactly 32 MiB is accepted; the limit bounds the size of the bitmap.
    if (end - start > 0x2000000u) {
        std::fprintf(stderr, "Ignoring oversized code region: start=0x%x end=0x%x\n", start, end);
        return;
    }
    // Only an exact repeat is dropped, which keeps its written bits. Overlapping regions stay
    // separate, and markCodeWritten updates every one that a write touches.
    for (const CodeRegion& r : codeRegions_)
        if (r.start == start && r.end == end) return;
    CodeRegion region;
    region.start = start;
    region.end = end;
    // One bit per 4-byte word, rounded up: a region of 10 bytes gets 3 bits in 1 byte.
    region.bitCount = static_cast<uint32_t>((static_cast<uint64_t>(end - start) + 3) / 4);
    region.writtenBits.assign((region.bitCount + 7) / 8, 0);
    codeRegions_.push_back(std::move(region));
}

bool PS2Memory::isInCodeRegion(uint32_t address) const {
    // The end is exclusive, so an address equal to it lies outside.
    for (const CodeRegion& r : codeRegions_)
        if (r.start <= address && address < r.end) return true;
    return false;
}

void PS2Memory::markCodeWritten(uint32_t address, uint32_t length) {
    if (length == 0) return;
    const uint64_t lo = address;
    const uint64_t hi = lo + length;  // 64-bit: a range near the top must not wrap
    for (CodeRegion& r : codeRegions_) {
        if (!(r.start < hi && lo < r.end)) continue;
        // The write is clipped to the region, which keeps the subtraction below from going
        // negative when it starts before the region.
        const uint64_t from = lo > r.start ? lo : r.start;
        const uint64_t to = hi < r.end ? hi : r.end;
        for (uint64_t off = from; off < to; off += 4) {
            // With a region at 0x100000, an 8-byte write at 0x100004 covers words 1 and 2 and sets
            // 0x06 in the first byte.
            const uint64_t bit = (off - r.start) / 4;
            if (bit < r.bitCount && bit / 8 < r.writtenBits.size())
                r.writtenBits[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
        }
    }
}
