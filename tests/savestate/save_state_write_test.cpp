// The write path against the outside world: an independent reader in Python, the
// system-call order under strace, and writers killed in the middle of a save.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "savestate/save_state_file.h"
#include "tests/savestate/save_state_fixtures.h"
#include "tests/savestate/test_save_state_io.h"

namespace {

using namespace savestate_test;

constexpr const char* kProbeVariable = "LQ_SAVESTATE_WRITE_PROBE";

// Re-run of this program under strace: when the variable names a path, write one state
// there and leave before any test runs.
[[maybe_unused]] const bool kProbeRan = [] {
    const char* target = std::getenv(kProbeVariable);
    if (!target || !*target) return false;
    _exit(writeSaveStateFile(target, sampleFile(true, 100000)) ? 0 : 1);
}();

std::string summaryOf(const SaveStateFile& f, const SaveStateFile& written) {
    std::ostringstream s;
    char hex[32];
    s << "flags " << written.header.flags << "\n";
    s << "key " << readSaveStateHeaderText(f.header.gameKey) << "\n";
    s << "overlay " << readSaveStateHeaderText(f.header.overlayName) << "\n";
    std::snprintf(hex, sizeof(hex), "%08x", f.header.elfEntry);
    s << "entry " << hex << "\n";
    std::snprintf(hex, sizeof(hex), "%08x", f.header.reserved);
    s << "reserved " << hex << "\n";
    s << "created " << f.header.created << "\n";
    s << "raw " << written.header.rawSize << "\n";
    s << "chunks " << written.chunks.size() << "\n";
    for (size_t i = 0; i < written.chunks.size(); ++i) {
        const SaveStateChunk& c = written.chunks[i];
        s << "chunk " << i << " " << std::string(reinterpret_cast<const char*>(&c.id), 4) << " " << c.version << " "
          << c.data.size() << "\n";
    }
    return s.str();
}

TEST(SaveStatePythonReaderTest, ReadsWhatWeWrite) {
    lqtest::TempDir dir;
    const std::string script = std::string(LQ_SOURCE_DIR) + "/tests/savestate/read_save_state.py";
    struct Case {
        const char* name;
        SaveStateFile file;
    };
    std::vector<Case> cases;
    cases.push_back({"compressed", sampleFile(true, 300000)});
    cases.push_back({"raw", incompressibleFile(true)});
    cases.push_back({"nothumb", sampleFile(false, 1000)});
    cases.push_back({"empty", SaveStateFile{}});
    for (const Case& c : cases) {
        const auto path = dir / (std::string(c.name) + ".state");
        ASSERT_TRUE(writeSaveStateFile(path, c.file));
        SaveStateFile back;
        ASSERT_TRUE(readSaveStateFile(path, back));
        const auto out = dir / (std::string(c.name) + "-out");
        lqtest::ProcessResult r = lqtest::runProcess(LQ_PYTHON3, {script, path.string(), out.string()});
        ASSERT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
        EXPECT_EQ(lqtest::readFile(out / "summary.txt"), summaryOf(c.file, back)) << c.name;
        for (size_t i = 0; i < back.chunks.size(); ++i)
            EXPECT_TRUE(fileBytes(out / (std::to_string(i) + ".bin")) == back.chunks[i].data) << c.name << " " << i;
    }
    // And it refuses what is damaged (a pixel of the stored thumbnail), so the checks
    // above are real.
    const auto path = dir / "raw.state";
    Bytes bytes = fileBytes(path);
    bytes[192 + 16 + 30] ^= 1;
    putFile(path, bytes);
    lqtest::ProcessResult damaged = lqtest::runProcess(LQ_PYTHON3, {script, path.string(), (dir / "x").string()});
    EXPECT_EQ(damaged.exitCode, 1);
    EXPECT_NE(damaged.err.find("payload hash"), std::string::npos) << damaged.err;
}

// Index of the first line at or after `from` that contains every one of `parts`.
size_t findLine(const std::vector<std::string>& lines, size_t from, std::initializer_list<std::string> parts) {
    for (size_t i = from; i < lines.size(); ++i) {
        bool all = true;
        for (const std::string& p : parts) all = all && lines[i].find(p) != std::string::npos;
        if (all) return i;
    }
    return std::string::npos;
}

TEST(SaveStateWriteOrderTest, WriteThenSyncThenRenameThenSyncTheFolder) {
    const std::string strace = lqtest::onPath("strace");
    lqtest::ProcessResult probe = lqtest::runProcess(strace, {"-o", "/dev/null", "/bin/true"});
    if (probe.exitCode != 0) GTEST_SKIP() << "strace cannot trace here: " << probe.err;

    lqtest::TempDir dir;
    const auto folder = std::filesystem::canonical(dir.path()) / "slots";
    const auto target = folder / "slot1.state";
    const auto temporary = folder / "slot1.state.tmp";
    const auto log = dir / "trace.txt";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    lqtest::ProcessResult r =
        lqtest::runProcess(strace,
                           {"-f", "-y", "-o", log.string(), "-e", "trace=write,fsync,fdatasync,rename,renameat,renameat2",
                            self},
                           {{kProbeVariable, target.string()}});
    ASSERT_EQ(r.exitCode, 0) << r.err;

    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const std::string tmpFd = "<" + temporary.string() + ">";
    size_t lastWrite = std::string::npos;
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find("write(") != std::string::npos && lines[i].find(tmpFd) != std::string::npos) lastWrite = i;
    ASSERT_NE(lastWrite, std::string::npos) << "no write to the temporary file";
    const size_t sync = findLine(lines, 0, {"fsync(", tmpFd});
    const size_t rename = findLine(lines, 0, {"rename", "\"" + temporary.string() + "\"", "\"" + target.string() + "\""});
    const size_t folderSync = findLine(lines, 0, {"fsync(", "<" + folder.string() + ">"});
    ASSERT_NE(sync, std::string::npos);
    ASSERT_NE(rename, std::string::npos);
    ASSERT_NE(folderSync, std::string::npos);
    EXPECT_LT(lastWrite, sync);
    EXPECT_LT(sync, rename);
    EXPECT_LT(rename, folderSync);
    SaveStateFile back;
    EXPECT_TRUE(readSaveStateFile(target, back));
    EXPECT_FALSE(std::filesystem::exists(temporary));
}

