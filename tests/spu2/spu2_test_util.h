#pragma once
// Register offsets of the window for the SPU2 tests.

#include <cstdint>

namespace spu2_test {

inline uint32_t coreReg(uint32_t core, uint32_t r) { return core * 0x400 + r; }
inline uint32_t voiceReg(uint32_t core, uint32_t voice, uint32_t reg) { return core * 0x400 + voice * 0x10 + reg; }
// Voice address registers: 0/2 start, 4/6 loop, 8/10 next (high half first).
inline uint32_t voiceAddrReg(uint32_t core, uint32_t voice, uint32_t reg) {
    return core * 0x400 + 0x1C0 + voice * 12 + reg;
}
inline uint32_t commonReg(uint32_t core, uint32_t k) { return 0x760 + core * 0x28 + k; }

}  // namespace spu2_test
