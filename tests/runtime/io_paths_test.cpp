/*
 * Checks how the path of a boot executable becomes the process-wide set of folders and disc image,
 * and where user data goes. Each test starts from a ps2/game folder holding BOOT.ELF, adds files
 * or environment variables, calls configureIoPaths and reads the shared configuration back.
 * Because a found disc image outlives a later call, tests that configure twice with different
 * images restore the saved configuration in between.
 */
#include "runtime/io_paths.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include "app/app_env.h"
#include "runtime/runtime_env.h"

namespace fs = std::filesystem;

namespace {

// Puts the process-wide configuration back after each test.
struct IoPathsTest : testing::Test {
    // Read while the fixture is constructed, before a test can change anything. The order of the
    // members matters: game is built from tmp, and elf from game.
    IoPathConfig saved = getIoPathConfig();
    lqtest::EnvGuard env;
    lqtest::TempDir tmp;
    fs::path game = tmp / "ps2" / "game";
    fs::path elf = game / "BOOT.ELF";
    void SetUp() override {
        fs::create_directories(game);
        lqtest::writeFile(elf, "x");
    }
    void TearDown() override { ioPathConfig() = saved; }
};

}  // namespace

TEST_F(IoPathsTest, Mc0PrefersTheParentsFolder) {
    configureIoPaths(elf.string());
    const IoPathConfig& c = getIoPathConfig();
    EXPECT_EQ(c.bootExecutable, elf);
    EXPECT_EQ(c.baseFolder, game);
    EXPECT_EQ(c.hostRoot, game);
    EXPECT_EQ(c.cdRoot, game);
    EXPECT_EQ(c.mc0Folder, game / "mc0");
    EXPECT_TRUE(c.discImage.empty());

    // Creating the folder beside the game folder is what changes the answer. Until it exists, the
    // choice falls back to mc0 inside the game folder.
    fs::create_directories(tmp / "ps2" / "mc0");
    configureIoPaths(elf.string());
    EXPECT_EQ(getIoPathConfig().mc0Folder, tmp / "ps2" / "mc0");

    // The variable outranks both folders, and its target is taken although the cards folder was
    // never created.
    env.set(runtime_env::kMc0Dir.name, (tmp / "cards").string());
    configureIoPaths(elf.string());
    EXPECT_EQ(getIoPathConfig().mc0Folder, tmp / "cards");
}

TEST_F(IoPathsTest, IsoSearchInsideThenBeside) {
    // Nothing inside the game folder matches yet, so the search moves on to the parent folder.
    lqtest::writeFile(tmp / "ps2" / "game.iso", "iso");
    configureIoPaths(elf.string());
    EXPECT_EQ(getIoPathConfig().discImage, tmp / "ps2" / "game.iso");

    // A disc image found once stays for the rest of the process (the ELF is loaded
    // once); start afresh to see the search order.
    lqtest::writeFile(game / "game.iso", "iso");
    ioPathConfig() = saved;
    configureIoPaths(elf.string());
    EXPECT_EQ(getIoPathConfig().discImage, game / "game.iso");
}

TEST_F(IoPathsTest, IsoPathVariableOnlyAsARegularFile) {
    fs::create_directories(tmp / "folder.iso");
    env.set(runtime_env::kIsoPath.name, (tmp / "folder.iso").string());
    lqtest::writeFile(game / "game.iso", "iso");
    configureIoPaths(elf.string());
    EXPECT_EQ(getIoPathConfig().discImage, game / "game.iso");  // a folder is ignored

    lqtest::writeFile(tmp / "disc.iso", "iso");
    env.set(runtime_env::kIsoPath.name, (tmp / "disc.iso").string());
    ioPathConfig() = saved;
    configureIoPaths(elf.string());
    EXPECT_EQ(getIoPathConfig().discImage, tmp / "disc.iso");
}

TEST_F(IoPathsTest, RelativeBootPathIsMadeAbsolute) {
    const fs::path cwd = fs::current_path();
    // The relative path resolves against the current directory, so that is moved into the
    // temporary folder for the one call and put back at once, before the folder is removed. The
    // result must also lose the "game/.." detour to equal elf.
    fs::current_path(tmp.path());
    configureIoPaths("ps2/game/../game/BOOT.ELF");
    fs::current_path(cwd);
    EXPECT_EQ(getIoPathConfig().bootExecutable, elf);
    EXPECT_EQ(getIoPathConfig().baseFolder, game);
}

TEST_F(IoPathsTest, VerboseLinesNameTheChosenPaths) {
    env.set(app_env::kVerboseLogs.name, "1");
    lqtest::writeFile(game / "game.iso", "iso");
    testing::internal::CaptureStderr();
    configureIoPaths(elf.string());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[io] Configured MC0 root: " + (game / "mc0").string() + "\n"), std::string::npos);
    EXPECT_NE(err.find("[io] Configured CD image: " + (game / "game.iso").string() + "\n"), std::string::npos);
}

TEST_F(IoPathsTest, UserDataDirectory) {
    env.set("LOCALAPPDATA", (tmp / "local").string());
    EXPECT_EQ(userDataDirectory(), tmp / "local" / "lumbrel-recomp");
    // Without LOCALAPPDATA the XDG data folder stands in (a platform choice of this port).
    env.set("LOCALAPPDATA", "");
    env.set("XDG_DATA_HOME", (tmp / "xdg").string());
    EXPECT_EQ(userDataDirectory(), tmp / "xdg" / "lumbrel-recomp");
    env.unset("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // The last fallback can be checked only where the machine has a home folder set.
    if (home && *home) {
        EXPECT_EQ(userDataDirectory(), fs::path(home) / ".local" / "share" / "lumbrel-recomp");
    }
}
