#pragma once
// Small helpers of the configuration tests on top of the shared test support.

#include <cstdlib>
#include <string>

#include "tests/support/test_support.h"

namespace cfgtest {

using lqtest::EnvGuard;
using lqtest::readFile;
using lqtest::TempDir;
using lqtest::writeFile;

// The variable's value, or "<unset>", so a missing export reads clearly in a failure.
inline std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "<unset>";
}

}  // namespace cfgtest
