#pragma once
// The console (OSD) configuration words of the guest kernel: one process-wide record,
// saved and restored with the SIF RPC piece of the kernel save-state chunk.
//
// Configuration word: bits 0-12 flags (bits 1-2 a two-bit field whose value 3 is
// invalid), 13-15 version, 16-20 language, 21-31 the time-zone offset in minutes
// (signed 11 bits). The guest sees the second word as a 4-byte image whose version and
// language always come from the configuration word.

#include <cstdint>
#include <mutex>

namespace ps2_syscalls {

struct OsdConfigRecord {
    std::mutex mutex;  // held only while the words are read or written
    uint8_t initialised = 0;
    uint32_t config = 0;
    uint32_t config2 = 0;
};
OsdConfigRecord& osdConfigRecord();

// The host's local-time offset from UTC now, in whole minutes, clamped to -1024..1023
// (0 when a calendar conversion fails).
int32_t hostTimeZoneOffsetMinutes();
// Until the record is initialised: config = (offset << 21) | 0x12011, second word
// 0x1010000. Does nothing afterwards.
void initOsdDefaults();
// The 4-byte guest image of the second word from the two words.
uint32_t osdConfig2Image(uint32_t config, uint32_t config2);
// Back to uninitialised (a fresh run; tests).
void resetOsdConfig();

}  // namespace ps2_syscalls
