/*
 * Applies the readers that take a variable's name to one table of values, so a row shows where
 * their rules part for the same text. A second test shows that the trace switch is a stored value,
 * not a live lookup.
 */
#include "app/env_reader.h"

#include <gtest/gtest.h>

#include "tests/app/config_test_support.h"
#include "app/app_env.h"

namespace {

TEST(EnvOptions, ReadingRules) {
    cfgtest::EnvGuard guard;
    struct Case {
        const char* value;  // nullptr: unset
        bool flag, firstOne, present;
    } cases[] = {
        {nullptr, false, false, false}, {"", false, false, true},    {"0", false, false, true},
        {"00", false, false, true},     {"1", true, true, true},     {"yes", true, false, true},
        {"no", true, false, true},      {"10", true, true, true},    {" 1", true, false, true},
    };
    // For " 1" the first character is a space: not '0', so the flag is on, and not '1', so
    // firstOne is off.
    for (const Case& c : cases) {
        if (c.value) ::setenv("LUMBREL_TEST_RULE", c.value, 1);
        else ::unsetenv("LUMBREL_TEST_RULE");
        const char* shown = c.value ? c.value : "(unset)";
        EXPECT_EQ(envFlag("LUMBREL_TEST_RULE"), c.flag) << shown;
        EXPECT_EQ(envFirstIsOne("LUMBREL_TEST_RULE"), c.firstOne) << shown;
        EXPECT_EQ(envPresent("LUMBREL_TEST_RULE"), c.present) << shown;
        // Text counts an empty variable as missing, although envPresent reports it.
        EXPECT_EQ(envText("LUMBREL_TEST_RULE").has_value(), c.value && *c.value) << shown;
    }
}

TEST(EnvOptions, VerboseTraceTakenBeforeMain) {
    // Fixed during static initialisation: changing the variable now has no effect.
    bool before = verboseTraceEnabled;
    // The value written next is the opposite of the current state, so a live read would flip the
    // result.
    cfgtest::EnvGuard guard;
    ::setenv(app_env::kVerboseLogs.name, before ? "0" : "1", 1);
    EXPECT_EQ(verboseTraceEnabled, before);
}

}  // namespace
