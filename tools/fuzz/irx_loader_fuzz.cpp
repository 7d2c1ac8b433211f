// libFuzzer target for the IRX loader: any bytes are parsed, placed and relocated as a
// module, its start code runs under the loader's instruction budget, and the machine
// then runs the threads it left for a bounded number of cycles. A second load of the
// same image (when the first ran briefly) must be placed past the first. Nothing may
// leave IOP RAM, crash or run unbounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "iop/iop_env.h"
#include "iop/machine/iop_emulator.h"
#include "tests/iop/fake_iop_host.h"

#include "tools/fuzz/state_fuzz_checks.h"

// The start code runs on the interpreter: the JIT has its own target against it
// (iop_jit_fuzz), and a start routine that runs through megabytes of fresh code once
// would have the JIT compile every block of it, again after each buffer flush, which
// under the sanitizers takes far longer than an input may.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv(iop_env::kDisableJit.name, "1", 1);
    return 0;
}

constexpr uint64_t kSecondLoadSteps = 100000;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qorv::iop::test::FakeIopHost host;
    qorv::iop::detail::IopEmulator machine(host);
    const std::vector<uint8_t> image(data, data + size);
    static const uint8_t kArgs[] = "-fuzz\0second";
    const qorv::iop::IopModuleLoadResult first = machine.loadIrx("fuzz.irx", image, kArgs, sizeof kArgs);
    if (first.moduleId <= 0) return 0;
    machine.advance(20000);
    // A start routine that ran most of its budget is not run twice: one budget is what
    // an input may take.
    if (machine.steps() > kSecondLoadSteps) return 0;
    const qorv::iop::IopModuleLoadResult second = machine.loadIrx("again.irx", image, nullptr, 0);
    if (second.moduleId > 0 && machine.modules().count(uint32_t(first.moduleId))) {
        const auto& a = machine.modules().at(uint32_t(first.moduleId));
        const auto& b = machine.modules().at(uint32_t(second.moduleId));
        lqfuzz::require(a.base != b.base || a.size == 0 || b.size == 0);
    }
    return 0;
}
