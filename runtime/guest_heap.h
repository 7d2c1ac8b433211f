#pragma once
// Guest memory handed out on the guest's behalf: a first-fit block list over an RDRAM
// range and a top-down bump area over the last 32 KiB for nested-invocation stacks.

#include <cstdint>
#include <mutex>
#include <vector>

#include "runtime/memory_map.h"

struct GuestHeapBlock {
    uint32_t address;
    uint32_t size;
    uint8_t free;  // 1 free, 0 in use
};

struct GuestHeapState {
    std::mutex heapMutex;  // blocks and the first five words
    std::vector<GuestHeapBlock> blocks;
    uint32_t heapStart = 0x100000;
    uint32_t highWater = 0x100000;
    uint32_t heapEnd = 0x1FF8000;
    uint32_t configuredBase = 0x100000;
    bool setUp = false;

    std::mutex topMutex;  // the two words below
    uint32_t topFloor = 0x1FF8000;
    uint32_t top = memory_map::kRdramSize;

    void resetWords() {
        blocks.clear();
        heapStart = highWater = configuredBase = 0x100000;
        heapEnd = 0x1FF8000;
        setUp = false;
        topFloor = 0x1FF8000;
        top = memory_map::kRdramSize;
    }
};
