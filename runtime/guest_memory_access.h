#pragma once
// Guest memory from generated code and from host code.
//
// Generated code: most loads and stores index the 32 MiB RDRAM array directly at
// address & 0x1FFFFFF; the addresses isSlowPathAddress picks go through the bus
// routines into PS2Memory, which raise an address error (AdEL/AdES) in COP0 and yield 0
// when PS2Memory refuses the access. An access that would run past the end of RDRAM
// goes through the byte-wise helpers, which wrap at 32 MiB as the hardware's address
// decoding does.
//
// Host code (stubs, SIF, IOP adapter, pads, movies, debugger): guestToHostPointer with
// a length is the rule for every read or write of a guest record. It answers null
// unless the whole range lies in RDRAM or in the scratchpad.

#include <cstdint>
#include <cstring>

#include "runtime/memory_map.h"
#include "runtime/r5900_context.h"

class PS2Runtime;

constexpr uint32_t kGuestRdramSize = memory_map::kRdramSize;
constexpr uint32_t kGuestRdramMask = memory_map::kRdramMask;

// Branch-only, no memory access: the BIOS window, the scratchpad, the EE registers, the
// GS privileged registers and VU0 data / VU1 micro memory, and every TLB-mapped
// address (0xC0000000 up). RDRAM's KSEG0/KSEG1 aliases and mirrors stay fast.
inline bool isSlowPathAddress(uint32_t a) {
    // Plain RDRAM first: the common case, and well predicted.
    if (a < 0x10000000u) return false;
    // The rest without short-circuit branches: segment fold, five window tests.
    namespace map = memory_map;
    const uint32_t b = a < 0x80000000u ? a : (a & 0x1FFFFFFFu);
    const bool inWindow = ((b - map::kBiosBase) < map::kBiosSize) | ((b - map::kScratchpadBase) < map::kScratchpadSize) |
                          ((b - map::kEeRegisterBase) < map::kEeRegisterSize) |
                          ((b - map::kGsPrivilegedBase) < map::kGsPrivilegedSize) |
                          ((b - map::kVuMappedBase) < map::kVuMappedSize);
    return (a >= 0xC0000000u) | inWindow;
}

// address <= 0x2000000 - size in unsigned 32-bit arithmetic (sizes 1 to 16).
inline bool fitsInRdram(uint32_t address, uint32_t size) { return address <= kGuestRdramSize - size; }

// --- byte-wise helpers: byte k at RDRAM[(offset + k) & 0x1FFFFFF], little-endian --------
namespace guest_memory_detail {
template <typename T>
inline T readWrapped(const uint8_t* rdram, uint32_t offset) {
    T v = 0;
    for (uint32_t k = 0; k < sizeof(T); ++k) v |= static_cast<T>(rdram[(offset + k) & kGuestRdramMask]) << (8 * k);
    return v;
}
template <typename T>
inline void writeWrapped(uint8_t* rdram, uint32_t offset, T v) {
    for (uint32_t k = 0; k < sizeof(T); ++k) rdram[(offset + k) & kGuestRdramMask] = static_cast<uint8_t>(v >> (8 * k));
}
}  // namespace guest_memory_detail

inline uint16_t readGuestU16(const uint8_t* rdram, uint32_t offset) {
    return guest_memory_detail::readWrapped<uint16_t>(rdram, offset);
}
inline uint32_t readGuestU32(const uint8_t* rdram, uint32_t offset) {
    return guest_memory_detail::readWrapped<uint32_t>(rdram, offset);
}
inline uint64_t readGuestU64(const uint8_t* rdram, uint32_t offset) {
    return guest_memory_detail::readWrapped<uint64_t>(rdram, offset);
}
inline GuestQuad readGuestU128(const uint8_t* rdram, uint32_t offset) {
    return GuestQuad{readGuestU64(rdram, offset), readGuestU64(rdram, offset + 8)};
}
inline void writeGuestU16(uint8_t* rdram, uint32_t offset, uint16_t v) {
    guest_memory_detail::writeWrapped<uint16_t>(rdram, offset, v);
}
inline void writeGuestU32(uint8_t* rdram, uint32_t offset, uint32_t v) {
    guest_memory_detail::writeWrapped<uint32_t>(rdram, offset, v);
}
inline void writeGuestU64(uint8_t* rdram, uint32_t offset, uint64_t v) {
    guest_memory_detail::writeWrapped<uint64_t>(rdram, offset, v);
}
inline void writeGuestU128(uint8_t* rdram, uint32_t offset, const GuestQuad& v) {
    writeGuestU64(rdram, offset, v.lo);
    writeGuestU64(rdram, offset + 8, v.hi);
}

// --- slow path: PS2Memory of the same width; a refusal raises AdEL (4) / AdES (5) ------
uint8_t busRead8(PS2Runtime& runtime, uint8_t* rdram, R5900Context& ctx, uint32_t address);
uint16_t busRead16(PS2Runtime& runtime, uint8_t* rdram, R5900Context& ctx, uint32_t address);
uint32_t busRead32(PS2Runtime& runtime, uint8_t* rdram, R5900Context& ctx, uint32_t address);
uint64_t busRead64(PS2Runtime& runtime, uint8_t* rdram, R5900Context& ctx, uint32_t address);
// Fills `out` (16 zero bytes on a refusal) and returns it.
uint8_t* busRead128(PS2Runtime& runtime, uint8_t* rdram, R5900Context& ctx, uint32_t address, uint8_t out[16]);
void busWrite8(PS2Runtime& runtime, uint8_t* rdram, R5900Context& ctx, uint32_t address, uint8_t value);
void busWrite16(PS2Runtime& runtime, uint8_t* rdram, R5900Context& ctx, uint32_t address, uint16_t value);
// After a successful store, delivers the DMA completions it may have caused.
void busWrite32(PS2Runtime& runtime, uint8_t* rdram, R5900Context& ctx, uint32_t address, uint32_t value);
void busWrite64(PS2Runtime& runtime, uint8_t* rdram, R5900Context& ctx, uint32_t address, uint64_t value);
void busWrite128(PS2Runtime& runtime, uint8_t* rdram, R5900Context& ctx, uint32_t address, const uint8_t value[16]);

