// Save states of the whole sample game, taken and loaded by the built program headless
// through the automated-test hooks, from a game folder with the sample disc and memory
// card 0 (sound, IOP, disc, card and, when the disc carries one, movie scenes):
//  - a state taken at any of a handful of moments of the run loads back in a second run,
//    which goes on from the saved blank to its limit;
//  - every chunk of one state, damaged in each of a table of ways and written back with
//    good checksums, either is refused before anything changes (the run goes on to its
//    limit and exits 0) or leaves the run paused half-restored, which a headless run ends
//    at once with its line and exit code 1. No damaged state may hang or crash a run.
// The runs go in parallel, each with a time-out of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app_env.h"
#include "host/host_env.h"
#include "runtime/runtime_env.h"
#include "savestate/save_state_file.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

#ifdef LQ_SAMPLE_GAME_DIR
const fs::path kGameDir = LQ_SAMPLE_GAME_DIR;
#else
const fs::path kGameDir;
#endif

// Runs at once; each run is a multi-threaded program of its own.
constexpr unsigned kParallelRuns = 4;
// One run's bound: a run that has not ended by then hangs, and is killed.
constexpr int kRunTimeoutSeconds = 90;

// Calls job(i) for every i below n, kParallelRuns at a time.
void forEachInParallel(size_t n, const std::function<void(size_t)>& job) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < std::min<size_t>(kParallelRuns, n); ++t)
        pool.emplace_back([&] {
            for (size_t i = next++; i < n; i = next++) job(i);
        });
    for (std::thread& t : pool) t.join();
}

// Whether a run's disc carries the movie. No state can be taken while a movie plays, and
// the sample's plays through its first second, where the other scenes do most of their
// work: a disc without it (the loose files, without the image and the movie's folder)
// lets those moments be saved.
enum class Disc { WithMovie, WithoutMovie };

// One run's own copy of the sample game (without the card a run of the build folder
// left there, and without its logs) and its own card, state and data folders.
class GameRun {
public:
    explicit GameRun(Disc disc = Disc::WithoutMovie) {
        fs::create_directories(game_);
        for (const fs::directory_entry& e : fs::directory_iterator(kGameDir)) {
            const std::string name = e.path().filename().string();
            if (name == "mc0" || e.path().extension() == ".LOG") continue;
            if (disc == Disc::WithoutMovie && (name == "MOVIE" || e.path().extension() == ".iso")) continue;
            fs::copy(e.path(), game_ / name, fs::copy_options::recursive);
        }
    }
    fs::path statePath() const { return tmp_ / "state.ps2state"; }
    std::string iopLog() const { return lqtest::readFile(game_ / "IOP.LOG"); }
    // extra: the save or load hook and the limit.
    lqtest::ProcessResult run(const lqtest::ChildEnv& extra) const {
        lqtest::ChildEnv env = {{app_env::kHeadless.name, "1"},
                                // The guest's blanks as fast as the host runs them: the
                                // moments are blank counts, not times.
                                {host_env::kFastHeadless.name, "1"},
                                {"ASAN_OPTIONS", "detect_leaks=0"},
                                {"LOCALAPPDATA", (tmp_ / "appdata").string()},
                                {"XDG_DATA_HOME", (tmp_ / "appdata").string()},
                                {runtime_env::kMc0Dir.name, (tmp_ / "card").string()},
                                {runtime_env::kIsoPath.name, std::nullopt},
                                {host_env::kSaveStateTestPath.name, statePath().string()}};
        for (const auto& [k, v] : extra) env[k] = v;
        return lqtest::runProcess(LQ_PROGRAM_PATH, {(game_ / "PLIM.01E").string()}, env, tmp_.path(),
                                  kRunTimeoutSeconds);
    }

private:
    lqtest::TempDir tmp_;
    fs::path game_ = tmp_ / "game";
};

