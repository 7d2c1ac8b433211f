#pragma once
// The SIF RPC piece of the kernel save-state chunk: the RPC maps and counters, two
// reserved blocks that only travel through saves, the kernel's OSD configuration record,
// the kernel path block and the SIF module registry. The history ring is not saved: a
// successful load empties it.
//
// Bounds: 4096 servers, clients, module records and path-index entries, 256 entries of
// reserved block A, 4096-byte strings (256 for the device name). The writer enforces
// the same bounds, so every piece it writes loads again.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/state_limits.h"

namespace ps2_stubs {

inline constexpr uint32_t kSifRpcStateMaxEntries = 4096;
inline constexpr uint32_t kSifRpcStateMaxString = 4096;
inline constexpr uint32_t kSifRpcStateMaxReservedEntries = 256;
inline constexpr uint32_t kSifRpcStateMaxDeviceName = 256;

// State nothing else reads: it is carried through saves unchanged.
struct SifReservedBlockA {
    std::mutex mutex;
    uint8_t flag = 0;
    uint32_t word = 0;
    std::vector<std::pair<uint8_t, uint32_t>> entries;
};
struct SifReservedBlockB {
    std::mutex mutex;
    uint32_t word = 0;
};
SifReservedBlockA& sifReservedBlockA();
SifReservedBlockB& sifReservedBlockB();

// The kernel's path block: four host paths (UTF-8) and the host device name.
struct KernelPathState {
    std::mutex mutex;
    uint8_t flag = 0;
    std::array<std::string, 4> paths;
    std::string deviceName = "host0";
};
KernelPathState& kernelPathState();

// False (nothing appended, a line on standard error) when a table or string is beyond
// the bounds the reader accepts.
bool sifRpcStateSave(std::vector<uint8_t>& out);
// Parses the whole piece first; false leaves every block and the position unchanged.
// With `later` the blocks change only when `later` runs.
bool sifRpcStateRestore(const uint8_t* data, size_t size, size_t& position, StateCommits* later = nullptr);

}  // namespace ps2_stubs
