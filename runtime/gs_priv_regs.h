#pragma once
// The GS privileged registers: twenty 64-bit slots held by PS2Memory and shared with
// the GS core. The game thread writes them (guest stores, GS library stubs, the vertical
// blank) while the main thread reads them to build the display state, so every access
// is atomic: a slot is reached only through Reg, whose loads and stores are relaxed (a
// register carries its own value, no ordering with other memory). CSR changes go
// through the read-modify-write helpers, because the GS core (SIGNAL, FINISH) and the
// vertical blank (FIELD) change it from different paths.

#include <atomic>
#include <cstddef>
#include <cstdint>

struct GSPrivRegs {
    enum Slot : uint32_t {
        PMODE, SMODE1, SMODE2, SRFSH, SYNCH1, SYNCH2, SYNCV,
        DISPFB1, DISPLAY1, DISPFB2, DISPLAY2, EXTBUF, EXTDATA, EXTWRITE, BGCOLOR,
        CSR, VBLANK_COUNT, IMR, BUSDIR, SIGLBLID,
        SLOT_COUNT
    };
    static constexpr uint32_t kBase = 0x12000000;
    static constexpr uint32_t kWindowSize = 0x2000;

    // One slot, read and written atomically.
    class Reg {
    public:
        explicit Reg(uint64_t& v) : v_(v) {}
        uint64_t load(std::memory_order o = std::memory_order_relaxed) const { return ref().load(o); }
        void store(uint64_t x, std::memory_order o = std::memory_order_relaxed) { ref().store(x, o); }
        operator uint64_t() const { return load(); }
        Reg& operator=(uint64_t x) {
            store(x);
            return *this;
        }
        Reg& operator=(const Reg& other) { return *this = other.load(); }
        Reg& operator|=(uint64_t x) {
            ref().fetch_or(x, std::memory_order_relaxed);
            return *this;
        }
        Reg& operator&=(uint64_t x) {
            ref().fetch_and(x, std::memory_order_relaxed);
            return *this;
        }
        // Replaces the bits of `mask` with those of `bits` in one atomic step.
        void merge(uint64_t mask, uint64_t bits) {
            std::atomic_ref<uint64_t> r = ref();
            uint64_t old = r.load(std::memory_order_relaxed);
            while (!r.compare_exchange_weak(old, (old & ~mask) | (bits & mask), std::memory_order_relaxed)) {
            }
        }

    private:
        std::atomic_ref<uint64_t> ref() const { return std::atomic_ref<uint64_t>(v_); }
        uint64_t& v_;
    };

    Reg operator[](Slot s) { return Reg(slot_[s]); }
    uint64_t operator[](Slot s) const { return load(s); }
    Reg at(uint32_t index) { return Reg(slot_[index]); }
    uint64_t load(uint32_t index) const {
        return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(slot_[index])).load(std::memory_order_relaxed);
    }

    // Slot of a guest address in 0x12000000-0x12001FFF (any byte of the 64-bit
    // register), or -1 when the address names no register.
    static int slotForAddress(uint32_t address) {
        if (address < kBase || address >= kBase + kWindowSize) return -1;
        const uint32_t off = (address - kBase) & ~7u;
        if (off < 0x1000) {
            if ((off & 0xF) != 0) return -1;
            const uint32_t index = off >> 4;
            return index <= BGCOLOR ? static_cast<int>(index) : -1;
        }
        switch (off) {
        case 0x1000: return CSR;
        case 0x1010: return IMR;
        case 0x1040: return BUSDIR;
        case 0x1080: return SIGLBLID;
        default: return -1;
        }
    }

    uint64_t loadCsr() const {
        return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(slot_[CSR])).load(std::memory_order_acquire);
    }
    void storeCsr(uint64_t v) { std::atomic_ref<uint64_t>(slot_[CSR]).store(v, std::memory_order_release); }
    uint64_t orCsr(uint64_t bits) { return std::atomic_ref<uint64_t>(slot_[CSR]).fetch_or(bits); }
    uint64_t andCsr(uint64_t bits) { return std::atomic_ref<uint64_t>(slot_[CSR]).fetch_and(bits); }

    // A guest write of CSR: SIGNAL (bit 0) and FINISH (bit 1) are cleared by writing 1,
    // every other bit takes the written value. `offset` 0 writes the low word, 4 the high
    // word (which has no write-one-to-clear bits). One compare-and-exchange loop, because
    // the GS core and the vertical blank change CSR concurrently.
    void updateCsr(uint32_t offset, uint32_t value) {
        std::atomic_ref<uint64_t> csr(slot_[CSR]);
        uint64_t old = csr.load(std::memory_order_relaxed);
        uint64_t next;
        do {
            if (offset == 0)
                next = ((old & 0xFFFFFFFF00000003ull) | (value & 0xFFFFFFFCu)) & ~static_cast<uint64_t>(value & 3u);
            else
                next = (old & 0xFFFFFFFFull) | (static_cast<uint64_t>(value) << 32);
        } while (!csr.compare_exchange_weak(old, next, std::memory_order_acq_rel, std::memory_order_relaxed));
    }
    // The same rule for a 64-bit write: bits 2-63 take the value, bits 0-1 old & ~value.
    void updateCsr64(uint64_t value) {
        std::atomic_ref<uint64_t> csr(slot_[CSR]);
        uint64_t old = csr.load(std::memory_order_relaxed);
        uint64_t next;
        do {
            next = (value & ~3ull) | (old & ~value & 3ull);
        } while (!csr.compare_exchange_weak(old, next, std::memory_order_acq_rel, std::memory_order_relaxed));
    }

private:
    uint64_t slot_[SLOT_COUNT] = {};
};
static_assert(sizeof(GSPrivRegs) == 20 * 8);