lqtest::ChildEnv saveAt(uint64_t vsync, uint64_t limit) {
    return {{host_env::kSaveStateVsync.name, std::to_string(vsync)}, {host_env::kMaxVsyncs.name, std::to_string(limit)}};
}
lqtest::ChildEnv loadAt(uint64_t vsync, uint64_t limit) {
    return {{host_env::kLoadStateVsync.name, std::to_string(vsync)}, {host_env::kMaxVsyncs.name, std::to_string(limit)}};
}

// The first capture of `pattern` in `text`, or empty.
std::string find(const std::string& text, const std::string& pattern) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string();
}

std::string limitLine(uint64_t limit) {
    return "[autotest] Reached " + std::string(host_env::kMaxVsyncs.name) + "=" + std::to_string(limit) +
           ", stopping cleanly.\n";
}

// The blank the run saved its state at; 0 when it did not.
uint64_t savedVsync(const lqtest::ProcessResult& r) {
    const std::string v = find(r.err, R"(\[savestate\] saved [^\n]* vsync=(\d+) )");
    return v.empty() ? 0 : std::stoull(v);
}

void skipWithoutTheGame() {
    if (!fs::exists(LQ_PROGRAM_PATH)) GTEST_SKIP() << "program not built";
    if (kGameDir.empty() || !fs::exists(kGameDir / "PLIM.01E"))
        GTEST_SKIP() << "no sample disc (mipsel cross tools or genisoimage missing)";
}

// Blanks a loaded run goes on for after the saved one.
constexpr uint64_t kRunAfterLoad = 40;

// The GS backend both runs use: the automatic choice (Vulkan where a device exists), or
// the software rasteriser, which also runs under ThreadSanitizer (it sees Mesa's
// uninstrumented Vulkan driver as racing with itself).
class SampleSaveStateMoments : public testing::TestWithParam<const char*> {};

TEST_P(SampleSaveStateMoments, AStateTakenAtAnyMomentLoadsBackInASecondRun) {
    skipWithoutTheGame();
    if (testing::Test::IsSkipped()) return;
    lqtest::EnvGuard guard;
    const std::optional<std::string> backend =
        *GetParam() ? std::optional<std::string>(GetParam()) : std::optional<std::string>();
    auto with = [&](lqtest::ChildEnv env) {
        env[host_env::kGsBackend.name] = backend;
        return env;
    };
    // From the first blanks (IOP reset, modules loading) through the disc reads, the
    // card's load and save and the sound, to the steady frames after them; on the disc
    // with the movie, a moment while it plays, whose save is refused, and two after it.
    struct Moment {
        uint64_t vsync;
        Disc disc;
    };
    const std::vector<Moment> moments = {
        {2, Disc::WithoutMovie},  {4, Disc::WithoutMovie},  {7, Disc::WithoutMovie},  {10, Disc::WithoutMovie},
        {14, Disc::WithoutMovie}, {20, Disc::WithoutMovie}, {28, Disc::WithoutMovie}, {40, Disc::WithoutMovie},
        {55, Disc::WithoutMovie}, {75, Disc::WithoutMovie}, {10, Disc::WithMovie},    {75, Disc::WithMovie},
        {90, Disc::WithMovie}};
    std::vector<std::unique_ptr<GameRun>> runs;
    for (const Moment& m : moments) runs.push_back(std::make_unique<GameRun>(m.disc));
    std::vector<lqtest::ProcessResult> saving(moments.size()), loading(moments.size());
    // A save the machine blocks (a card write, a transition) is retried at later safe
    // points: the saving run goes on long enough for that.
    forEachInParallel(moments.size(), [&](size_t i) {
        saving[i] = runs[i]->run(with(saveAt(moments[i].vsync, moments[i].vsync + 30)));
    });
    // The logs are read here, not in the runs' threads: the regex library's first use
    // of the locale is not safe from several threads at once.
    std::vector<uint64_t> saved(moments.size());
    for (size_t i = 0; i < moments.size(); ++i) saved[i] = savedVsync(saving[i]);
    forEachInParallel(moments.size(), [&](size_t i) {
        // With the movie, a load asked at the second blank meets the card's save still in
        // progress for longer than a load's retries last: those runs load after the movie.
        const uint64_t loadVsync = moments[i].disc == Disc::WithMovie ? 65 : 2;
        if (saved[i] != 0) loading[i] = runs[i]->run(with(loadAt(loadVsync, saved[i] + kRunAfterLoad)));
    });
    int refusedDuringTheMovie = 0;
    for (size_t i = 0; i < moments.size(); ++i) {
        SCOPED_TRACE("state asked for at vsync " + std::to_string(moments[i].vsync) +
                     (moments[i].disc == Disc::WithMovie ? " with the movie" : ""));
        const lqtest::ProcessResult& s = saving[i];
        ASSERT_EQ(s.exitCode, 0) << s.err;
        const uint64_t at = saved[i];
        if (at == 0 && moments[i].disc == Disc::WithMovie &&
            s.err.find("[savestate] save blocked (state): ") != std::string::npos) {
            // The run goes on as if nothing had been asked.
            EXPECT_NE(s.err.find(limitLine(moments[i].vsync + 30)), std::string::npos) << s.err;
            ++refusedDuringTheMovie;
            continue;
        }
        ASSERT_NE(at, 0u) << s.err;
        const lqtest::ProcessResult& l = loading[i];
        EXPECT_EQ(l.exitCode, 0) << l.err;
        EXPECT_EQ(l.err.find("[savestate] load failed"), std::string::npos) << l.err;
        // The loaded machine carries on from the saved blank, to the limit.
        EXPECT_EQ(find(l.err, R"(\[savestate\] loaded [^\n]* vsync=(\d+) )"), std::to_string(at)) << l.err;
        EXPECT_NE(l.err.find(limitLine(at + kRunAfterLoad)), std::string::npos) << l.err;
    }
    // The moment asked for while the movie plays is the one whose save is refused (at once,
    // with the first reason the machine is not quiet).
    EXPECT_EQ(refusedDuringTheMovie, 1);
}

