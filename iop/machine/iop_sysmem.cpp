/*
 * Serves heap requests from IOP code by function number: arguments come from a0 to a2 (gpr 4 to
 * 6), the answer goes to v0 (gpr 2), and the returned bool says whether the number was served.
 * Both handlers work straight on IopMemory's heap and add no bookkeeping, so each call stands
 * alone. A failed free or size query answers 0xFFFFFFFF.
 */
#include "iop/machine/iop_sysmem.h"

#include <string>

#include "iop/machine/iop_memory.h"

namespace qorv::iop::detail {

namespace {
constexpr uint32_t kAlignment = 16;
constexpr uint32_t kFixedAddressMode = 2;
constexpr uint32_t kKprintfLimit = 512;
constexpr uint32_t kFailed = 0xFFFFFFFFu;
}  // namespace

bool SysmemHle::handle(uint16_t function, IopCpuState& cpu) {
    const uint32_t a0 = cpu.gpr[4], a1 = cpu.gpr[5], a2 = cpu.gpr[6];
    uint32_t& v0 = cpu.gpr[2];
    switch (function) {
        case 4:
            // Only mode 2 uses a2, cut by kAddressMask, as the place for the block; any other mode
            // ignores a2.
            v0 = a0 == kFixedAddressMode ? memory_.allocate(a1, kAlignment, a2 & IopMemory::kAddressMask)
                                         : memory_.allocate(a1, kAlignment);
            return true;
        case 5: v0 = memory_.free(a0) ? 0 : kFailed; return true;
        case 6: v0 = IopMemory::kRamSize; return true;
        case 7: v0 = memory_.largestFreeBlock(); return true;
        case 8: v0 = memory_.totalFree(); return true;
        case 9: {
            // An address without a block answers 0 here, while function 10 answers 0xFFFFFFFF for
            // it.
            const auto block = memory_.findBlock(a0 & IopMemory::kAddressMask);
            v0 = block ? block->address : 0;
            return true;
        }
        case 10: {
            const auto block = memory_.findBlock(a0 & IopMemory::kAddressMask);
            v0 = block ? block->size : kFailed;
            return true;
        }
        case 14: {
            const std::string text = memory_.readString(a0, kKprintfLimit);
            host_.log(kIopLogInfo, "[IOP Kprintf] " + text);
            v0 = static_cast<uint32_t>(text.size());
            return true;
        }
        case 15: v0 = 0; return true;
        default: return false;
    }
}

bool HeaplibHle::handle(uint16_t function, IopCpuState& cpu) {
    const uint32_t a0 = cpu.gpr[4], a1 = cpu.gpr[5];
    uint32_t& v0 = cpu.gpr[2];
    switch (function) {
        case 4: v0 = memory_.allocate(16, kAlignment); return true;
        case 5:
            // Heap 0 is skipped, and the answer is 0 even when the free fails, unlike function 7.
            if (a0) memory_.free(a0);
            v0 = 0;
            return true;
        case 6: v0 = memory_.allocate(a1, kAlignment); return true;
        case 7: v0 = memory_.free(a1) ? 0 : kFailed; return true;
        case 8: v0 = memory_.largestFreeBlock(); return true;
        case 11: v0 = 0; return true;
        case 15: {
            const auto block = memory_.findBlock(a0 & IopMemory::kAddressMask);
            v0 = block ? block->size : kFailed;
            return true;
        }
        default: return false;
    }
}

}  // namespace qorv::iop::detail
