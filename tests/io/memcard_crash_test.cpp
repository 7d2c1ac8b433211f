// A save survives what can happen to it: the program killed at any point, a write that
// the host fails part-way, and the order of syncs and renames as the kernel sees it.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/platform.h"
#include "tests/io/memcard_fixture.h"

namespace {

using namespace memcard_test;

// Version k of the save: its number on the first line, then a body whose length and bytes
// depend on k, so a file cut short or mixed from two versions matches none.
std::string saveVersion(int k) {
    std::string s = "version " + std::to_string(k) + "\n";
    const size_t body = 20000 + size_t(k % 7) * 3000;
    for (size_t i = 0; i < body; ++i) s.push_back(char('a' + (i * 7 + size_t(k)) % 26));
    return s;
}

// The version a file holds, or -1 when it is not a whole version.
int wholeVersion(const std::string& contents) {
    if (contents.rfind("version ", 0) != 0) return -1;
    const int k = std::atoi(contents.c_str() + 8);
    return contents == saveVersion(k) ? k : -1;
}

class MemcardCrashTest : public MemcardTest {
protected:
    // One guest save through the stubs, without test assertions (also used in a child).
    int32_t saveQuietly(const std::string& name, const std::string& bytes) {
        callS(ps2_stubs::sceMcOpen, {0, 0, putName(name), 0x602});
        const int32_t fd = sync().result;
        if (fd < 0) return fd;
        std::memcpy(rdram_ + kBufferAddress, bytes.data(), bytes.size());
        callS(ps2_stubs::sceMcWrite, {uint32_t(fd), kBufferAddress, uint32_t(bytes.size())});
        const int32_t w = sync().result;
        callS(ps2_stubs::sceMcClose, {uint32_t(fd)});
        const int32_t c = sync().result;
        return w < 0 ? w : c;
    }
};

TEST_F(MemcardCrashTest, AKillAtAnyPointLeavesTheOldSaveOrTheNewOne) {
    ASSERT_EQ(mkdir("/SAVE"), 0);
    ASSERT_EQ(save("/SAVE/DATA", saveVersion(0)), 0);
    const fs::path target = card(0) / "SAVE" / "DATA";
    std::mt19937 random(31);
    int current = 0;
    int interrupted = 0;
    for (int round = 0; round < 100; ++round) {
        int progress[2];
        ASSERT_EQ(::pipe(progress), 0);
        const int first = current + 1;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(progress[0]);
            for (int k = first; k < first + 1000; ++k) {
                if (saveQuietly("/SAVE/DATA", saveVersion(k)) != 0) ::_exit(2);
                const char done = 1;
                if (::write(progress[1], &done, 1) != 1) ::_exit(3);
            }
            ::_exit(0);
        }
        ::close(progress[1]);
        // Let a few saves finish, then kill somewhere inside the next one.
        const int finished = int(random() % 3);
        for (int i = 0; i < finished; ++i) {
            char done = 0;
            ASSERT_EQ(::read(progress[0], &done, 1), 1);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(progress[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << " status " << status;

        const int found = wholeVersion(readFile(target));
        ASSERT_GE(found, current + finished) << "round " << round << ": the card file is not a whole save";
        current = found;
        const bool stray = fs::exists(card(0) / "SAVE" / "DATA.ps2tmp");
        interrupted += stray ? 1 : 0;

        // The listing never shows the leftover, and the next write-open takes its place.
        std::memset(rdram_ + 0x20000, 0, 64 * 8);
        EXPECT_EQ(result(ps2_stubs::sceMcGetDir, {0, 0, putName("/SAVE/*"), 0, 8, 0x20000}), 3);
        EXPECT_STREQ(reinterpret_cast<const char*>(rdram_ + 0x20000 + 64 * 2 + 32), "DATA");
        const int32_t fd = open("/SAVE/DATA", 0x2);
        ASSERT_GE(fd, 1);
        EXPECT_EQ(readFile(card(0) / "SAVE" / "DATA.ps2tmp"), readFile(target));
        EXPECT_EQ(close(fd), 0);
        EXPECT_FALSE(fs::exists(card(0) / "SAVE" / "DATA.ps2tmp"));
    }
    EXPECT_GT(current, 0);
    RecordProperty("interrupted_saves", interrupted);
}

// The host refuses the rest of a save once the file passes 8 KiB (as a full disk would).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
        rlimit lower = saved_;
        lower.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lower);
    }
    ~FileSizeLimit() { lift(); }
    void lift() {
        if (lifted_) return;
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, oldHandler_);
        lifted_ = true;
    }

