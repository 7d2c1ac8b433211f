#pragma once
// The sample guest: hand-written functions in the generated-code form, standing in
// for a translated game. Its ELF is made at build time by tools/make_sample_elf.

#include <cstdint>

namespace sample_guest {

// Guest addresses shared by the functions and the ELF they run from.
constexpr uint32_t kEntryPoint = 0x100008;
// A word the boot function writes, so a test can see guest code ran.
constexpr uint32_t kBootMarkerAddress = 0x00200000;
constexpr uint32_t kBootMarkerValue = 0x51AB0001;

}  // namespace sample_guest
