#pragma once
// IOP memory and bus: 2 MiB of RAM (no mirrors), the 1 KiB scratchpad, plain word
// stores for the hardware registers (with I_STAT / I_MASK / I_CTRL and the SPU2 DMA
// start live), the SPU2 register window, the IOP heap, a written-byte map and the
// code-page bitmap through which compiled code and cached import data go stale.
//
// Every address is folded with 0x1FFFFFFF first (KUSEG, KSEG0 and KSEG1 are one
// location). Nothing here faults on guest input: unmapped reads give the sparse store's
// value or 0, unmapped writes are kept. GameThread only; no lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/memory_map.h"
#include "spu2/spu2_pending_state.h"

class Spu2;

namespace qorv::iop::detail {

struct IopHeapBlock {
    uint32_t address = 0;
    uint32_t size = 0;
};

struct PendingIopMemoryState;

class IopMemory {
public:
    static constexpr uint32_t kAddressMask = 0x1FFFFFFF;
    static constexpr uint32_t kRamSize = memory_map::kIopRamSize;
    static constexpr uint32_t kScratchBase = 0x1F800000;
    static constexpr uint32_t kScratchSize = 0x400;
    static constexpr uint32_t kIoBase = 0x1F801000;
    static constexpr uint32_t kIoWords = 3072;
    static constexpr uint32_t kSifBase = 0x1D000000;
    static constexpr uint32_t kSifWords = 1024;
    static constexpr uint32_t kSpu2Base = 0x1F900000;
    static constexpr uint32_t kSpu2End = 0x1FA00000;
    static constexpr uint32_t kIStat = 0x1F801070;
    static constexpr uint32_t kIMask = 0x1F801074;
    static constexpr uint32_t kICtrl = 0x1F801078;
    static constexpr uint32_t kDma4Control = 0x1F8010C8;
    static constexpr uint32_t kDma7Control = 0x1F801508;
    static constexpr uint32_t kHeapBegin = 0x120000;
    static constexpr uint32_t kHeapEnd = 0x1F0000;
    static constexpr uint32_t kPageShift = 8;
    static constexpr uint32_t kPages = kRamSize >> kPageShift;
    // The saved piece can hold at most this many sparse words; the store stops taking
    // new addresses there so that whatever it holds can be saved and loaded again.
    static constexpr size_t kMaxOtherRegisters = 0x10000;
    static constexpr size_t kMaxHeapBlocks = 0x10000;

    IopMemory();
    ~IopMemory();
    IopMemory(const IopMemory&) = delete;
    IopMemory& operator=(const IopMemory&) = delete;

    void reset();

    uint8_t* ram() { return ram_.data(); }
    const uint8_t* ram() const { return ram_.data(); }

    // The RAM fast path: one bounds test, the store, the written map and one bit test.
    bool ramWrite32(uint32_t phys, uint32_t value) {
        if ((phys & 3) || phys >= kRamSize) return false;
        storeLe(phys, value, 4);
        markWritten(phys, 4);
        checkPage(phys);
        return true;
    }

    // Byte accesses are inline so the interpreter's RAM path costs no call.
    uint8_t read8(uint32_t addr) {
        const uint32_t phys = addr & kAddressMask;
        if (phys < kRamSize) return ram_[phys];
        return readIo8(addr, phys);
    }
    uint16_t read16(uint32_t addr, uint32_t phys);
    uint32_t read32(uint32_t addr, uint32_t phys);
    uint16_t read16(uint32_t addr) { return read16(addr, addr & kAddressMask); }
    uint32_t read32(uint32_t addr) { return read32(addr, addr & kAddressMask); }
    void write8(uint32_t addr, uint8_t value) {
        const uint32_t phys = addr & kAddressMask;
        if (phys < kRamSize) {
            ramWrite8(phys, value);
            return;
        }
        writeIo8(addr, phys, value);
    }
    void write16(uint32_t addr, uint32_t phys, uint16_t value);
    void write32(uint32_t addr, uint32_t phys, uint32_t value);
    void write16(uint32_t addr, uint16_t value) { write16(addr, addr & kAddressMask, value); }
    void write32(uint32_t addr, uint32_t value) { write32(addr, addr & kAddressMask, value); }

    uint8_t readIo8(uint32_t addr, uint32_t phys);
    void writeIo8(uint32_t addr, uint32_t phys, uint8_t value);
    uint32_t readRegister(uint32_t phys) const;
    void storeRegister(uint32_t phys, uint32_t value);
    void writeRegister(uint32_t phys, uint32_t value);

    bool readBlock(uint32_t addr, void* dst, uint64_t len) const;
    bool writeBlock(uint32_t addr, const void* src, uint64_t len);
    bool zeroBlock(uint32_t addr, uint64_t len);
    std::string readString(uint32_t addr, uint32_t maxLen);

