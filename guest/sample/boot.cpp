// Scene 1, boot: the entry function of thread 1.
#include <cstring>

#include "guest/sample/sample_guest.h"
#include "runtime/function_tables.h"
#include "runtime/ps2_runtime.h"

namespace sample_guest {
namespace {

// Entry at 0x100008. Writes the boot marker and returns to ra, as a translated
// function that ends with "jr ra" does.
void bootEntry(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    (void)runtime;
    switch (ctx.pc) {
    default:
    case kEntryPoint: {
        const uint32_t value = kBootMarkerValue;
        std::memcpy(rdram + (kBootMarkerAddress & 0x1FFFFFF), &value, sizeof(value));
        ctx.pc = static_cast<uint32_t>(ctx.gpr[r5900::kRegRa].lo);
        return;
    }
    }
}

// Fills the table slots during static initialisation, as the translator's filler does.
struct Register {
    Register() { gGuestMainTable[(kEntryPoint - kGuestMainTableDescriptor.basePc) / 4] = bootEntry; }
} registerBoot;

}  // namespace
}  // namespace sample_guest
