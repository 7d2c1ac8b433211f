// libFuzzer target for the block interpreters and compiled blocks: the input's bytes
// pick a unit, a road (the chosen or the precise interpreter, compiled blocks with the
// real budget rule or with any budget) and a random microprogram with its start state
// (tests/vu/vu_program_gen.h); the program runs on the reference stepper and on that
// road, and any difference in registers, memory, packets or cycles aborts with the
// first one found.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tests/vu/vu_program_gen.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int unit = (data[0] & 1) ? 1 : 0;
    const bool flagReads = unit == 0 || (data[0] & 2) != 0;
    static constexpr vugen::Road kRoads[4] = {vugen::Road::Chosen, vugen::Road::ForcedPrecise, vugen::Road::Compiled,
                                              vugen::Road::CompiledAnyBudget};
    static constexpr const char* kNames[4] = {"chosen", "precise", "compiled", "compiled (any budget)"};
    const int pick = (data[0] >> 2) & 3;
    const vugen::Road road = kRoads[pick];
    vugen::Choices choices(data + 1, size - 1);
    const uint32_t pairs = 4 + choices.next(60);
    vugen::Case k = vugen::makeCase(choices, unit, flagReads, pairs);
    // Looping programs run to their budget: keep it short, still above the 4096 cycles
    // under which the precise road executes every upper instruction.
    k.budget1 = std::min<uint32_t>(k.budget1, 5000);
    k.budget2 = std::min<uint32_t>(k.budget2, 5000);
    const std::string d = vugen::compareRoads(k, road);
    if (!d.empty()) {
        std::fprintf(stderr, "VU%d %s road differs from the stepper: %s\n%s", unit, kNames[pick], d.c_str(),
                     vugen::listing(k).c_str());
        std::abort();
    }
    return 0;
}
