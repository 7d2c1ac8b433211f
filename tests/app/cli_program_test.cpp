// The command line of the built program: every option accepted (exit 0 through a
// trailing --help), every message printed with the usage on standard error (exit 1).
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/app/cli_cases.h"
#include "tests/app/config_test_support.h"
#include "app/app_env.h"

namespace fs = std::filesystem;

namespace {

// Runs the built program once per command line in a temporary directory, with its settings file
// and LOCALAPPDATA pointed there, to keep the user's own configuration out of the results.
struct CliProgram : testing::Test {
    cfgtest::TempDir tmp;
    fs::path settings;
    void SetUp() override {
        // Skipping here also skips the test body, so a build without the program does not count as
        // a failure.
        if (!fs::exists(LQ_PROGRAM_PATH)) GTEST_SKIP() << "program not built: " << LQ_PROGRAM_PATH;
        settings = tmp.path() / "cfg" / "settings.ini";
    }
    lqtest::ProcessResult run(const std::vector<std::string>& args) {
        cfgtest::EnvGuard guard;  // the child starts from a cleared configuration
        return lqtest::runProcess(LQ_PROGRAM_PATH, args,
                                  {{app_env::kHeadless.name, "1"},
                                   {app_env::kSettingsPath.name, settings.string()},
                                   {"LOCALAPPDATA", (tmp.path() / "appdata").string()}},
                                  tmp.path(), 30);
    }
    // Brackets keep an empty argument or a blank visible in a failure text.
    static std::string shown(const std::vector<std::string>& args) {
        std::string s;
        for (const auto& a : args) s += "[" + a + "]";
        return s;
    }
};

TEST_F(CliProgram, HelpPrintsUsageAndExitsZero) {
    for (const char* flag : {"-h", "--help"}) {
        // The bad option after the flag shows that nothing past help is parsed.
        auto r = run({flag, "--not-an-option"});
        EXPECT_EQ(r.exitCode, 0) << flag;
        EXPECT_EQ(r.out, cli_cases::expectedUsage(settings.string())) << flag;
        EXPECT_EQ(r.err, "") << flag;
    }
}

TEST_F(CliProgram, EveryOptionIsAccepted) {
    for (const auto& c : cli_cases::acceptedCases()) {
        std::vector<std::string> args = c.args;
        // Help comes last so the option is parsed first and the program then exits instead of
        // going on to boot.
        args.push_back("--help");
        auto r = run(args);
        EXPECT_EQ(r.exitCode, 0) << shown(c.args) << "\n" << r.err;
        EXPECT_EQ(r.err, "") << shown(c.args);
    }
}

TEST_F(CliProgram, EveryMessageIsPrintedWithTheUsage) {
    const std::string usage = cli_cases::expectedUsage(settings.string());
    for (const auto& c : cli_cases::rejectedCases()) {
        auto r = run(c.args);
        EXPECT_EQ(r.exitCode, 1) << shown(c.args);
        // Standard error holds the message, a newline and the usage, while standard output stays
        // empty, the reverse of a help request.
        EXPECT_EQ(r.err, c.message + "\n" + usage) << shown(c.args);
        EXPECT_EQ(r.out, "") << shown(c.args);
    }
}

}  // namespace
