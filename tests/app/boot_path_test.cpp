/*
 * Checks how a boot file path is chosen from a command-line positional, a program folder and a
 * working folder, using real files in a temporary directory. The BootTree tests plant files at
 * chosen spots, resolve with an empty positional and compare the result with the normalised path
 * of the candidate that should win. The order they pin down is working folder, program folder,
 * bare file name beside the program, then up to six parents, with the working folder's default as
 * the fallback. The remaining tests compare helper results directly.
 */
#include "app/boot_path.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/app/config_test_support.h"
#include "app/app_env.h"

namespace fs = std::filesystem;

namespace {

// A tree of seven nested folders with the program in the deepest one, and a working
// folder beside it.
struct BootTree : testing::Test {
    cfgtest::TempDir tmp;
    cfgtest::EnvGuard guard;
    fs::path work, program;
    void SetUp() override {
        work = tmp.path() / "work";
        // Counting up from bin, the first parent is a7, the sixth a2 and the seventh a1, so even
        // the parent that is too far away lies inside the temporary directory.
        program = tmp.path() / "a1" / "a2" / "a3" / "a4" / "a5" / "a6" / "a7" / "bin";
        fs::create_directories(work);
        fs::create_directories(program);
    }
    static void placeDefault(const fs::path& base) { cfgtest::writeFile(base / kDefaultBootPath, "ELF"); }
    fs::path resolve() { return resolveBootElfPathIn("", program, work); }
};

TEST_F(BootTree, PositionalIsReturnedUnchanged) {
    placeDefault(work);
    // This path names a missing file and has a dot segment, yet it must come back as typed: a
    // positional is neither checked for existence nor normalised.
    EXPECT_EQ(resolveBootElfPathIn("../missing/./x.elf", program, work), fs::path("../missing/./x.elf"));
    EXPECT_EQ(resolveBootElfPath("rel/boot.elf", "/nowhere/prog"), fs::path("rel/boot.elf"));
}

TEST_F(BootTree, WorkingFolderWinsOverProgramFolder) {
    placeDefault(work);
    placeDefault(program);
    EXPECT_EQ(resolve(), (work / kDefaultBootPath).lexically_normal());
}

// Files are added from the weakest candidate to the strongest and none is removed, so each check
// shows the newcomer beating what was already there.
TEST_F(BootTree, ProgramFolderThenBareNameThenParents) {
    placeDefault(program / "../a");  // under a sibling: not a candidate
    placeDefault(program.parent_path().parent_path().parent_path());  // third parent
    EXPECT_EQ(resolve(), (program.parent_path().parent_path().parent_path() / kDefaultBootPath).lexically_normal());

    // A folder named like the boot file directly beside the program counts.
    fs::create_directories(program / "PLIM.01E");
    EXPECT_EQ(resolve(), (program / "PLIM.01E").lexically_normal());

    placeDefault(program);
    EXPECT_EQ(resolve(), (program / kDefaultBootPath).lexically_normal());
}

TEST_F(BootTree, AMountPointIsNoCandidate) {
    // A file bind-mounted over the working folder's default path: the program folder's
    // plain copy is taken instead. The mount lives in a private mount namespace of a
    // child process, so nothing outside the test sees it.
    placeDefault(work);
    placeDefault(program);
    const fs::path over = work / kDefaultBootPath;
    const fs::path source = tmp.path() / "elsewhere.elf";
    cfgtest::writeFile(source, "ELF");
    const fs::path expected = (program / kDefaultBootPath).lexically_normal();
    // Test macros in the child would not reach the parent's results, so the outcome travels as an
    // exit code: 0 for a match, 1 for a mismatch, 77 when the mounts could not be set up.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Without the privilege for a mount namespace alone, a new user namespace may still grant
        // it.
        if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
        // Propagation is made private before the bind mount, or a shared root could pass that
        // mount back to the parent's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
        if (::mount(source.c_str(), over.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(77);
        ::_exit(resolve() == expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the bind-mounted path was taken as the boot file";
}

TEST_F(BootTree, SeventhParentIsTooFar) {
    fs::path seventh = program;
    for (int i = 0; i < 7; ++i) seventh = seventh.parent_path();
    placeDefault(seventh);
    EXPECT_EQ(resolve(), (work / kDefaultBootPath).lexically_normal());
    fs::path sixth = program;
    for (int i = 0; i < 6; ++i) sixth = sixth.parent_path();
    placeDefault(sixth);
    EXPECT_EQ(resolve(), (sixth / kDefaultBootPath).lexically_normal());
}

TEST_F(BootTree, SymlinkAndFolderAreNotRegularFiles) {
    placeDefault(tmp.path() / "real");
    fs::create_directories((work / kDefaultBootPath).parent_path());
    // The link leads to a real regular file, so a check that follows links would accept it.
    fs::create_symlink(tmp.path() / "real" / kDefaultBootPath, work / kDefaultBootPath);
    fs::create_directories(program / kDefaultBootPath);  // a folder with the file's name
    placeDefault(program.parent_path());
    EXPECT_EQ(resolve(), (program.parent_path() / kDefaultBootPath).lexically_normal());
}

TEST_F(BootTree, NothingFoundGivesWorkingFolderDefault) {
    EXPECT_EQ(resolve(), (work / kDefaultBootPath).lexically_normal());
}

TEST_F(BootTree, ShallowProgramFolderStopsAtTheRoot) {
    // The root is its own parent, so the climb must end there instead of repeating it.
    EXPECT_EQ(resolveBootElfPathIn("", "/", work), (work / kDefaultBootPath).lexically_normal());
}

TEST_F(BootTree, CandidatesAreNormalised) {
    placeDefault(work);
    EXPECT_EQ(resolveBootElfPathIn("", program, work / "." / ".." / "work"), (work / kDefaultBootPath).lexically_normal());
}

TEST_F(BootTree, VerboseTraceNamesTheChoice) {
    ::setenv(app_env::kVerboseLogs.name, "1", 1);
    testing::internal::CaptureStdout();
    resolveBootElfPathIn("x.elf", program, work);
    resolveBootElfPathIn("", program, work);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Using argv boot path\nUsing default boot file\n");
    ::setenv(app_env::kVerboseLogs.name, "0", 1);
    testing::internal::CaptureStdout();
    resolveBootElfPathIn("x.elf", program, work);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(BootPath, ExecutableDirectoryIsThisTestsFolder) {
    fs::path self = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(executableDirectory(nullptr), self.parent_path());
}

TEST(BootPath, DiscKeyFromBootFile) {
    // Letters become upper case, but only the first underscore turns into a dash and only the
    // first dot is dropped: a_b_c.d.e gives A-B_CD.E.
    const std::pair<const char*, const char*> cases[] = {
        {"PLIM.01E", "PLIM01E"},       {"slus_203.12", "SLUS-20312"}, {"Plim.01e", "PLIM01E"},
        {"noseparators", "NOSEPARATORS"}, {"a_b_c.d.e", "A-B_CD.E"}, {"", ""},
    };
    for (auto& [name, key] : cases) EXPECT_EQ(discKeyFromBootFile(name), key) << name;
}

TEST(BootPath, FileNameForTitle) {
    EXPECT_EQ(bootFileNameForTitle("game/quorvelle-pal/PLIM.01E"), "PLIM.01E");
    EXPECT_EQ(bootFileNameForTitle("/abs/dir\\SLUS_203.12"), "SLUS_203.12");
    EXPECT_EQ(bootFileNameForTitle("//boot.elf"), "boot.elf");
    EXPECT_EQ(bootFileNameForTitle("plain"), "plain");
}

}  // namespace