INSTANTIATE_TEST_SUITE_P(Backend, SampleSaveStateMoments, testing::Values("", "cpu"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(*info.param ? "SoftwareRasteriser" : "Automatic");
                         });

// ---- damaged states ------------------------------------------------------------------

using Chunks = std::vector<SaveStateChunk>;

void setWord(std::vector<uint8_t>& d, size_t word) {
    if (d.size() < word * 4 + 4) return;
    std::memset(d.data() + word * 4, 0xFF, 4);
}

struct Damage {
    const char* name;
    void (*apply)(Chunks& chunks, size_t i);
};

const Damage kDamages[] = {
    {"empty", [](Chunks& c, size_t i) { c[i].data.clear(); }},
    {"cut", [](Chunks& c, size_t i) { c[i].data.resize(c[i].data.size() / 2); }},
    // Every reader's last field.
    {"short", [](Chunks& c, size_t i) {
         if (!c[i].data.empty()) c[i].data.pop_back();
     }},
    {"extended", [](Chunks& c, size_t i) { c[i].data.insert(c[i].data.end(), 64, 0xA5); }},
    {"flipped",
     [](Chunks& c, size_t i) {
         if (!c[i].data.empty()) c[i].data[0] ^= 0x5A;  // the version word or tag every block begins with
     }},
    // The first fields after a block's version word or tag are its counts and lengths.
    {"count1", [](Chunks& c, size_t i) { setWord(c[i].data, 1); }},
    {"count2", [](Chunks& c, size_t i) { setWord(c[i].data, 2); }},
    {"count3", [](Chunks& c, size_t i) { setWord(c[i].data, 3); }},
    // Another component's block under this chunk's tag.
    {"swapped", [](Chunks& c, size_t i) { std::swap(c[i].data, c[(i + 1) % c.size()].data); }},
};

