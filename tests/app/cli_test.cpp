/*
 * Calls the command-line parser inside the test process and checks its return value, its outputs,
 * its messages and the environment variables it writes. runParser turns a list of strings into an
 * argument array and collects the results in one ParseResult. Because options are passed on
 * through the process environment, an EnvGuard surrounds each test, and the table tests take a
 * further one for each row so that no row depends on what another wrote.
 */
#include "app/cli.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "tests/app/cli_cases.h"
#include "tests/app/config_test_support.h"
#include "app/app_env.h"
#include "host/host_env.h"
#include "gs/gs_env.h"
#include "runtime/runtime_env.h"

namespace {

using cfgtest::EnvGuard;

struct ParseResult {
    bool ok = false;
    std::string positional;
    bool help = false;
    std::string err;
};

ParseResult runParser(const std::vector<std::string>& args) {
    std::vector<std::string> storage = {"lumbrel-quorvelle-recomp"};
    storage.insert(storage.end(), args.begin(), args.end());
    // Pointers are taken only once storage is complete, since a growing vector would move the
    // strings they point into.
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    ParseResult r;
    // The output arguments start with wrong values, so a test can see that the parser clears them
    // itself.
    r.positional = "stale";
    r.help = true;
    testing::internal::CaptureStderr();
    // The count leaves out the closing null pointer, as in main.
    r.ok = parseCommandLine(static_cast<int>(storage.size()), argv.data(), r.positional, r.help);
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

class CliTest : public testing::Test {
protected:
    EnvGuard guard_;
};

TEST_F(CliTest, EveryAcceptedValueIsExported) {
    for (const cli_cases::Accepted& c : cli_cases::acceptedCases()) {
        EnvGuard perCase;
        ParseResult r = runParser(c.args);
        EXPECT_TRUE(r.ok) << c.args[0] << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.args[0];
        EXPECT_EQ(cfgtest::env(c.variable), c.written) << c.args[0] << (c.args.size() > 1 ? " " + c.args[1] : "");
    }
}

TEST_F(CliTest, EveryRejectionPrintsItsMessage) {
    for (const cli_cases::Rejected& c : cli_cases::rejectedCases()) {
        EnvGuard perCase;
        ParseResult r = runParser(c.args);
        std::string shown;
        for (auto& a : c.args) shown += "[" + a + "]";
        EXPECT_FALSE(r.ok) << shown;
        // The parser prints the message alone; the usage after it comes from the program.
        EXPECT_EQ(r.err, c.message + "\n") << shown;
    }
}

TEST_F(CliTest, ClearsOutputsAndTakesOnePositional) {
    ParseResult r = runParser({"--fps", "30", "game.elf", "--mute"});
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.help);
    EXPECT_EQ(r.positional, "game.elf");
    EXPECT_EQ(cfgtest::env(host_env::kMute.name), "1");

    ParseResult none = runParser({});
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(none.positional, "");
    EXPECT_FALSE(none.help);
}

TEST_F(CliTest, HelpStopsTheWalk) {
    ParseResult r = runParser({"--mute", "--help", "--bogus", "--fps", "1"});
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.help);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(cfgtest::env(host_env::kMute.name), "1");
    // The 1 after --fps would be invalid, so an unset variable and no message show that the walk
    // ended at --help.
    EXPECT_EQ(cfgtest::env(runtime_env::kMaxFps.name), "<unset>");

    ParseResult before = runParser({"--bogus", "-h"});
    EXPECT_FALSE(before.ok);
    EXPECT_FALSE(before.help);
}

TEST_F(CliTest, VariablesWrittenBeforeAFailureStay) {
    ParseResult r = runParser({"--volume", "40", "--gs-scale", "9"});
    EXPECT_FALSE(r.ok);
    // Arguments are applied one by one without rollback, so the volume stays although 9 is refused
    // as a scale.
    EXPECT_EQ(cfgtest::env(host_env::kVolume.name), "40");
    EXPECT_EQ(cfgtest::env(gs_env::kScale.name), "<unset>");
}

TEST_F(CliTest, CommandLineOverridesTheEnvironment) {
    ::setenv(host_env::kAspect.name, "16:9", 1);
    ParseResult r = runParser({"--aspect=21:9"});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(cfgtest::env(host_env::kAspect.name), "21:9");
}

TEST_F(CliTest, AbsentArgumentsAreSkipped) {
    std::string prog = "prog", a = "--mute";
    char* argv[] = {prog.data(), nullptr, a.data(), nullptr};
    std::string positional;
    bool help = false;
    // The count of 3 covers the null entry, so --mute is reached only by stepping over it.
    EXPECT_TRUE(parseCommandLine(3, argv, positional, help));
    EXPECT_EQ(cfgtest::env(host_env::kMute.name), "1");
    EXPECT_TRUE(parseCommandLine(0, nullptr, positional, help));
}

TEST_F(CliTest, UsageTextIsComplete) {
    ::setenv(app_env::kSettingsPath.name, "/cfg/settings.ini", 1);
    std::ostringstream out;
    printUsage(out);
    std::string text = out.str();
    EXPECT_EQ(text, cli_cases::expectedUsage("/cfg/settings.ini"));
}

TEST_F(CliTest, FloatBoundsPrintUnderACommaLocale) {
    // The bounds in the message are formatted for the reader, not for the user's locale.
    std::locale previous = std::locale::global(std::locale::classic());
    struct CommaPunct : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
    };
    // The locale takes ownership of the new facet and deletes it with its last user.
    std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
    ParseResult r = runParser({"--gamma", "2"});
    // The old locale is restored before the check, so the comma does not reach later tests.
    std::locale::global(previous);
    EXPECT_EQ(r.err, "[cli] Out-of-range value for --gamma: '2' (expected 0.8..1.3)\n");
}

}  // namespace