// Every save of generation g carries g in its created field and in one chunk's data.
SaveStateFile generation(uint64_t g) {
    SaveStateFile f = sampleFile(true, 100000);
    f.header.created = g;
    Bytes noise;
    appendRandom(noise, 400000, g);
    addSaveStateChunk(f, saveStateChunkTag("NOIS"), 1, std::move(noise));
    return f;
}

// Waits at most a minute for the child; a writer that hangs is killed and fails the test.
int waitBounded(pid_t pid) {
    for (int i = 0; i < 6000; ++i) {
        int status = 0;
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) return status;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "writer did not finish";
    return status;
}

TEST(SaveStateKillTest, AKilledWriterLeavesTheOldOrTheNewFile) {
    lqtest::TempDir dir;
    const auto path = dir / "slot1.state";
    ASSERT_TRUE(writeSaveStateFile(path, generation(0)));

    // How many stop points one save passes: a piece of the write at a time, then before
    // and after the replace.
    TestIo counter;
    int points = 0;
    counter.onStep = [&](int) { ++points; };
    ASSERT_TRUE(writeSaveStateFile(dir / "count.state", generation(1), nullptr, counter));
    ASSERT_GE(points, 4);
    const int replaceDone = points - 1;  // the last point: the replace has happened

    Rng rng(20261227);
    uint64_t current = 0;
    int killed = 0;
    for (uint64_t g = 1; g <= 100; ++g) {
        const SaveStateFile next = generation(g);
        // A point in [0, points], where `points` means the save runs to its end.
        const int stopAt = static_cast<int>(rng.below(static_cast<uint32_t>(points + 1)));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            TestIo io;
            io.onStep = [stopAt](int step) {
                if (step == stopAt) kill(getpid(), SIGKILL);
            };
            _exit(writeSaveStateFile(path, next, nullptr, io) ? 0 : 1);
        }
        const int status = waitBounded(pid);
        const bool wasKilled = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        ASSERT_EQ(wasKilled, stopAt < points) << g;
        if (!wasKilled) {
            ASSERT_EQ(WEXITSTATUS(status), 0) << g;
        }
        killed += wasKilled;

        SaveStateFile back;
        std::string error;
        ASSERT_TRUE(readSaveStateFile(path, back, &error)) << g << ": " << error;
        const uint64_t want = stopAt >= replaceDone ? g : current;
        ASSERT_EQ(back.header.created, want) << g << " stopped at " << stopAt;
        const SaveStateFile expected = generation(want);
        ASSERT_TRUE(findSaveStateChunk(back, saveStateChunkTag("NOIS"))->data ==
                    findSaveStateChunk(expected, saveStateChunkTag("NOIS"))->data);
        EXPECT_TRUE(peekSaveStateSlot(path, true).valid) << g;
        current = want;
    }
    EXPECT_GT(killed, 50);
}

// The slot browser peeks on the host thread while the game thread saves over the same
// file: every peek and every read sees one whole generation.
TEST(SaveStateConcurrentPeekTest, PeeksDuringSavesSeeWholeFiles) {
    lqtest::TempDir dir;
    const auto path = dir / "slot1.state";
    ASSERT_TRUE(writeSaveStateFile(path, generation(0)));
    std::vector<SaveStateFile> generations;
    for (uint64_t g = 1; g <= 20; ++g) generations.push_back(generation(g));
    std::atomic<bool> done{false};
    std::atomic<int> failedSaves{0};
    std::thread writer([&] {
        for (const SaveStateFile& f : generations)
            if (!writeSaveStateFile(path, f)) failedSaves.fetch_add(1);
        done.store(true);
    });
    int peeks = 0;
    uint64_t last = 0;
    while (!done.load() || peeks < 5) {
        SaveSlotInfo info = peekSaveStateSlot(path, true);
        ASSERT_TRUE(info.valid) << peeks;
        ASSERT_GE(info.createdSeconds, last);  // generations only move forward
        ASSERT_LE(info.createdSeconds, 20u);
        ASSERT_EQ(info.thumbnailWidth, 240u);
        last = info.createdSeconds;
        SaveStateFile back;
        std::string error;
        ASSERT_TRUE(readSaveStateFile(path, back, &error)) << error;
        ++peeks;
    }
    writer.join();
    EXPECT_EQ(failedSaves.load(), 0);
    EXPECT_EQ(peekSaveStateSlot(path, false).createdSeconds, 20u);
}

}  // namespace