// Messages of a component reader that refused its chunk after earlier components had
// taken the new state: the run is left paused, half-restored.
const std::set<std::string> kPartWayFailures = {
    "failed to restore PS2Memory state", "failed to restore GS state",     "failed to restore GIF arbiter state",
    "failed to restore VU0 state",       "failed to restore VU1 state",    "failed to restore IOP/SPU2 state",
    "failed to restore VFS state",       "failed to restore kernel/stub state",
    "failed to restore EeScheduler state",
};

std::string tagText(SaveStateChunkTag t) { return std::string(reinterpret_cast<const char*>(&t), 4); }

TEST(SampleSaveStateSweep, EveryDamagedChunkIsRefusedOrEndsTheRunPaused) {
    skipWithoutTheGame();
    if (testing::Test::IsSkipped()) return;
    lqtest::EnvGuard guard;
    // A state from the middle of the scenes: modules loaded, the card in use, sound playing.
    GameRun source;
    const lqtest::ProcessResult saved = source.run(saveAt(20, 50));
    ASSERT_EQ(saved.exitCode, 0) << saved.err;
    ASSERT_NE(savedVsync(saved), 0u) << saved.err;
    SaveStateFile good;
    std::string error;
    ASSERT_TRUE(readSaveStateFile(source.statePath(), good, &error)) << error;
    ASSERT_GE(good.chunks.size(), 11u);

    struct Case {
        std::string name;
        std::unique_ptr<GameRun> run;
        lqtest::ProcessResult result;
    };
    std::vector<Case> cases;
    for (size_t chunk = 0; chunk < good.chunks.size(); ++chunk)
        for (const Damage& d : kDamages) {
            const std::string name = tagText(good.chunks[chunk].id) + "/" + d.name;
            Case c{name, std::make_unique<GameRun>(), {}};
            SaveStateFile f = good;
            d.apply(f.chunks, chunk);
            ASSERT_TRUE(writeSaveStateFile(c.run->statePath(), f, &error)) << name << ": " << error;
            cases.push_back(std::move(c));
        }

    // The load comes at the second blank; a refused one leaves the run to its limit.
    constexpr uint64_t kLimit = 40;
    forEachInParallel(cases.size(), [&](size_t i) { cases[i].result = cases[i].run->run(loadAt(2, kLimit)); });

    int refused = 0, stoppedRuns = 0, loadedRuns = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const lqtest::ProcessResult& r = c.result;
        ASSERT_EQ(r.signal, 0) << r.err;
        ASSERT_EQ(r.err.find("[test] process killed after timeout"), std::string::npos) << r.err;
        const std::string failed = find(r.err, R"(\[savestate\] load failed \([^\n]*\): ([^\n]*)\n)");
        const bool loaded = r.err.find("[savestate] loaded ") != std::string::npos;
        EXPECT_TRUE(loaded != !failed.empty()) << "one load, and one outcome\n" << r.err;
        const std::string stopped = find(r.err, R"(\[savestate\] headless run stopped, load failed: ([^\n]*)\n)");
        if (!failed.empty() && kPartWayFailures.count(failed)) {
            // Paused half-restored: the line, and the run ends at once as a failure.
            EXPECT_EQ(stopped, failed) << r.err;
            EXPECT_EQ(r.exitCode, 1) << r.err;
            EXPECT_EQ(r.err.find(limitLine(kLimit)), std::string::npos) << r.err;
            ++stoppedRuns;
        } else {
            // Refused before anything changed (or a damage no reader can see): the run
            // goes on to its limit.
            EXPECT_TRUE(stopped.empty()) << r.err;
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_NE(r.err.find(limitLine(kLimit)), std::string::npos) << r.err;
            if (loaded) {
                ++loadedRuns;
            } else {
                // The untouched machine plays its own scenes: the module answers.
                EXPECT_NE(c.run->iopLog().find("iop: module="), std::string::npos) << r.err;
                ++refused;
            }
        }
    }
    std::printf("[sweep] %zu damaged states: %d refused untouched, %d stopped half-restored, %d loaded\n",
                cases.size(), refused, stoppedRuns, loadedRuns);
}

}  // namespace
