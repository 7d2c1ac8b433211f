// gcc-built routines (tests/iop/irx/routines.c) on the IOP machine: their answers against
// a host model (zlib's CRC-32, std::sort) and against the same code under qemu-mipsel, and
// the run loop's answer, step count and memory against the plain step alone, with the
// JIT and with the interpreter alone.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "fake_iop_host.h"
#include "iop/iop_env.h"
#include "iop/machine/iop_cpu_state.h"
#include "iop/machine/iop_emulator.h"
#include "iop/machine/iop_interpreter.h"
#include "iop/machine/iop_memory.h"
#include "interpreter_only.h"
#include "irx_fixture.h"

#ifdef LQ_IRX_FIXTURE_DIR
extern "C" {
#include "irx/routines.h"
}

using namespace qorv::iop;
using namespace qorv::iop::detail;

namespace {

// Return address for the hand-driven call, outside RAM, so reaching it means that the routine has
// returned. A routine may save ra on its stack, and RAM is compared byte for byte, so this must
// equal the address the run loop uses.
constexpr uint32_t kCallReturn = 0x1FFFFF04;

// The host model of routines.c.
uint32_t lcg(uint32_t& s) { return s = s * 1103515245u + 12345u; }
// The generator restarts at 1 on each call; its first state is 0x41C67EA6, so byte 0 is 0x41
// unless firstByte replaces it. A negative firstByte keeps the generated data.
uint32_t modelCrc(int firstByte = -1) {
    std::vector<uint8_t> bytes(4096);
    uint32_t s = 1;
    for (auto& b : bytes) b = static_cast<uint8_t>(lcg(s) >> 24);
    if (firstByte >= 0) bytes[0] = static_cast<uint8_t>(firstByte);
    return static_cast<uint32_t>(::crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}
uint32_t modelSortDigest(uint32_t seed) {
    std::vector<int32_t> words(512);
    // The cast comes before the shift so that the sign is kept: the words are signed 24-bit
    // values, and the sort has to handle negative ones.
    for (auto& w : words) w = static_cast<int32_t>(lcg(seed)) >> 8;
    std::sort(words.begin(), words.end());
    uint32_t sum = 0;
    // Multiplying before each addition makes the sum depend on the order, not just on which words
    // are present.
    for (int32_t w : words) sum = sum * 31u + static_cast<uint32_t>(w);
    return sum;
}

// The machine holds on to the host, so `host` must stay declared first: members are built in this
// order and destroyed in reverse.
struct Loaded {
    test::FakeIopHost host;
    IopEmulator machine{host};
    uint32_t entry = 0, gp = 0;
    bool load() {
        const auto image = test::irxFixture("routines.irx");
        if (image.empty()) return false;
        const IopModuleLoadResult r = machine.loadIrx("routines.irx", image, nullptr, 0);
        if (!r.ok || machine.modules().empty()) return false;
        entry = machine.modules().begin()->second.entry;
        gp = machine.modules().begin()->second.gp;
        return true;
    }
};

struct Case {
    const char* name;
    uint32_t mode, reps;
    bool jit;
};

using test::InterpreterOnly;

// gtest finds this by argument lookup and prints the case name instead of the raw bytes of the
// struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class IopRoutines : public testing::TestWithParam<Case> {};

TEST_P(IopRoutines, RunLoopMatchesThePlainStepTheHostModelAndQemu) {
    const Case c = GetParam();
    InterpreterOnly only(!c.jit);
    Loaded fast, plain;
    ASSERT_TRUE(fast.load() && plain.load());

    // The counter may already have moved during loading, so only the difference belongs to this
    // call.
    const uint64_t before = fast.machine.steps();
    const uint32_t got = fast.machine.executor().callWithBudget(fast.entry, c.mode, c.reps, 0, 0, fast.gp, 0xFFFFFFFF);
    const uint64_t steps = fast.machine.steps() - before;

    // The same call taken by the plain step alone, instruction by instruction.
    IopCpuState cpu;
    cpu.pc = plain.entry;
    cpu.gpr[4] = c.mode;
    cpu.gpr[5] = c.reps;
    cpu.gpr[28] = plain.gp;
    // The same stack as the nested call gets; another address would make the RAM comparison fail
    // on saved registers alone.
    cpu.gpr[29] = IopEmulator::nestedCallStack(0, nullptr);
    cpu.gpr[31] = kCallReturn;
    uint64_t plainSteps = 0;
    // Allows one step beyond the run loop's count. If that was 100, a plain run needing more stops
    // at 101 and the comparison fails, instead of looping forever.
    while (cpu.pc != kCallReturn && plainSteps <= steps) {
        iopInterpretStep(plain.machine.memory(), cpu);
        ++plainSteps;
    }
    EXPECT_EQ(got, cpu.gpr[2]);
    EXPECT_EQ(steps, plainSteps);
    EXPECT_EQ(0, std::memcmp(fast.machine.memory().ram(), plain.machine.memory().ram(), IopMemory::kRamSize));

    uint32_t model = 0;
    // Check mode ignores reps. The other modes XOR one result per pass: three CRC passes use first
    // bytes 0, 1 and 2, and two sort passes use seeds 3 and 4.
    if (c.mode == ROUTINES_CHECK) model = modelCrc() ^ modelSortDigest(2);
    for (uint32_t i = 0; c.mode == ROUTINES_CRC && i < c.reps; ++i) model ^= modelCrc(static_cast<int>(i));
    for (uint32_t i = 0; c.mode == ROUTINES_SORT && i < c.reps; ++i) model ^= modelSortDigest(3 + i);
    EXPECT_EQ(got, model);

#ifdef LQ_QEMU_MIPSEL
    const std::string program = std::string(LQ_IRX_FIXTURE_DIR) + "/routines-linux.elf";
    const std::string command = std::string(LQ_QEMU_MIPSEL) + " " + program + " " + std::to_string(c.mode) + " " +
                                std::to_string(c.reps);
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_TRUE(pipe);
    char line[32] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    // Closed before the read is asserted, so the pipe is released and a failing exit status is
    // reported even when no line arrived.
    EXPECT_EQ(pclose(pipe), 0) << command;
    ASSERT_TRUE(read) << command;
    EXPECT_EQ(static_cast<uint32_t>(std::stoul(line, nullptr, 16)), got) << command;
#else
    // Reached after the checks above have run; a failure among them still counts as a failure.
    GTEST_SKIP() << "qemu-mipsel not installed (Debian: qemu-user): no second opinion";
#endif
}

INSTANTIATE_TEST_SUITE_P(Modes, IopRoutines,
                         testing::Values(Case{"Check", ROUTINES_CHECK, 1, true}, Case{"Crc", ROUTINES_CRC, 3, true},
                                         Case{"Sort", ROUTINES_SORT, 2, true},
                                         Case{"CheckInterpreted", ROUTINES_CHECK, 1, false},
                                         Case{"CrcInterpreted", ROUTINES_CRC, 3, false},
                                         Case{"SortInterpreted", ROUTINES_SORT, 2, false}),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
#endif
