#pragma once
// Tests that compare the JIT with the interpreter alone make one machine of each kind:
// a machine made while an InterpreterOnly(true) lives runs on the interpreter alone.

#include <cstdlib>

#include "iop/iop_env.h"

namespace qorv::iop::test {

struct InterpreterOnly {
    explicit InterpreterOnly(bool on) : on(on) {
        if (on) ::setenv(iop_env::kDisableJit.name, "1", 1);
    }
    ~InterpreterOnly() {
        if (on) ::unsetenv(iop_env::kDisableJit.name);
    }
    InterpreterOnly(const InterpreterOnly&) = delete;
    InterpreterOnly& operator=(const InterpreterOnly&) = delete;
    bool on;
};

}  // namespace qorv::iop::test
