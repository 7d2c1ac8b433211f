#pragma once
// Where things are in the sample guest's EE executable. make_sample_elf writes the
// file from these numbers, and the sample guest's functions (guest/sample/) are
// registered at these pcs and read these data words, so the two cannot drift apart.

#include <cstdint>

namespace sample_elf {

// Code: one PT_LOAD segment (R+X) inside the main function table's range.
inline constexpr uint32_t kCodeBase = 0x100008;
inline constexpr uint32_t kEntry = 0x100008;       // _start: main (message), then Exit (its result)
inline constexpr uint32_t kGuestMain = 0x100040;   // creates the vertical-blank semaphore and the worker, waits frames
inline constexpr uint32_t kWorkerThread = 0x100100;  // thread 2: waits its frames, then ExitThread
inline constexpr uint32_t kWaitVblank = 0x100140;  // WaitSema on the vertical-blank semaphore
inline constexpr uint32_t kVblankHandler = 0x100160;  // INTC handler: iSignalSema, once a frame
inline constexpr uint32_t kCodeEnd = 0x100180;     // exclusive
inline constexpr uint32_t kVblankStartCause = 2;   // INTC cause of the vertical-blank start

// Data: one PT_LOAD segment (R+W), initialised words followed by bss.
inline constexpr uint32_t kDataBase = 0x280000;  // also the guest's gp
inline constexpr uint32_t kFrameCountAddr = kDataBase + 0x00;        // u32 frames thread 1 waits
inline constexpr uint32_t kWorkerFrameCountAddr = kDataBase + 0x04;  // u32 frames thread 2 waits
inline constexpr uint32_t kExitCodeAddr = kDataBase + 0x08;          // u32 the program's exit code
inline constexpr uint32_t kVblankSemaAddr = kDataBase + 0x0C;        // u32 semaphore id, -1 until created
inline constexpr uint32_t kSemaParamAddr = kDataBase + 0x10;         // SDK semaphore parameter block, 6 words
inline constexpr uint32_t kThreadParamAddr = kDataBase + 0x28;       // SDK thread parameter block, 9 words
inline constexpr uint32_t kMessageAddr = kDataBase + 0x50;           // NUL-terminated text
inline constexpr uint32_t kDataFileSize = 0x80;
inline constexpr uint32_t kBssBase = kDataBase + kDataFileSize;
inline constexpr uint32_t kWorkerStackAddr = kDataBase + 0x800;  // bss
inline constexpr uint32_t kWorkerStackSize = 0x800;
inline constexpr uint32_t kDataMemSize = 0x1000;
inline constexpr uint32_t kImageEnd = kDataBase + kDataMemSize;

// Initial values of the data words.
inline constexpr uint32_t kFrameCount = 8;
inline constexpr uint32_t kWorkerFrameCount = 4;
inline constexpr uint32_t kExitCode = 0;
inline constexpr uint32_t kWorkerPriority = 0x40;
inline constexpr char kMessage[] = "Hello from the sample guest";

// File offsets: congruent with the addresses modulo the 4 KiB segment alignment.
inline constexpr uint32_t kCodeFileOffset = 0x1008;
inline constexpr uint32_t kDataFileOffset = 0x2000;

}  // namespace sample_elf
