/*
 * Models the IOP's address space: RAM, scratchpad, hardware registers, the SPU2 window, the module
 * heap and the save state of them all. Accesses are routed by physical address, and those without
 * a direct word or halfword path are split into bytes. RAM writes also feed two side maps, one
 * recording which bytes were ever given contents and one marking the words that hold code. A write
 * that hits a marked word logs a stale range and bumps a counter, which is how users of that code
 * can notice the change. Heap blocks are kept sorted by address, and the allocator, the free-space
 * queries and the state parser all rely on that order.
 */
#include "iop/machine/iop_memory.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/byte_stream.h"
#include "iop/machine/state_piece.h"
#include "spu2/spu2.h"

namespace qorv::iop::detail {

namespace {
constexpr uint32_t kStateVersion = 1;
constexpr uint32_t kDmaStart = 1u << 24;
// Charged for each four bytes of an automatic transfer, and also the shortest delay such a
// transfer can have.
constexpr uint64_t kAutoDmaCyclesPerFrame = 768;
}  // namespace


// RAM is allocated four bytes longer than the guest sees, to hold the guard word. The written map
// has one byte for each RAM byte.
IopMemory::IopMemory() : ram_(kRamSize + 4, 0), writtenMap_(kRamSize, 0), spu2_(std::make_unique<Spu2>()) {
    reset();
}

IopMemory::~IopMemory() = default;

void IopMemory::reset() {
    std::fill(ram_.begin(), ram_.end(), uint8_t{0});
    // The fill above also covers the extra four bytes, so the guard has to be placed again after
    // it.
    placeRamGuard();
    std::fill(writtenMap_.begin(), writtenMap_.end(), uint8_t{0});
    scratchpad_.fill(0);
    codeWords_.fill(0);
    ioRegisters_.fill(0);
    sifWindow_.fill(0);
    otherRegisters_.clear();
    blocks_.clear();
    // The code counters go up and are not zeroed, so a value remembered from before the reset no
    // longer matches.
    ++codeGeneration_;
    ++codeChanges_;
    heapTop_ = kHeapBegin;
    iStat = 0;
    iMask = 0;
    iCtrl = 1;
    dmaIrqPending = false;
    dmaIrqNumber = 0;
    dmaIrqDelay = 0;
    spu2_->reset();
}

// ---- reads ----

uint32_t IopMemory::containingWord(uint32_t wordPhys) const {
    // These three registers live in their own members and are never put in the register store, so
    // they have to be picked out before the lookup.
    if (wordPhys == kIStat) return iStat;
    if (wordPhys == kIMask) return iMask;
    if (wordPhys == kICtrl) return iCtrl;
    return readRegister(wordPhys);
}

uint8_t IopMemory::readIo8(uint32_t, uint32_t phys) {
    if (inScratch(phys)) return scratchpad_[phys - kScratchBase];
    if (inSpu2(phys)) {
        // SPU2 registers are 16 bits wide: the even address gives the low byte of the half and the
        // odd address the high byte.
        const uint16_t half = spu2_->readRegister(phys & ~1u);
        return static_cast<uint8_t>((phys & 1) ? half >> 8 : half);
    }
    return static_cast<uint8_t>(containingWord(phys & ~3u) >> (8 * (phys & 3)));
}

uint16_t IopMemory::read16(uint32_t addr, uint32_t phys) {
    if (!(phys & 1) && phys < kRamSize) return static_cast<uint16_t>(ram_[phys] | ram_[phys + 1] << 8);
    if (inSpu2(phys)) return spu2_->readRegister(phys & ~1u);
    // An odd address or another region goes byte by byte, so each half is routed by its own
    // address.
    return static_cast<uint16_t>(read8(addr) | read8(addr + 1) << 8);
}

uint32_t IopMemory::read32(uint32_t addr, uint32_t phys) {
    if (!(phys & 3)) {
        if (phys < kRamSize) {
            uint32_t v;
            std::memcpy(&v, ram_.data() + phys, 4);
            return v;
        }
        // Testing phys + 3 keeps the whole word inside the scratchpad.
        if (phys >= kScratchBase && phys + 3 < kScratchBase + kScratchSize) {
            uint32_t v;
            std::memcpy(&v, scratchpad_.data() + (phys - kScratchBase), 4);
            return v;
        }
        // Two 16-bit registers make up the word, the one at the lower address in the low half.
        if (inSpu2(phys)) return spu2_->readRegister(phys) | uint32_t{spu2_->readRegister(phys + 2)} << 16;
        if ((phys >= kIoBase && phys < kSpu2End) || (phys >= kSifBase && phys < kSifBase + kSifWords * 4))
            return containingWord(phys);
    }
    return uint32_t{read8(addr)} | uint32_t{read8(addr + 1)} << 8 | uint32_t{read8(addr + 2)} << 16 |
           uint32_t{read8(addr + 3)} << 24;
}

uint32_t IopMemory::readRegister(uint32_t phys) const {
    if (!(phys & 3)) {
        if (phys >= kIoBase && phys < kIoBase + kIoWords * 4) return ioRegisters_[(phys - kIoBase) / 4];
        if (phys >= kSifBase && phys < kSifBase + kSifWords * 4) return sifWindow_[(phys - kSifBase) / 4];
    }
    // An address that was never stored reads as 0, and looking it up does not add an entry.
    auto it = otherRegisters_.find(phys);
    return it == otherRegisters_.end() ? 0 : it->second;
}

// ---- writes ----

void IopMemory::storeRegister(uint32_t phys, uint32_t value) {
    if (!(phys & 3)) {
        if (phys >= kIoBase && phys < kIoBase + kIoWords * 4) {
            ioRegisters_[(phys - kIoBase) / 4] = value;
            return;
        }
        if (phys >= kSifBase && phys < kSifBase + kSifWords * 4) {
            sifWindow_[(phys - kSifBase) / 4] = value;
            return;
        }
    }
    // Addresses outside the two fixed windows share a map. Updating an existing entry works even
    // when the map is full.
    auto it = otherRegisters_.find(phys);
    if (it != otherRegisters_.end()) {
        it->second = value;
    } else if (otherRegisters_.size() < kMaxOtherRegisters) {
        otherRegisters_.emplace(phys, value);
    }
    // A new address past the cap is dropped: the store never holds more than a saved
    // piece can carry.
}

// Word writes and merged byte writes to registers both end here, so the side effects of the
// interrupt registers and the two DMA channels are handled in one place.
void IopMemory::writeRegister(uint32_t phys, uint32_t value) {
    if (phys == kIStat) {
        // For example, iStat 0x6 with 0xD written leaves 0x4.
        iStat &= value;  // 1 keeps a bit, 0 acknowledges it
        return;
    }
    if (phys == kIMask) {
        iMask = value;
        return;
    }
    if (phys == kICtrl) {
        iCtrl = value & 1;
        return;
    }
    storeRegister(phys, value);
    if ((phys != kDma4Control && phys != kDma7Control) || !(value & kDmaStart)) return;
    // The transfer completes at once; the channel reads idle and the completion
    // interrupt follows after the transfer's time.
    storeRegister(phys, value & ~kDmaStart);
    // The block register sits 4 bytes below the control register and the address register 8 below.
    // The low half is the block size in words, the high half the block count, and a zero in either
    // counts as one. 0x00040010 gives 16 * 4 = 64 words, or 256 bytes.
    const uint32_t blockReg = readRegister(phys - 4);
    uint64_t blockSize = blockReg & 0xFFFF, blockCount = blockReg >> 16;
    if (blockSize == 0) blockSize = 1;
    if (blockCount == 0) blockCount = 1;
    const uint64_t words = blockSize * blockCount;
    // The product is kept in 64 bits because the largest word count times 4 does not fit in 32.
    // The cap keeps the length within RAM.
    const uint32_t bytes = static_cast<uint32_t>(std::min<uint64_t>(words * 4, kRamSize));
    const uint32_t address = readRegister(phys - 8);
    const uint32_t core = phys == kDma4Control ? 0 : 1;
    const bool autoDma = spu2_->dmaTransfer(core, ram_.data(), kRamSize, address, bytes, value & 1);
    dmaIrqPending = true;
    dmaIrqNumber = core == 0 ? 36 : 40;
    // An automatic transfer of 1024 bytes takes 256 * 768 = 196608 cycles. Otherwise it is two
    // cycles a word with a floor of 64, so 64 words take 128.
    dmaIrqDelay = autoDma ? std::max<uint64_t>(uint64_t{bytes} / 4 * kAutoDmaCyclesPerFrame, kAutoDmaCyclesPerFrame)
                          : std::max<uint64_t>(words * 2, 64);
}

void IopMemory::writeIo8(uint32_t, uint32_t phys, uint8_t value) {
    if (inScratch(phys)) {
        scratchpad_[phys - kScratchBase] = value;
        return;
    }
    if (inSpu2(phys)) {
        // The SPU2 takes only whole halves, so the other byte is read back and written again
        // unchanged.
        uint16_t half = spu2_->readRegister(phys & ~1u);
        half = (phys & 1) ? static_cast<uint16_t>((half & 0x00FF) | value << 8)
                          : static_cast<uint16_t>((half & 0xFF00) | value);
        spu2_->writeRegister(phys & ~1u, half);
        return;
    }
    const uint32_t wordPhys = phys & ~3u;
    const uint32_t shift = 8 * (phys & 3);
    // The other three bytes carry the register's current value. For iStat this means that a byte
    // write acknowledges only bits in its own byte, because the rest is ANDed with itself.
    const uint32_t word = (containingWord(wordPhys) & ~(0xFFu << shift)) | uint32_t{value} << shift;
    writeRegister(wordPhys, word);
}

void IopMemory::write16(uint32_t addr, uint32_t phys, uint16_t value) {
    if (!(phys & 1) && phys < kRamSize) {
        // A RAM store has three parts: the bytes, the written map and the check for code. Leaving
        // out the last would let code built from the old bytes stay in use.
        storeLe(phys, value, 2);
        markWritten(phys, 2);
        notifyWrite(phys, 2);
        return;
    }
    if (inSpu2(phys)) {
        spu2_->writeRegister(phys & ~1u, value);
        return;
    }
    write8(addr, static_cast<uint8_t>(value));
    write8(addr + 1, static_cast<uint8_t>(value >> 8));
}

void IopMemory::write32(uint32_t addr, uint32_t phys, uint32_t value) {
    if (phys & 3) {
        // The value is stored in little-endian order, and each byte is routed by its own address.
        for (uint32_t i = 0; i < 4; ++i) write8(addr + i, static_cast<uint8_t>(value >> (8 * i)));
        return;
    }
    // A false result means the word was not taken as RAM, and the other regions are tried.
    if (ramWrite32(phys, value)) return;
    if (phys >= kScratchBase && phys + 3 < kScratchBase + kScratchSize) {
        std::memcpy(scratchpad_.data() + (phys - kScratchBase), &value, 4);
        return;
    }
    if (inSpu2(phys)) {
        // The SPU2 sees two register writes, the low half first.
        spu2_->writeRegister(phys, static_cast<uint16_t>(value));
        spu2_->writeRegister(phys + 2, static_cast<uint16_t>(value >> 16));
        return;
    }
    writeRegister(phys, value);
}

// ---- blocks ----

bool IopMemory::readBlock(uint32_t addr, void* dst, uint64_t len) const {
    const uint32_t phys = addr & kAddressMask;
    // phys is tested before the subtraction so that it cannot wrap, and len is compared with the
    // room left so that no sum can overflow. An empty range ending exactly at the end of RAM is
    // accepted, even with a null pointer.
    if ((!dst && len > 0) || phys > kRamSize || len > kRamSize - phys) return false;
    if (len) std::memcpy(dst, ram_.data() + phys, len);
    return true;
}

// The range is checked before anything is copied, so a refused write changes no byte.
bool IopMemory::writeBlock(uint32_t addr, const void* src, uint64_t len) {
    const uint32_t phys = addr & kAddressMask;
    if ((!src && len > 0) || phys > kRamSize || len > kRamSize - phys) return false;
    if (!len) return true;
    std::memcpy(ram_.data() + phys, src, len);
    std::memset(writtenMap_.data() + phys, 1, len);
    notifyWrite(phys, len);
    return true;
}

bool IopMemory::zeroBlock(uint32_t addr, uint64_t len) {
    const uint32_t phys = addr & kAddressMask;
    if (phys > kRamSize || len > kRamSize - phys) return false;
    if (!len) return true;
    std::memset(ram_.data() + phys, 0, len);
    // Zeroed bytes count as written, the same as copied ones.
    std::memset(writtenMap_.data() + phys, 1, len);
    notifyWrite(phys, len);
    return true;
}

// Stops at the first zero byte or after maxLen bytes, whichever comes first, so the result may
// come from an unterminated string.
std::string IopMemory::readString(uint32_t addr, uint32_t maxLen) {
    std::string out;
    for (uint32_t i = 0; i < maxLen; ++i) {
        const uint8_t c = read8(addr + i);
        if (!c) break;
        out.push_back(static_cast<char>(c));
    }
    return out;
}

// ---- code words ----

namespace {
// The bits of bitmap word `index` that cover RAM words [first, last].
uint64_t wordMask(uint32_t index, uint32_t first, uint32_t last) {
    // The index must be one that the range touches, or the shift counts leave 0 to 63. For words
    // 70 to 130, index 1 gives bits 6 to 63 and index 2 gives bits 0 to 2.
    const uint32_t lo = index * 64 < first ? first - index * 64 : 0;
    const uint32_t hi = index * 64 + 63 > last ? last - index * 64 : 63;
    return (~uint64_t{0} >> (63 - hi)) & (~uint64_t{0} << lo);
}
}  // namespace

// Takes byte addresses with end exclusive and marks every word the range touches: 0x102 to 0x105
// marks words 0x40 and 0x41. The part beyond RAM is cut off.
void IopMemory::markCode(uint32_t begin, uint32_t end) {
    if (begin >= kRamSize || begin >= end) return;
    const uint32_t first = begin >> 2, last = (std::min(end, kRamSize) - 1) >> 2;
    for (uint32_t i = first >> 6; i <= last >> 6; ++i) codeWords_[i] |= wordMask(i, first, last);
}

// Every RAM write path has to come through a check like this one. A write that meets no marked
// word changes nothing here.
void IopMemory::notifyWrite(uint32_t addr, uint64_t len) {
    if (len == 0 || addr >= kRamSize) return;
    const uint64_t span = std::min<uint64_t>(len, kRamSize - addr);
    const uint32_t first = addr >> 2, last = static_cast<uint32_t>((addr + span - 1) >> 2);
    // The stale range runs from the first marked word written to the last one.
    uint32_t hitFirst = 0, hitLast = 0;
    bool hit = false;
    for (uint32_t i = first >> 6; i <= last >> 6; ++i) {
        const uint64_t bits = codeWords_[i] & wordMask(i, first, last);
        if (!bits) continue;
        // Only the first word with a hit sets the start, while each later one moves the end. With
        // words 5 and 9 marked and words 0 to 15 written, the stale range is bytes 20 to 40, and
        // the unmarked words between are included.
        if (!hit) hitFirst = i * 64 + static_cast<uint32_t>(std::countr_zero(bits));
        hitLast = i * 64 + 63 - static_cast<uint32_t>(std::countl_zero(bits));
        hit = true;
    }
    if (hit) codeWritten(hitFirst * 4, hitLast * 4 + 4);
}

void IopMemory::codeWritten(uint32_t begin, uint32_t end) {
    const uint32_t first = begin >> 2, last = (end >> 2) - 1;
    // Clearing the marks means further writes to these words are not logged until markCode marks
    // them again.
    for (uint32_t i = first >> 6; i <= last >> 6; ++i) codeWords_[i] &= ~wordMask(i, first, last);
    // The log is a ring indexed by a running count, so only the latest kStaleLog ranges can still
    // be read. The count tells a reader how many it has missed.
    staleLog_[staleCount_ % kStaleLog] = CodeRange{begin, end};
    ++staleCount_;
    ++codeChanges_;
}

// Drops all marks at once and signals it through the generation, not through a range in the stale
// log.
void IopMemory::invalidateCode() {
    codeWords_.fill(0);
    ++codeGeneration_;
    ++codeChanges_;
}

// True only if every byte of the range is marked. An empty range inside RAM is true, and a range
// leaving RAM is false.
bool IopMemory::isWritten(uint32_t addr, uint64_t len) const {
    const uint32_t phys = addr & kAddressMask;
    if (phys > kRamSize || len > kRamSize - phys) return false;
    for (uint64_t i = 0; i < len; ++i)
        if (!writtenMap_[phys + i]) return false;
    return true;
}

// ---- heap ----

void IopMemory::recomputeHeapTop() { heapTop_ = blocks_.empty() ? kHeapBegin : blocks_.back().address + blocks_.back().size; }

// Returns the address of the new block, or 0 on failure. Without a fixed address it takes the
// lowest gap that fits.
uint32_t IopMemory::allocate(uint32_t size, uint32_t align, std::optional<uint32_t> fixedAddress) {
    constexpr uint32_t kArena = kHeapEnd - kHeapBegin;
    if (size > kArena) return 0;
    uint64_t need = size == 0 ? 1 : size;
    // Sizes are rounded up to a multiple of 16, and a request for 0 still gets a block: 0 becomes
    // 16 and 17 becomes 32.
    need = (need + 15) & ~uint64_t{15};
    uint64_t a = align < 4 ? 4 : align;
    // The rounding below masks with a - 1, which works only for powers of two, so an alignment of
    // 24 becomes 32.
    if (a & (a - 1)) {
        uint64_t p = 4;
        while (p < a && p < 0x40000000) p <<= 1;
        a = p;
    }
    if (a > kHeapEnd) return 0;
    uint64_t candidate;
    auto insertAt = blocks_.begin();
    if (fixedAddress) {
        candidate = *fixedAddress;
        // A fixed address is taken exactly as given, without applying the alignment, and fails if
        // the block would leave the arena.
        if (candidate < kHeapBegin || candidate > kHeapEnd || need > kHeapEnd - candidate) return 0;
        for (const auto& b : blocks_) {
            // The blocks are sorted, so none after this one can overlap the request.
            if (b.address >= candidate + need) break;
            if (uint64_t{b.address} + b.size > candidate) return 0;
        }
    } else {
        auto roundUp = [a](uint64_t v) { return (v + a - 1) & ~(a - 1); };
        candidate = roundUp(kHeapBegin);
        for (const auto& b : blocks_) {
            if (candidate > kHeapEnd || need > kHeapEnd - candidate) return 0;
            if (candidate + need <= b.address) break;
            // The gap before this block was too small, so the search goes on from the first
            // aligned address after it. With alignment 0x100, a block ending at 0x1230 moves the
            // candidate to 0x1300.
            if (candidate < uint64_t{b.address} + b.size) candidate = roundUp(uint64_t{b.address} + b.size);
        }
        if (candidate > kHeapEnd || need > kHeapEnd - candidate) return 0;
    }
    // The same cap is enforced by parseState, so a heap built here does not exceed what it
    // accepts.
    if (blocks_.size() >= kMaxHeapBlocks) return 0;
    const IopHeapBlock block{static_cast<uint32_t>(candidate), static_cast<uint32_t>(need)};
    insertAt = std::lower_bound(blocks_.begin(), blocks_.end(), block.address,
                                [](const IopHeapBlock& b, uint32_t addr) { return b.address < addr; });
    blocks_.insert(insertAt, block);
    // Allocated memory counts as written, but its contents are not cleared and keep whatever was
    // there before.
    std::memset(writtenMap_.data() + block.address, 1, block.size);
    recomputeHeapTop();
    return block.address;
}

// Only the exact start of a block frees it; an address inside a block, or one already freed,
// returns false. The block's bytes then count as unwritten again.
bool IopMemory::free(uint32_t addr) {
    const uint32_t phys = addr & kAddressMask;
    auto it = std::lower_bound(blocks_.begin(), blocks_.end(), phys,
                               [](const IopHeapBlock& b, uint32_t a) { return b.address < a; });
    if (it == blocks_.end() || it->address != phys) return false;
    std::memset(writtenMap_.data() + it->address, 0, it->size);
    blocks_.erase(it);
    recomputeHeapTop();
    return true;
}

std::optional<IopHeapBlock> IopMemory::findBlock(uint32_t addr) const {
    for (const auto& b : blocks_)
        if (b.address <= addr && addr - b.address < b.size) return b;
    return std::nullopt;
}

uint32_t IopMemory::largestFreeBlock() const {
    if (blocks_.empty()) return kHeapEnd - kHeapBegin;
    uint64_t cursor = kHeapBegin, best = 0;
    for (const auto& b : blocks_) {
        // The cursor is the end of the blocks seen so far, so the difference is the gap before
        // this one.
        if (b.address > cursor) best = std::max<uint64_t>(best, b.address - cursor);
        cursor = std::max<uint64_t>(cursor, uint64_t{b.address} + b.size);
    }
    // The space after the last block counts as a gap too.
    if (cursor <= kHeapEnd - 1) best = std::max<uint64_t>(best, kHeapEnd - cursor);
    return static_cast<uint32_t>(best);
}

// Adds up every gap, so with a fragmented heap the sum can be larger than any single request that
// would succeed.
uint32_t IopMemory::totalFree() const {
    if (blocks_.empty()) return kHeapEnd - kHeapBegin;
    uint64_t cursor = kHeapBegin, sum = 0;
    for (const auto& b : blocks_) {
        if (b.address > cursor) sum += b.address - cursor;
        cursor = std::max<uint64_t>(cursor, uint64_t{b.address} + b.size);
    }
    if (cursor < kHeapEnd) sum += kHeapEnd - cursor;
    return static_cast<uint32_t>(sum);
}

// ---- save state ----

void IopMemory::saveState(std::vector<uint8_t>& out) const {
    ByteWriter w(out);
    w.u32(kStateVersion);
    w.u32(heapTop_);
    w.u32(iStat);
    w.u32(iMask);
    w.u32(iCtrl);
    w.u8(dmaIrqPending ? 1 : 0);
    w.u32(dmaIrqNumber);
    w.u64(dmaIrqDelay);
    for (uint32_t v : ioRegisters_) w.u32(v);
    for (uint32_t v : sifWindow_) w.u32(v);
    w.u32(static_cast<uint32_t>(otherRegisters_.size()));
    for (const auto& [a, v] : otherRegisters_) {
        w.u32(a);
        w.u32(v);
    }
    w.u32(static_cast<uint32_t>(blocks_.size()));
    for (const auto& b : blocks_) {
        w.u32(b.address);
        w.u32(b.size);
    }
    // The SPU2 block behind its length, patched in once written.
    const size_t lengthAt = out.size();
    w.u32(0);
    spu2_->saveState(out);
    const auto spuLen = static_cast<uint32_t>(out.size() - lengthAt - 4);
    // The length leaves out its own four bytes and is stored in little-endian order.
    for (int i = 0; i < 4; ++i) out[lengthAt + i] = static_cast<uint8_t>(spuLen >> (8 * i));
    // Only the guest's RAM is saved; the guard word is left out and is placed again on commit.
    w.bytes(ram_.data(), kRamSize);
    w.bytes(writtenMap_.data(), kRamSize);
    w.bytes(scratchpad_.data(), kScratchSize);
}

std::unique_ptr<PendingIopMemoryState> IopMemory::parseState(const uint8_t* data, size_t size, size_t& position) const {
    if (!data || position > size) return nullptr;
    ByteReader r(data, size, position);
    auto s = std::make_unique<PendingIopMemoryState>();
    uint32_t version, n, m, spuLen;
    uint8_t pending;
    if (!r.u32(version) || version != kStateVersion) return nullptr;
    if (!r.u32(s->heapTop) || !r.u32(s->iStat) || !r.u32(s->iMask) || !r.u32(s->iCtrl) || !r.u8(pending) ||
        !r.u32(s->dmaIrqNumber) || !r.u64(s->dmaIrqDelay))
        return nullptr;
    s->dmaIrqPending = pending != 0;
    for (auto& v : s->io)
        if (!r.u32(v)) return nullptr;
    for (auto& v : s->sif)
        if (!r.u32(v)) return nullptr;
    // Checking room for all the pairs at once is what lets the loop below ignore the result of
    // each read. The cap bounds the size of the map.
    if (!r.u32(n) || n > kMaxOtherRegisters || !r.has(uint64_t{n} * 8)) return nullptr;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t a, v;
        r.u32(a);
        r.u32(v);
        s->other[a] = v;
    }
    // The count is checked before the resize, so a damaged one cannot cause a huge allocation.
    if (!r.u32(m) || m > kMaxHeapBlocks || !r.has(uint64_t{m} * 8)) return nullptr;
    s->blocks.resize(m);
    uint64_t previousEnd = kHeapBegin;
    for (auto& b : s->blocks) {
        r.u32(b.address);
        r.u32(b.size);
        // Blocks are the heap's own invariant: sorted, inside the arena, not overlapping.
        if (b.address < previousEnd || b.size > kHeapEnd || b.address > kHeapEnd - b.size) return nullptr;
        previousEnd = uint64_t{b.address} + b.size;
    }
    // The SPU2 block must read to exactly the length it was given.
    if (!r.u32(spuLen) || !r.has(spuLen)) return nullptr;
    const uint64_t spuEnd = r.position() + uint64_t{spuLen};
    uint64_t spuAt = r.position();
    // The parser is given the end of the SPU2 block as its data size, which bounds it to that
    // block.
    s->spu2 = Spu2::parseState(data, spuEnd, spuAt);
    if (!s->spu2 || spuAt != spuEnd) return nullptr;
    r.skip(spuLen);
    if (!r.has(uint64_t{kRamSize} * 2 + kScratchSize)) return nullptr;
    // Room for the guard word, so that the commit does not copy RAM to place it.
    s->ram.reserve(kRamSize + 4);
    s->ram.resize(kRamSize);
    s->written.resize(kRamSize);
    r.bytes(s->ram.data(), kRamSize);
    r.bytes(s->written.data(), kRamSize);
    r.bytes(s->scratch.data(), kScratchSize);
    position = r.position();
    return s;
}

