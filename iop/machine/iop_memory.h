#pragma once
// IOP memory and bus: 2 MiB of RAM (no mirrors), the 1 KiB scratchpad, plain word
// stores for the hardware registers (with I_STAT / I_MASK / I_CTRL and the SPU2 DMA
// start live), the SPU2 register window, the IOP heap, a written-byte map and the
// code-word bitmap through which compiled code and cached import data go stale.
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
    static constexpr uint32_t kCodeWords = kRamSize / 4;
    // Stale code ranges kept for the holders of code made from RAM; one that falls
    // further behind takes everything as stale.
    static constexpr uint32_t kStaleLog = 64;
    // The saved piece can hold at most this many sparse words; the store stops taking
    // new addresses there so that whatever it holds can be saved and loaded again.
    static constexpr size_t kMaxOtherRegisters = 0x10000;
    static constexpr size_t kMaxHeapBlocks = 0x10000;

    IopMemory();
    ~IopMemory();
    IopMemory(const IopMemory&) = delete;
    IopMemory& operator=(const IopMemory&) = delete;

    void reset();

    // RAM, kRamSize bytes, and after it one guard word that no guest access or host copy
    // reaches, holding kRamGuard: the run loop's fetch of the word after RAM's last
    // reads that reserved instruction and stops there, with no test of its own.
    static constexpr uint32_t kRamGuard = 0x3Fu << 26;
    uint8_t* ram() { return ram_.data(); }
    const uint8_t* ram() const { return ram_.data(); }

    // The RAM fast path: one bounds test, the store, the written map and one bit test.
    bool ramWrite32(uint32_t phys, uint32_t value) {
        if ((phys & 3) || phys >= kRamSize) return false;
        storeLe(phys, value, 4);
        markWritten(phys, 4);
        checkCode(phys);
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

    // Code tracking. Compiled blocks and cached import descriptions mark the RAM words
    // they were made from; a store over a marked word clears the marks of the words it
    // wrote and logs them as a stale range, which each holder drops its own work over
    // when it next looks (`catchUp`). A reset or a restore makes everything stale at
    // once (`invalidateCode`: all marks cleared, codeGeneration advanced).
    struct CodeRange {
        uint32_t begin = 0, end = 0;  // physical, word-aligned, end exclusive
    };
    // What one holder has seen: the generation, the count of ranges logged, and the
    // count of both kinds of change, which moves with either, so that a holder asking
    // whether anything changed compares one value.
    struct CodeWatch {
        uint64_t generation = 0, ranges = 0, changes = 0;
    };
    void markCode(uint32_t begin, uint32_t end);
    void notifyWrite(uint32_t addr, uint64_t len);
    void invalidateCode();
    bool isCode(uint32_t phys) const {
        const uint32_t word = phys >> 2;
        return (codeWords_[word >> 6] >> (word & 63)) & 1;
    }
    uint64_t codeGeneration() const { return codeGeneration_; }
    uint64_t staleRangeCount() const { return staleCount_; }
    // What a holder that has caught up with every change has seen.
    CodeWatch currentCodeWatch() const { return CodeWatch{codeGeneration_, staleCount_, codeChanges_}; }
    // The code-word bitmap itself (bit w of word w / 64 for the RAM word at 4 * w), read
    // by compiled code.
    const uint64_t* codeWordBits() const { return codeWords_.data(); }
    // Nothing went stale since `watch` last looked.
    bool codeUnchanged(const CodeWatch& watch) const { return watch.changes == codeChanges_; }
    // Hands `stale(begin, end)` every range logged since `watch` last looked and answers
    // true; answers false, handing nothing, when everything went stale since (a reset, a
    // restore, or more ranges than the log keeps).
    template <class F>
    bool catchUp(CodeWatch& watch, F&& stale) const {
        if (codeUnchanged(watch)) return true;
        const bool partial = watch.generation == codeGeneration_ && staleCount_ - watch.ranges <= kStaleLog;
        if (partial)
            for (uint64_t n = watch.ranges; n < staleCount_; ++n) stale(staleLog_[n % kStaleLog].begin, staleLog_[n % kStaleLog].end);
        watch = currentCodeWatch();
        return partial;
    }
    bool isWritten(uint32_t addr, uint64_t len) const;
    // One byte per RAM byte, 1 once written; the run loop's store path marks it directly.
    uint8_t* writtenMap() { return writtenMap_.data(); }
    // Marks RAM bytes written; the interpreter's direct RAM stores come through here and
    // through `checkCode` for the one word they touch.
    void markWritten(uint32_t phys, uint32_t len) {
        for (uint32_t i = 0; i < len; ++i) writtenMap_[phys + i] = 1;
    }
    void checkCode(uint32_t phys) {
        if (isCode(phys)) codeWritten(phys & ~3u, (phys & ~3u) + 4);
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
    // Sizes RAM to kRamSize and the guard word, and writes the guard.
    void placeRamGuard() {
        ram_.resize(kRamSize + 4);
        std::memcpy(ram_.data() + kRamSize, &kRamGuard, 4);
    }
    void ramWrite8(uint32_t phys, uint8_t value) {
        ram_[phys] = value;
        writtenMap_[phys] = 1;
        checkCode(phys);
    }
    uint32_t containingWord(uint32_t wordPhys) const;
    static bool inSpu2(uint32_t phys) { return phys >= kSpu2Base && phys < kSpu2End; }
    static bool inScratch(uint32_t phys) { return phys - kScratchBase < kScratchSize; }
    void recomputeHeapTop();
    // Clears the marks of [begin, end) (word-aligned) and logs the range as stale.
    void codeWritten(uint32_t begin, uint32_t end);

    std::vector<uint8_t> ram_;
    std::vector<uint8_t> writtenMap_;
    std::array<uint8_t, kScratchSize> scratchpad_{};
    std::array<uint64_t, kCodeWords / 64> codeWords_{};
    std::array<CodeRange, kStaleLog> staleLog_{};
    uint64_t staleCount_ = 0;
    std::array<uint32_t, kIoWords> ioRegisters_{};
    std::array<uint32_t, kSifWords> sifWindow_{};
    std::map<uint32_t, uint32_t> otherRegisters_;
    uint64_t codeGeneration_ = 0;
    uint64_t codeChanges_ = 0;  // codeGeneration_ + staleCount_: every change of either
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
