#pragma once
// What the memory-card stubs share: the port and slot checks, the recording of a result
// for sceMcSync, and guest memory in and out (guest names up to 1024 bytes; buffers kept
// inside the guest memory region they start in).

#include <cstdint>
#include <string>

#include "io/memcard_store.h"

class PS2Runtime;

inline constexpr uint32_t kMemcardNameLimit = 1024;

inline bool memcardGoodPortSlot(uint32_t port, uint32_t slot) { return port <= 1 && slot == 0; }

// 0 for a good port and slot on a formatted card, else -4 or -2 (lock held).
inline int32_t memcardCheckCard(const MemcardStore& store, uint32_t port, uint32_t slot) {
    if (!memcardGoodPortSlot(port, slot)) return memcard_result::kNoEntry;
    return store.ports[port].formatted ? 0 : memcard_result::kUnformatted;
}

// Lock held.
inline void memcardRecord(MemcardStore& store, uint32_t function, int32_t result) {
    store.lastCmd = function;
    store.lastResult = result;
    store.pending = true;
}

// The guest string at `address` ("" for 0).
std::string memcardGuestName(const uint8_t* rdram, PS2Runtime& runtime, uint32_t address);
// Host bytes for up to `size` bytes at `address`, shortened to the end of its memory
// region (`length` tells how many); null when the address does not translate.
uint8_t* memcardGuestRange(uint8_t* rdram, uint32_t address, uint32_t size, uint32_t& length);
// A signed 32-bit value at a non-zero guest address that translates; else nothing.
void memcardWriteGuestS32(uint8_t* rdram, uint32_t address, int32_t value);