// The trace routine the largest generated functions call after constant-address stores.
inline void traceGuestWrite(const char* /*text*/, uint32_t /*address*/, uint64_t /*value*/) {}

// --- the generated-code access pattern, for hand-written guest functions ---------------
// Exactly what translated code does for an n-byte load or store at a guest address.
namespace guest_memory_detail {
template <typename T>
inline T fastRead(const uint8_t* rdram, uint32_t address) {
    const uint32_t offset = address & kGuestRdramMask;
    if (offset <= kGuestRdramSize - sizeof(T)) {
        T v;
        std::memcpy(&v, rdram + offset, sizeof(T));
        return v;
    }
    return readWrapped<T>(rdram, offset);
}
template <typename T>
inline void fastWrite(uint8_t* rdram, uint32_t address, T v) {
    const uint32_t offset = address & kGuestRdramMask;
    if (offset <= kGuestRdramSize - sizeof(T)) {
        std::memcpy(rdram + offset, &v, sizeof(T));
        return;
    }
    writeWrapped<T>(rdram, offset, v);
}
}  // namespace guest_memory_detail

inline uint8_t guestLoad8(PS2Runtime& rt, uint8_t* rdram, R5900Context& ctx, uint32_t a) {
    return isSlowPathAddress(a) ? busRead8(rt, rdram, ctx, a) : rdram[a & kGuestRdramMask];
}
inline uint16_t guestLoad16(PS2Runtime& rt, uint8_t* rdram, R5900Context& ctx, uint32_t a) {
    return isSlowPathAddress(a) ? busRead16(rt, rdram, ctx, a) : guest_memory_detail::fastRead<uint16_t>(rdram, a);
}
inline uint32_t guestLoad32(PS2Runtime& rt, uint8_t* rdram, R5900Context& ctx, uint32_t a) {
    return isSlowPathAddress(a) ? busRead32(rt, rdram, ctx, a) : guest_memory_detail::fastRead<uint32_t>(rdram, a);
}
inline uint64_t guestLoad64(PS2Runtime& rt, uint8_t* rdram, R5900Context& ctx, uint32_t a) {
    return isSlowPathAddress(a) ? busRead64(rt, rdram, ctx, a) : guest_memory_detail::fastRead<uint64_t>(rdram, a);
}
inline void guestStore8(PS2Runtime& rt, uint8_t* rdram, R5900Context& ctx, uint32_t a, uint8_t v) {
    if (isSlowPathAddress(a)) busWrite8(rt, rdram, ctx, a, v);
    else rdram[a & kGuestRdramMask] = v;
}
inline void guestStore16(PS2Runtime& rt, uint8_t* rdram, R5900Context& ctx, uint32_t a, uint16_t v) {
    if (isSlowPathAddress(a)) busWrite16(rt, rdram, ctx, a, v);
    else guest_memory_detail::fastWrite<uint16_t>(rdram, a, v);
}
inline void guestStore32(PS2Runtime& rt, uint8_t* rdram, R5900Context& ctx, uint32_t a, uint32_t v) {
    if (isSlowPathAddress(a)) busWrite32(rt, rdram, ctx, a, v);
    else guest_memory_detail::fastWrite<uint32_t>(rdram, a, v);
}
inline void guestStore64(PS2Runtime& rt, uint8_t* rdram, R5900Context& ctx, uint32_t a, uint64_t v) {
    if (isSlowPathAddress(a)) busWrite64(rt, rdram, ctx, a, v);
    else guest_memory_detail::fastWrite<uint64_t>(rdram, a, v);
}

// --- host-side guest pointers ---------------------------------------------------------------
// The unchecked rule: the scratchpad and its 0xF0000000 alias map to the scratchpad
// (null without one); the user segment, the RDRAM mirrors and KSEG0/KSEG1 fold into
// RDRAM; every other address yields the start of RDRAM. It never looks at a length:
// only for callers that touch nothing through the pointer (or check the range
// themselves with the form below). Named apart from the checked form so that a call
// which forgets the length does not compile instead of silently taking this rule.
uint8_t* guestToHostPointerUnchecked(uint8_t* rdram, uint32_t address);

// THE rule for host code that reads or writes a guest range: the host pointer of
// [address, address + length) when that whole range lies inside RDRAM (physical
// 0 - 0x1FFFFFF, reached through the user segment, the 0x20000000 mirrors or
// KSEG0/KSEG1) or inside the scratchpad; otherwise null, and the caller answers with
// its bad-address result. No TLB translation.
uint8_t* guestToHostPointer(uint8_t* rdram, uint32_t address, uint32_t length);

// Typed copies through the checked rule; false (nothing copied) for a bad range.
bool readGuestBytes(uint8_t* rdram, uint32_t address, void* out, uint32_t length);
bool writeGuestBytes(uint8_t* rdram, uint32_t address, const void* in, uint32_t length);
