// The program's exit paths, run as a child process.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/test_support.h"
#include "app/app_env.h"
#include "host/host_env.h"
#include "kernel/kernel_env.h"

namespace fs = std::filesystem;

namespace {

struct ProgramTest : testing::Test {
    lqtest::TempDir tmp;
    void SetUp() override {
        if (!fs::exists(LQ_PROGRAM_PATH)) GTEST_SKIP() << "program not built";
    }
    // A clean environment for the child: headless, per-user folder in the temp dir,
    // none of the caller's LUMBREL_ variables.
    lqtest::ProcessResult run(const std::vector<std::string>& args, lqtest::ChildEnv env = {},
                              bool passArgv0 = true, fs::path workDir = {}) {
        lqtest::EnvGuard guard;  // the child inherits a cleared configuration
        env.emplace(app_env::kHeadless.name, "1");
        env.emplace("LOCALAPPDATA", (tmp / "appdata").string());
        // The sample guest's threads end after eight frames and the kernel idles on;
        // the harness's vertical-blank limit ends the run, with guest time unpaced.
        env.emplace(host_env::kMaxVsyncs.name, "20");
        env.emplace(kernel_env::kFastHeadless.name, "1");
        return lqtest::runProcess(LQ_PROGRAM_PATH, args, env, workDir.empty() ? tmp.path() : workDir, 60, passArgv0);
    }
};

}  // namespace

TEST_F(ProgramTest, SampleGuestRunsHeadlessAndEndsWithZero) {
    auto r = run({LQ_SAMPLE_ELF_PATH});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The harness's line is the last word: a normal end runs no destructor, so nothing
    // is written on the way out. Before it only the disc layer's report of the movie the
    // sample guest looks for and the IOP's two of the module it loads from the disc: the
    // build's game folder holds no disc.
    const std::string root = fs::path(LQ_SAMPLE_ELF_PATH).parent_path().string();
    EXPECT_EQ(r.err, "sceCdSearchFile failed: \\MOVIE\\SAMPLE.PSS;1 (root: " + root +
                         ", repeat=1)\n"
                         "[qorvIOP:warning] [IOP] failed to open IRX 'cdrom0:\\IOP\\SAMPLE.IRX;1'\n"
                         "[qorvIOP:warning] [IOP:load-failed] module='cdrom0:\\IOP\\SAMPLE.IRX;1' no HLE provider "
                         "accepted the module; physical IRX was not loaded\n"
                         "[autotest] Reached LUMBREL_MAX_VSYNCS=20, stopping cleanly.\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(ProgramTest, DefaultBootPathBesideTheProgram) {
    // No positional path: the default game/quorvelle-pal/PLIM.01E beside the program is found.
    auto r = run({});
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(ProgramTest, ArgumentCountZeroIsAccepted) {
    // Without argv[0] the program's own folder is unknown; the working folder still counts.
    auto r = run({}, {}, /*passArgv0=*/false, fs::path(LQ_PROGRAM_PATH).parent_path());
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(ProgramTest, MissingBootFile) {
    const std::string missing = (tmp / "nothing" / "BOOT.ELF").string();
    auto r = run({missing});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Failed to open ELF file: " + missing + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Failed to load ELF file: " + missing + "\n"), std::string::npos) << r.err;
}

TEST_F(ProgramTest, MalformedBootFile) {
    const fs::path small = tmp / "SMALL.ELF";
    lqtest::writeFile(small, "\x7f" "ELF");
    auto r = run({small.string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("ELF file is too small: " + small.string() + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Failed to load ELF file: " + small.string() + "\n"), std::string::npos) << r.err;
}

TEST_F(ProgramTest, InitialisationFailure) {
    // Vulkan demanded on a machine whose loader finds no driver (an empty folder).
    fs::create_directories(tmp / "no-vulkan-drivers");
    auto r = run({LQ_SAMPLE_ELF_PATH},
                 {{host_env::kGsBackend.name, "vulkan"}, {"VK_DRIVER_FILES", (tmp / "no-vulkan-drivers").string()}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Failed to bind runtime core subsystems\nFailed to initialize PS2 runtime\n"), std::string::npos)
        << r.err;
}

TEST_F(ProgramTest, HelpAndInvalidOptions) {
    auto help = run({"--help", "--bogus"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_FALSE(help.out.empty());
    EXPECT_EQ(help.err, "");

    auto bad = run({"--bogus", "--help"});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err.rfind("[cli] Unknown option: --bogus\n", 0), 0u) << bad.err;
}

TEST_F(ProgramTest, HeadlessRunReadsASettingsFileOnlyWhenNamed) {
    // An oversized settings file announces itself when it is read.
    const fs::path perUser = tmp / "appdata" / "lumbrel-recomp" / "settings.ini";
    lqtest::writeFile(perUser, "[display]\n" + std::string(2u << 20, '#'));
    auto quiet = run({LQ_SAMPLE_ELF_PATH});
    EXPECT_EQ(quiet.err.find("[settings]"), std::string::npos) << quiet.err;

    auto named = run({LQ_SAMPLE_ELF_PATH}, {{app_env::kSettingsPath.name, perUser.string()}});
    const std::string line = "[settings] " + perUser.string() + " is larger than";
    const size_t first = named.err.find(line);
    EXPECT_NE(first, std::string::npos) << named.err;
    // Read once per start: the environment export and the control bindings share the read.
    EXPECT_EQ(named.err.find(line, first + 1), std::string::npos) << named.err;
}