    void markCodePages(uint32_t begin, uint32_t end);
    void notifyWrite(uint32_t addr, uint64_t len);
    void invalidateCode();
    bool isCodePage(uint32_t phys) const {
        const uint32_t page = phys >> kPageShift;
        return (codePages_[page >> 6] >> (page & 63)) & 1;
    }
    uint64_t codeGeneration() const { return codeGeneration_; }
    // The code-page bitmap itself (bit p of word p / 64 for page p), read by compiled code.
    const uint64_t* codePageBits() const { return codePages_.data(); }
    bool isWritten(uint32_t addr, uint64_t len) const;
    // One byte per RAM byte, 1 once written; the run loop's store path marks it directly.
    uint8_t* writtenMap() { return writtenMap_.data(); }
    // Marks RAM bytes written and applies the code-page check of their first page; the
    // interpreter's direct RAM stores come through here.
    void markWritten(uint32_t phys, uint32_t len) {
        for (uint32_t i = 0; i < len; ++i) writtenMap_[phys + i] = 1;
    }
    void checkPage(uint32_t phys) {
        if (isCodePage(phys)) invalidateCode();
    }

    uint32_t allocate(uint32_t size, uint32_t align, std::optional<uint32_t> fixedAddress = std::nullopt);
    bool free(uint32_t addr);
    std::optional<IopHeapBlock> findBlock(uint32_t addr) const;
    uint32_t largestFreeBlock() const;
    uint32_t totalFree() const;
    uint32_t heapTop() const { return heapTop_; }
    const std::vector<IopHeapBlock>& blocks() const { return blocks_; }

    // Interrupt controller, read by the executor and changed by the interrupt library.
    uint32_t iStat = 0;
    uint32_t iMask = 0;
    uint32_t iCtrl = 1;
    // A finished SPU2 DMA whose completion interrupt waits to be scheduled.
    bool dmaIrqPending = false;
    uint32_t dmaIrqNumber = 0;
    uint64_t dmaIrqDelay = 0;

    Spu2& spu2() { return *spu2_; }
    size_t otherRegisterCount() const { return otherRegisters_.size(); }

    void saveState(std::vector<uint8_t>& out) const;
    // Parses a whole piece without touching the memory; null when it does not parse.
    std::unique_ptr<PendingIopMemoryState> parseState(const uint8_t* data, size_t size, size_t& position) const;
    void commitState(std::unique_ptr<PendingIopMemoryState> state);
    // parse + commit.
    bool loadState(const uint8_t* data, size_t size, size_t& position);

private:
    void storeLe(uint32_t phys, uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) ram_[phys + i] = static_cast<uint8_t>(value >> (8 * i));
    }
    void ramWrite8(uint32_t phys, uint8_t value) {
        ram_[phys] = value;
        writtenMap_[phys] = 1;
        checkPage(phys);
    }
    uint32_t containingWord(uint32_t wordPhys) const;
    static bool inSpu2(uint32_t phys) { return phys >= kSpu2Base && phys < kSpu2End; }
    static bool inScratch(uint32_t phys) { return phys - kScratchBase < kScratchSize; }
    void recomputeHeapTop();

    std::vector<uint8_t> ram_;
    std::vector<uint8_t> writtenMap_;
    std::array<uint8_t, kScratchSize> scratchpad_{};
    std::array<uint64_t, kPages / 64> codePages_{};
    std::array<uint32_t, kIoWords> ioRegisters_{};
    std::array<uint32_t, kSifWords> sifWindow_{};
    std::map<uint32_t, uint32_t> otherRegisters_;
    uint64_t codeGeneration_ = 0;
    std::vector<IopHeapBlock> blocks_;
    uint32_t heapTop_ = kHeapBegin;
    std::unique_ptr<Spu2> spu2_;
};

// A word as a load reads it, for the host code that walks guest words (the fetch, the
// relocations, the import and export tables): aligned RAM straight from the array with
// no call, anything else through read32, so an unaligned or device address behaves as a
// guest load would.
inline uint32_t readIopWord(IopMemory& m, uint32_t addr) {
    const uint32_t phys = addr & IopMemory::kAddressMask;
    if (!(phys & 3) && phys < IopMemory::kRamSize) {
        uint32_t v;
        std::memcpy(&v, m.ram() + phys, 4);
        return v;
    }
    return m.read32(addr, phys);
}

// A parsed memory piece waiting for its commit.
struct PendingIopMemoryState {
    uint32_t heapTop = 0, iStat = 0, iMask = 0, iCtrl = 0, dmaIrqNumber = 0;
    bool dmaIrqPending = false;
    uint64_t dmaIrqDelay = 0;
    std::array<uint32_t, IopMemory::kIoWords> io{};
    std::array<uint32_t, IopMemory::kSifWords> sif{};
    std::map<uint32_t, uint32_t> other;
    std::vector<IopHeapBlock> blocks;
    Spu2PendingStatePtr spu2;
    std::vector<uint8_t> ram, written;
    std::array<uint8_t, IopMemory::kScratchSize> scratch{};
};

}  // namespace qorv::iop::detail
