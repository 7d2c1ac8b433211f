/*
 * Counts the calls made to each stub name and picks the outcome from the count. Early calls log
 * the guest registers and throw, later ones put an error value in v0 and return normally.
 */
#include "stubs/unimplemented_stub.h"

#include <iostream>
#include <stdexcept>
#include <string>

#include "stubs/name_counter.h"

namespace ps2_stubs {
namespace {

// Process-wide by design: a name's count outlives runtimes, as the run's log does.
NameCounter& counts() {
    static NameCounter table;
    return table;
}

uint32_t low32(const R5900Context& ctx, int reg) { return static_cast<uint32_t>(ctx.gpr[reg].lo); }

}  // namespace

void reportUnimplementedStub(const char* name, uint8_t*, R5900Context& ctx, PS2Runtime&) {
    const std::string label = name ? name : "unknown";
    // Counted before anything is printed or thrown, so a call whose exception is caught higher up
    // still uses up one of the name's warnings.
    const uint32_t calls = counts().bump(label);
    if (calls > kUnimplementedStubWarnings) {
        if (calls == kUnimplementedStubWarnings + 1)
            std::cerr << "Warning: Further calls to PS2 stub '" << label << "' are suppressed after "
                      << kUnimplementedStubWarnings << " warnings" << std::endl;
        // All 64 low bits are set, so the guest sees -1 whether it tests v0 as a 32-bit or a
        // 64-bit value. The upper half of the register is cleared.
        ctx.gpr[r5900::kRegV0] = GuestQuad{~0ull, 0};
        return;
    }
    using namespace r5900;
    // The stream keeps its number base between statements, so each hex switch is paired with a
    // dec. Otherwise later decimal output on standard error would come out in hex.
    std::cerr << std::hex << "Warning: Unimplemented PS2 stub called. name=" << label << " PC=0x" << ctx.pc
              << ", RA=0x" << low32(ctx, kRegRa) << ", Stub# guess (from $v0)=0x" << low32(ctx, kRegV0) << std::dec
              << "\n";
    std::cerr << std::hex << "  Args: $a0=0x" << low32(ctx, kRegA0) << ", $a1=0x" << low32(ctx, kRegA1)
              << ", $a2=0x" << low32(ctx, kRegA2) << ", $a3=0x" << low32(ctx, kRegA3) << std::dec << std::endl;
    throw std::runtime_error("Unimplemented PS2 stub called: " + label);
}

}  // namespace ps2_stubs
