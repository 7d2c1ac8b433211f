/*
 * Drives each option reader by setting its environment variable, calling the reader and comparing
 * the result with a table row. Most tables go through expectCases, which takes a reader as a
 * function returning int, so readers with other result types are wrapped in casting lambdas. Gamma
 * and window size have loops of their own because their results do not fit that shape. The
 * environment is shared by the whole process, so each test holds an EnvGuard while it changes
 * variables.
 */
#include "system/option_readers.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/test_support.h"
#include "host/host_env.h"

namespace {

struct Case {
    const char* value;  // nullptr: unset
    int expected;
};

// Runs `read` with `variable` set to each case's value; unset and empty must give the default.
void expectCases(const char* variable, const std::function<int()>& read, std::initializer_list<Case> cases) {
    lqtest::EnvGuard guard;
    // A null row unsets the variable and an empty row sets it to "", two different states that
    // setenv alone could not produce. The overwrite flag 1 is needed because the previous row's
    // value is still there.
    for (const Case& c : cases) {
        if (c.value) ::setenv(variable, c.value, 1);
        else ::unsetenv(variable);
        EXPECT_EQ(read(), c.expected) << variable << "='" << (c.value ? c.value : "(unset)") << "'";
    }
}

// Letter case is ignored, so "16X10" gives 1 just as "16:10" does, but a leading space is not: "
// 16:9" falls back to 0. An unknown word gives the default rather than an error.
TEST(OptionReaders, Words) {
    expectCases(host_env::kAspect.name, readAspectOption,
                {{nullptr, 0}, {"", 0}, {"16:10", 1}, {"16X10", 1}, {"16:9", 2}, {"Wide", 2}, {" 16:9", 0},
                 {"21x9", 3}, {"UltraWide", 3}, {"3440x1440", 3}, {"3440:1440", 3}, {"auto", 4}, {"FILL", 4},
                 {"4:3", 0}, {"5:4", 0}});
    expectCases(host_env::kHudAspect.name, [] { return int(readHudAspectOption()); },
                {{nullptr, 1}, {"", 1}, {"Stretch", 0}, {"fill", 0}, {"0", 0}, {"OFF", 0}, {"false", 0},
                 {"4:3", 1}, {" stretch", 1}});
    // The digits are words here, not mode numbers: "0" gives 2, "1" gives 1, and "2" is unknown
    // and gives 0.
    expectCases(host_env::kDisplayFilter.name, [] { return int(readDisplayFilterOption()); },
                {{nullptr, 0}, {"", 0}, {"Point", 2}, {"nearest", 2}, {"0", 2}, {"1", 1}, {"LINEAR", 1},
                 {"bilinear", 1}, {" nearest", 0}, {"sharp", 0}, {"2", 0}});
    // Unlike the other word options, this one drops white space anywhere in the value, so
    // spaced-out letters and a long run of leading spaces still match.
    expectCases(host_env::kPostFx.name, readPostFxOption,
                {{nullptr, 0}, {"", 0}, {"crt", 1}, {" S c a n l i n e s ", 1}, {"Vibrant", 2}, {"bloom", 0},
                 {"                                          crt", 1}});
    expectCases(host_env::kControlPreset.name, readControlPresetOption,
                {{nullptr, 0}, {"", 0}, {"KBM", 1}, {"modern", 1}, {"Modern_KBM", 1}, {"classic", 0},
                 {" kbm", 0}});
    expectCases(host_env::kGsBackend.name, readGsBackendOption,
                {{nullptr, 0}, {"", 0}, {"cpu", 2}, {"SW", 2}, {"software", 2}, {"0", 2}, {"Vulkan", 1},
                 {"vk", 1}, {"auto", 0}, {" cpu", 0}});
    expectCases(host_env::kVkMipmaps.name, [] { return int(readVkMipmapsOption()); },
                {{nullptr, 1}, {"", 1}, {"0", 0}, {"Off", 0}, {"FALSE", 0}, {"no", 0}, {"1", 1}, {"maybe", 1}});
}

TEST(OptionReaders, FrameInterp) {
    expectCases(host_env::kFrameInterp.name, readFrameInterpOption,
                {{nullptr, 0}, {"", 0}, {"a u t o", 2}, {"AUTO\t", 2}, {"60", 1}, {"On", 1}, {"1", 1},
                 {"true", 1}, {"off", 0}, {"120", 0}});
    // More than 31 characters after removing white space are never a mode.
    EXPECT_EQ(parseFrameInterpMode(std::string(28, ' ') + "auto"), 2);
    // Both strings have 28 + 4 = 32 characters. The spaces are removed before the length counts,
    // leaving 4; the zeros stay, leaving 32, one over the limit.
    EXPECT_EQ(parseFrameInterpMode(std::string(28, '0') + "auto"), 0);
}

TEST(OptionReaders, Numbers) {
    // Out-of-range numbers give the default and are not clamped: "150" yields 28, not 100.
    // Surrounding spaces are accepted, trailing letters are not.
    expectCases(host_env::kSharpness.name, readSharpnessOption,
                {{nullptr, 28}, {"", 28}, {"0", 0}, {" 100 ", 100}, {"150", 28}, {"-1", 28}, {"5x", 28}});
    expectCases(host_env::kFastForwardSpeed.name, readFastForwardSpeedOption,
                {{nullptr, 2}, {"", 2}, {"3", 3}, {"2", 2}, {"4", 2}, {"three", 2}});
    expectCases(host_env::kVolume.name, readVolumeOption,
                {{nullptr, 100}, {"", 100}, {"0", 0}, {"55", 55}, {"101", 100}, {"loud", 100}});
    lqtest::EnvGuard guard;
    // Gamma does clamp: "2" becomes 1.3 and "0.1" becomes 0.8. Infinity counts as unreadable and
    // gives 1.0, not the upper limit.
    const std::pair<const char*, float> gamma[] = {{"2", 1.3f},   {"0.1", 0.8f}, {"1.1", 1.1f},
                                                   {"abc", 1.0f}, {"", 1.0f},    {"inf", 1.0f}};
    for (auto& [text, expected] : gamma) {
        ::setenv(host_env::kGamma.name, text, 1);
        EXPECT_FLOAT_EQ(readGammaOption(), expected) << text;
    }
}

// An unknown word keeps each option's own default, so "maybe" means 1 for dithering but 0 for
// pausing.
TEST(OptionReaders, Booleans) {
    expectCases(host_env::kDither.name, [] { return int(readDitherOption()); },
                {{nullptr, 1}, {"", 1}, {"no", 0}, {" OFF ", 0}, {"maybe", 1}});
    expectCases(host_env::kPauseUnfocused.name, [] { return int(readPauseUnfocusedOption()); },
                {{nullptr, 0}, {"", 0}, {"yes", 1}, {"On", 1}, {"maybe", 0}});
    expectCases(host_env::kMute.name, [] { return int(readMuteOption()); }, {{nullptr, 0}, {"1", 1}, {"true", 1}});
    expectCases(host_env::kMuteUnfocused.name, [] { return int(readMuteUnfocusedOption()); },
                {{nullptr, 0}, {"TRUE", 1}, {"0", 0}});
    // This switch has its own rule: "10" turns it on, while "yes", which works for pausing, does
    // not.
    expectCases(host_env::kInterpStats.name, [] { return int(interpStatsEnabled()); },
                {{nullptr, 0}, {"", 0}, {"1", 1}, {"10", 1}, {"yes", 0}, {"2", 0}});
}

TEST(OptionReaders, WindowSizeFromEnvironment) {
    lqtest::EnvGuard guard;
    struct Case {
        const char* env;
        int aspect;
        int w, h;
    } cases[] = {
        {nullptr, 0, 960, 720},       {nullptr, 1, 1280, 800},      {nullptr, 2, 1280, 720},
        {nullptr, 3, 1720, 720},      {nullptr, 4, 1280, 720},      {"", 2, 1280, 720},
        {"2560X1440", 0, 2560, 1440}, {"2560:1440", 3, 2560, 1440}, {"100x100", 1, 1280, 800},
        {"junk", 0, 960, 720},
    };
    for (const Case& c : cases) {
        if (c.env) ::setenv(host_env::kWindowSize.name, c.env, 1);
        else ::unsetenv(host_env::kWindowSize.name);
        // Both are reset for each row because the function writes through them. They start at the
        // size expected for aspect 0, so those rows also pass if nothing is written.
        int w = 960, h = 720;
        windowSizeFromEnvironment(c.aspect, w, h);
        EXPECT_EQ(w, c.w) << (c.env ? c.env : "(unset)") << " aspect " << c.aspect;
        EXPECT_EQ(h, c.h) << (c.env ? c.env : "(unset)") << " aspect " << c.aspect;
    }
}

// Readers must not cache: the tables above change a variable many times within one process.
TEST(OptionReaders, ReadAgainOnEveryCall) {
    lqtest::EnvGuard guard;
    ::setenv(host_env::kVolume.name, "10", 1);
    EXPECT_EQ(readVolumeOption(), 10);
    ::setenv(host_env::kVolume.name, "20", 1);
    EXPECT_EQ(readVolumeOption(), 20);
}

}  // namespace
