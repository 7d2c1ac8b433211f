#pragma once
// State and helpers the SIF layers share on the EE side: the two rotating RPC scratch
// rings in guest RDRAM (used by the IOP host adapter's allocRpcScratch and by the SIF RPC
// bind's synthetic server records), the guest zero-fill both use, and the one warning
// budget of the 1 MiB copy cap shared by sceSifSendCmd and the RPC receive copy.

#include <cstdint>

namespace ps2_stubs {

// 1024 slots of 64 bytes at 0x1F00000 and 512 slots of 128 bytes at 0x1F10000. The
// counters only ever grow (a slot is reused after 1024 / 512 allocations); GameThread
// only, no lock. Reset and saved with the SIF RPC state.
inline constexpr uint32_t kSifRpcScratch64Base = 0x1F00000u;
inline constexpr uint32_t kSifRpcScratch64Slots = 1024;
inline constexpr uint32_t kSifRpcScratch128Base = 0x1F10000u;
inline constexpr uint32_t kSifRpcScratch128Slots = 512;
extern uint32_t sifRpcScratch64Counter;
extern uint32_t sifRpcScratch128Counter;

// The longest single copy or fill a SIF helper performs.
inline constexpr uint32_t kSifCopyCap = 0x100000u;

// Zeroes `count` guest bytes (at most 1 MiB; more is cut with a warning, at most 8 per
// process) by the stub address rule; stops at an unpublished scratchpad.
void sifRpcZeroGuest(uint8_t* rdram, uint32_t address, uint32_t count);

// The copy-cap warning "[SifCallRpc] clamping copy size from ..." on standard error, at
// most 8 times per process across all its callers. Thread-safe.
void sifRpcNoteCopyClamp(uint64_t requested, uint32_t destination, uint32_t source);

// Every byte of [address, address + length) translates by the stub address rule (an
// unpublished scratchpad does not), and the range does not run past 0xFFFFFFFF. True for
// length 0; false without RDRAM. Checked in runs of the rule, not byte by byte.
bool guestRangeMapped(const uint8_t* rdram, uint32_t address, uint32_t length);
// Reads / writes `length` guest bytes by the stub address rule in runs; false at the first
// byte that does not translate (the bytes before it are moved).
bool sifReadGuestRange(const uint8_t* rdram, uint32_t address, uint8_t* out, uint32_t length);
bool sifWriteGuestRange(uint8_t* rdram, uint32_t address, const uint8_t* in, uint32_t length);

}  // namespace ps2_stubs