// Takes over a fully parsed state; null leaves the machine as it is.
void IopMemory::commitState(std::unique_ptr<PendingIopMemoryState> s) {
    if (!s) return;
    ram_ = std::move(s->ram);
    // The parsed RAM holds only kRamSize bytes, so the guard has to be added after the move.
    placeRamGuard();
    writtenMap_ = std::move(s->written);
    scratchpad_ = s->scratch;
    ioRegisters_ = s->io;
    sifWindow_ = s->sif;
    otherRegisters_ = std::move(s->other);
    blocks_ = std::move(s->blocks);
    heapTop_ = s->heapTop;
    iStat = s->iStat;
    iMask = s->iMask;
    // Reduced to one bit, as in a write to the register.
    iCtrl = s->iCtrl & 1;
    dmaIrqPending = s->dmaIrqPending;
    dmaIrqNumber = s->dmaIrqNumber;
    dmaIrqDelay = s->dmaIrqDelay;
    spu2_->commitState(std::move(s->spu2));
    // All of RAM has just been replaced, so no code mark or code built from the old contents still
    // applies.
    invalidateCode();
}

bool IopMemory::loadState(const uint8_t* data, size_t size, size_t& position) {
    return readStatePiece(*this, data, size, position);
}

}  // namespace qorv::iop::detail
