// Guest heap and invocation-stack area.
//
// Addresses are guest physical RDRAM addresses. The allocators never touch guest memory
// themselves, except the zeroing of guestCalloc.
#include <cstring>

#include "runtime/memory_map.h"
#include "runtime/ps2_runtime.h"

namespace {

constexpr uint32_t kRdramBytes = memory_map::kRdramSize;
using memory_map::kRdramMask;
constexpr uint32_t kDefaultHeapBase = 0x100000;
constexpr uint32_t kHeapLimit = 0x1FF8000;  // the invocation-stack area starts here
constexpr uint32_t kMaxRequest = 0xFFFFFFF0u;

// Folded into RDRAM (low 25 bits), rounded up to 16, capped below the stack area.
uint32_t normaliseBase(uint32_t address) {
    // For example 0x80100008 folds to 0x100008 and rounds up to 0x100010.
    uint64_t a = address >= kRdramBytes ? (address & kRdramMask) : address;
    a = (a + 15) & ~uint64_t{15};
    if (a > kHeapLimit) a = kHeapLimit;
    return static_cast<uint32_t>(a);
}

// The rounding masks built from align - 1 work only for powers of two, so 24 becomes 16 while 64
// stays.
uint32_t effectiveAlignment(uint32_t alignment) {
    if (alignment < 16 || (alignment & (alignment - 1)) != 0) return 16;
    return alignment;
}

}  // namespace

// Rebuilds the heap as one free block and forgets all earlier allocations. An end of 0 or beyond
// the limit becomes the limit, and an empty range is retried from the configured base up to the
// limit. The caller holds heapMutex.
void PS2Runtime::initGuestHeapRegion(uint32_t start, uint32_t end) {
    GuestHeapState& h = heap_;
    uint32_t s = normaliseBase(start);
    if (s == 0) {
        s = normaliseBase(h.configuredBase);
        if (s == 0) s = kDefaultHeapBase;
    }
    uint32_t e = (end >= 1 && end <= kHeapLimit) ? end : kHeapLimit;
    if (s >= e) {
        s = normaliseBase(h.configuredBase);
        e = kHeapLimit;
    }
    h.blocks.clear();
    if (s < e) {
        h.blocks.push_back(GuestHeapBlock{s, e - s, 1});
        h.heapStart = h.highWater = s;
        h.heapEnd = e;
    } else {
        // With no room at all the heap still counts as set up, has no blocks, and every allocation
        // answers 0.
        h.heapStart = h.highWater = h.heapEnd = 0;
    }
    h.setUp = true;
}

// First fit: takes the lowest free block that holds the aligned request. The caller holds
// heapMutex and has set the heap up.
uint32_t PS2Runtime::allocateGuestHeap(uint32_t size, uint32_t alignment) {
    if (size == 0 || size > kMaxRequest) return 0;
    // Cannot wrap, because the check above caps the size at 0xFFFFFFF0.
    size = (size + 15) & ~15u;
    const uint64_t align = effectiveAlignment(alignment);
    std::vector<GuestHeapBlock>& blocks = heap_.blocks;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const GuestHeapBlock b = blocks[i];
        if (!b.free) continue;
        const uint64_t r = (uint64_t{b.address} + align - 1) & ~(align - 1);
        if (r > 0xFFFFFFFFull) continue;  // the round-up left 32 bits
        const uint64_t blockEnd = uint64_t{b.address} + b.size;
        if (r + size > blockEnd) continue;

        // Splits the block into free head, allocation and free tail. With a free block
        // 0x100010-0x101000, 20 bytes aligned to 64 become 0x20 bytes at 0x100040, leaving 0x30
        // bytes before and 0xFA0 after. Inserting the pieces in place keeps the list in address
        // order, which coalesceGuestHeap relies on.
        std::vector<GuestHeapBlock> pieces;
        if (r > b.address) pieces.push_back({b.address, static_cast<uint32_t>(r - b.address), 1});
        pieces.push_back({static_cast<uint32_t>(r), size, 0});
        if (r + size < blockEnd) pieces.push_back({static_cast<uint32_t>(r + size), static_cast<uint32_t>(blockEnd - (r + size)), 1});
        blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(i));
        blocks.insert(blocks.begin() + static_cast<std::ptrdiff_t>(i), pieces.begin(), pieces.end());
        const uint32_t top = static_cast<uint32_t>(r + size);
        if (top > heap_.highWater) heap_.highWater = top;
        return static_cast<uint32_t>(r);
    }
    return 0;
}