private:
    rlimit saved_{};
    sighandler_t oldHandler_ = SIG_DFL;
    bool lifted_ = false;
};

TEST_F(MemcardCrashTest, AWriteThatFailsPartWayLosesNothing) {
    ASSERT_EQ(mkdir("/SAVE"), 0);
    ASSERT_EQ(save("/SAVE/DATA", saveVersion(1)), 0);
    ASSERT_EQ(save("/SAVE/DATA", saveVersion(2)), 0);
    const fs::path target = card(0) / "SAVE" / "DATA";
    const std::vector<std::string> backupsBefore = listNames(card(0) / ".backups" / "SAVE");
    for (bool liftBeforeClose : {false, true}) {
        const int32_t fd = open("/SAVE/DATA", 0x602);
        ASSERT_GE(fd, 1);
        {
            FileSizeLimit limit(8192);
            EXPECT_EQ(write(fd, saveVersion(3)), -5);
            // With the limit lifted the close could flush the rest; the save still counts
            // as failed, since the guest was told its write did not happen.
            if (liftBeforeClose) limit.lift();
            EXPECT_EQ(close(fd), -5);
        }
        EXPECT_EQ(wholeVersion(readFile(target)), 2) << liftBeforeClose;
        EXPECT_FALSE(fs::exists(card(0) / "SAVE" / "DATA.ps2tmp"));
        EXPECT_EQ(listNames(card(0) / ".backups" / "SAVE"), backupsBefore);
    }
    EXPECT_EQ(save("/SAVE/DATA", saveVersion(3)), 0) << "the next save works";
    EXPECT_EQ(wholeVersion(readFile(target)), 3);
}

// Run in a child under strace: one save on a thread of its own, as card work runs on the
// game thread (hence strace -f).
TEST_F(MemcardCrashTest, DISABLED_OneSaveForStrace) {
    const char* root = std::getenv("LQ_MEMCARD_STRACE_ROOT");
    ASSERT_NE(root, nullptr);
    setCardRoot(root);
    reset();
    std::thread game([&] {
        platform::setCurrentThreadName("GameThread");
        mkdir("/SAVE");
        save("/SAVE/DATA", saveVersion(1));
        save("/SAVE/DATA", saveVersion(2));
    });
    game.join();
    EXPECT_EQ(wholeVersion(readFile(card(0) / "SAVE" / "DATA")), 2);
}

TEST_F(MemcardCrashTest, TheCommitSyncsTheTemporaryRenamesItAndSyncsTheFolder) {
    if (std::system("strace -o /dev/null true >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace cannot trace here";
    const fs::path root = base_ / "traced";
    const fs::path log = base_ / "strace.txt";
    const fs::path output = base_ / "child.txt";
    // LeakSanitizer cannot run under a tracer: a sanitizer build's child goes without it.
    const std::string command = "LQ_MEMCARD_STRACE_ROOT='" + root.string() +
                                "' ASAN_OPTIONS=detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
                                " strace -f -y -qq -e trace=fsync,fdatasync,rename,renameat,renameat2 -o '" +
                                log.string() + "' /proc/" + std::to_string(::getpid()) +
                                "/exe --gtest_also_run_disabled_tests"
                                " --gtest_filter=MemcardCrashTest.DISABLED_OneSaveForStrace >'" +
                                output.string() + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << readFile(output);
    const fs::path folder = root / "SAVE";
    const std::string temp = (folder / "DATA.ps2tmp").string(), target = (folder / "DATA").string();
    std::vector<std::string> events;
    std::istringstream lines(readFile(log));
    for (std::string line; std::getline(lines, line);) {
        if (line.find("fsync(") != std::string::npos || line.find("fdatasync(") != std::string::npos) {
            const size_t open = line.find('<'), close = line.rfind('>');
            if (open == std::string::npos || close == std::string::npos || close < open) continue;
            const std::string path = line.substr(open + 1, close - open - 1);
            if (path == temp) events.push_back("sync temporary");
            else if (path == folder.string()) events.push_back("sync folder");
        } else if (line.find("rename") != std::string::npos && line.find("\"" + temp + "\"") != std::string::npos &&
                   line.find("\"" + target + "\"") != std::string::npos && line.find("= 0") != std::string::npos) {
            events.push_back("rename");
        }
    }
    // The first save creates the file; the second replaces it: both commit the same way.
    const std::vector<std::string> once = {"sync temporary", "rename", "sync folder"};
    std::vector<std::string> expected = once;
    expected.insert(expected.end(), once.begin(), once.end());
    EXPECT_EQ(events, expected) << readFile(log);
}

}  // namespace