void PS2Runtime::freeGuestHeap(uint32_t address) {
    // Masking lets an address with segment bits match: 0x80100040 frees the block at 0x100040.
    // Only the exact start of a block matches.
    address &= kRdramMask;
    for (GuestHeapBlock& b : heap_.blocks) {
        if (!b.free && b.address == address) {
            b.free = 1;
            coalesceGuestHeap();
            // Must leave the loop here, because merging erases elements of the vector being
            // walked.
            return;
        }
    }
    // Double frees and foreign pointers are accepted silently.
}

void PS2Runtime::coalesceGuestHeap() {
    std::vector<GuestHeapBlock>& blocks = heap_.blocks;
    size_t i = 1;
    while (i < blocks.size()) {
        GuestHeapBlock& prev = blocks[i - 1];
        const GuestHeapBlock& cur = blocks[i];
        if (prev.free && cur.free && uint64_t{prev.address} + prev.size == cur.address) {
            prev.size += cur.size;
            // `i` stays put so that the grown block is compared with its next neighbour; three
            // free blocks in a row become one in a single pass.
            blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}

uint32_t PS2Runtime::guestMalloc(uint32_t size, uint32_t alignment) {
    std::lock_guard<std::mutex> lock(heap_.heapMutex);
    if (!heap_.setUp) initGuestHeapRegion(heap_.configuredBase != 0 ? heap_.configuredBase : kDefaultHeapBase, kHeapLimit);
    return allocateGuestHeap(size, alignment);
}

uint32_t PS2Runtime::guestCalloc(uint32_t count, uint32_t elementSize, uint32_t alignment) {
    if (count == 0 || elementSize == 0) return 0;
    const uint64_t bytes = uint64_t{count} * elementSize;
    // The 64-bit product catches overflow: 0x10000 elements of 0x10000 bytes answer 0 instead of
    // wrapping to a tiny request.
    if (bytes > 0xFFFFFFFFull) return 0;
    // guestMalloc takes heapMutex itself, so it must not be held here.
    const uint32_t address = guestMalloc(static_cast<uint32_t>(bytes), alignment);
    if (address == 0) return 0;
    const uint64_t offset = address & kRdramMask;
    uint8_t* rdram = memory_.getRDRAM();
    if (rdram && offset + bytes <= kRdramBytes && offset + bytes <= memory_.rdramSize())
        std::memset(rdram + offset, 0, static_cast<size_t>(bytes));
    return address;
}

void PS2Runtime::guestFree(uint32_t address) {
    if (address == 0) return;
    std::lock_guard<std::mutex> lock(heap_.heapMutex);
    if (!heap_.setUp) initGuestHeapRegion(heap_.configuredBase != 0 ? heap_.configuredBase : kDefaultHeapBase, kHeapLimit);
    freeGuestHeap(address);
}

uint32_t PS2Runtime::guestHeapStart() {
    std::lock_guard<std::mutex> lock(heap_.heapMutex);
    // Before set-up both bounds answer the configured base, which reads as an empty heap.
    return heap_.setUp ? heap_.heapStart : heap_.configuredBase;
}

uint32_t PS2Runtime::guestHeapEnd() {
    std::lock_guard<std::mutex> lock(heap_.heapMutex);
    return heap_.setUp ? heap_.heapEnd : heap_.configuredBase;
}

void PS2Runtime::setGuestHeapBase(uint32_t base, uint32_t end) {
    std::lock_guard<std::mutex> lock(heap_.heapMutex);
    uint32_t b = normaliseBase(base);
    if (b == 0) b = heap_.configuredBase != 0 ? heap_.configuredBase : kDefaultHeapBase;
    // Stored before the rebuild, which falls back to it when the requested range is empty.
    heap_.configuredBase = b;
    initGuestHeapRegion(heap_.configuredBase, end);
}

// Carves areas downwards from `top` under a lock of its own and returns the address 16 bytes below
// the area's upper end, not its base. With top 0x2000000, 0x1000 bytes aligned to 16 occupy
// 0x1FFF000 upwards and the answer is 0x1FFFFF0. On failure `top` is unchanged.
uint32_t PS2Runtime::allocateGuestTop(uint32_t size, uint32_t alignment) {
    if (size == 0) return 0;
    // An oversized request becomes a value that is never below t, so it fails the test instead of
    // wrapping to a small size.
    const uint32_t rounded = size > kMaxRequest ? 0xFFFFFFFFu : ((size + 15) & ~15u);
    const uint32_t align = effectiveAlignment(alignment);
    std::lock_guard<std::mutex> lock(heap_.topMutex);
    const uint32_t t = heap_.top > kRdramBytes ? kRdramBytes : (heap_.top & ~15u);
    if (rounded < t) {
        const uint32_t b = (t - rounded) & ~(align - 1);
        if (b >= heap_.topFloor && b < t) {
            heap_.top = b;
            return t - 16;
        }
    }
    return 0;
}
