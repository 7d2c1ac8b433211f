// The sample guest's IOP scene end to end, on the sample disc the build masters with
// genisoimage: the built program runs headless from a game folder with the boot ELF and
// the disc's files, once with the image beside them (found by the ".iso" search) and
// once with the loose files alone. The module, loaded from the disc over SIF, reads the
// data file through the IOP CD library; the guest reads it again with sceCdSearchFile
// and sceCdRead; both CRC-32s must be zlib's of the file, in the same log line either
// way, and the marks on screen must show them. Memory card 0 keeps the save across
// starts, with the earlier version in .backups, and a run killed with SIGKILL while it
// saves leaves the card file whole.
#include <gtest/gtest.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/guest/sample_disc_paths.h"
#include "tests/support/test_support.h"
#include "tools/sample_elf_layout.h"
#include "app/app_env.h"
#include "gs/gs_env.h"
#include "host/host_env.h"
#include "runtime/runtime_env.h"

namespace fs = std::filesystem;
using namespace sample_elf;

namespace {

using sample_disc::kGameDir;
using sample_disc::kImage;

enum class Disc { LooseFiles, Image, None };

uint32_t zlibCrc(const std::string& bytes) {
    return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size())));
}

std::string expectedDiscLine() {
    const std::string data = lqtest::readFile(kGameDir / "DATA" / "SAMPLE.BIN");
    char line[160];
    std::snprintf(line, sizeof line, kIopLineFormat, 1, kIopAnswerColour, unsigned(data.size()), zlibCrc(data),
                  unsigned(data.size()), zlibCrc(data));
    return line;
}

enum class Card { OwnFolder, BesideTheElf };

// A game folder of its own: the boot ELF, the disc's files unless there is no disc, and
// the image as game/game.iso for the image run; memory card 0 in its own folder, or
// (Card::BesideTheElf) laid out as the build lays out the sample, the ELF in game/sample
// and the card found beside it as a start with no card option finds it.
class GameFolder {
public:
    explicit GameFolder(Disc disc, Card card = Card::OwnFolder) : cardBeside_(card == Card::BesideTheElf) {
        if (cardBeside_) game_ = game_ / "sample";
        fs::create_directories(game_);
        fs::copy_file(kGameDir / "PLIM.01E", game_ / "PLIM.01E");
        if (disc != Disc::None)
            for (const char* name : {"SYSTEM.CNF", "IOP", "DATA"})
                fs::copy(kGameDir / name, game_ / name, fs::copy_options::recursive);
        if (disc == Disc::Image) fs::copy_file(kImage, game_ / "game.iso");
    }
    fs::path game() const { return game_; }
    fs::path root() const { return tmp_.path(); }
    fs::path card() const { return cardBeside_ ? game_ / "mc0" : tmp_ / "card"; }
    fs::path saveFile() const { return card() / "SAMPLE" / "SAVE.DAT"; }
    lqtest::ChildEnv env(uint32_t vsyncs) const {
        return {{app_env::kHeadless.name, "1"},
                // Probes are in GS pixels: test frames at the GS size on any backend.
                {gs_env::kScale.name, "1"},
                {app_env::kVerboseLogs.name, "1"},
                {"LOCALAPPDATA", (tmp_ / "appdata").string()},
                {"XDG_DATA_HOME", (tmp_ / "appdata").string()},
                {runtime_env::kMc0Dir.name, cardBeside_ ? std::nullopt : std::optional<std::string>(card().string())},
                {runtime_env::kIsoPath.name, std::nullopt},
                {host_env::kMaxVsyncs.name, std::to_string(vsyncs)},
                {host_env::kScreenshotDir.name, (tmp_ / "frames").string()},
                {host_env::kScreenshotVsyncEvery.name, "10"}};
    }
    lqtest::ProcessResult run(uint32_t vsyncs = 40, const fs::path& workDir = {}) const {
        lqtest::EnvGuard guard;
        return lqtest::runProcess(LQ_PROGRAM_PATH, {(game_ / "PLIM.01E").string()}, env(vsyncs),
                                  workDir.empty() ? tmp_.path() : workDir, 60);
    }
    std::string log() const { return lqtest::readFile(game_ / kIopLogName); }
    fs::path lastFrame() const {
        fs::path last;
        if (fs::exists(tmp_ / "frames"))
            for (const auto& e : fs::directory_iterator(tmp_ / "frames"))
                if (last.empty() || e.path().filename() > last.filename()) last = e.path();
        return last;
    }

private:
    bool cardBeside_;
    lqtest::TempDir tmp_;
    fs::path game_ = tmp_ / "game";
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

// The colour at the centre of each mark.
std::vector<std::array<int, 3>> markColours(const fs::path& png) {
    int w = 0, h = 0, n = 0;
    stbi_uc* data = stbi_load(png.string().c_str(), &w, &h, &n, 3);
    if (!data) return {};
    std::vector<std::array<int, 3>> out;
    if (w == int(kScreenWidth) && h == int(kScreenHeight))
        for (uint32_t i = 0; i < kIopMarkCount; ++i) {
            const int x = kIopMarkX0 + kIopMarkStep * int(i) + kIopMarkSize / 2, y = kIopMarkY0 + kIopMarkSize / 2;
            const stbi_uc* p = data + (size_t(y) * w + x) * 3;
            out.push_back({p[0], p[1], p[2]});
        }
    stbi_image_free(data);
    return out;
}

std::array<int, 3> rgb(uint32_t colour) {
    return {int(colour & 0xFF), int((colour >> 8) & 0xFF), int((colour >> 16) & 0xFF)};
}

class SampleIopSceneCard : public testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(LQ_PROGRAM_PATH)) GTEST_SKIP() << "program not built";
        if (kImage.empty()) GTEST_SKIP() << "no sample disc (mipsel cross tools or genisoimage missing)";
        ASSERT_TRUE(fs::exists(kImage)) << "sample disc not built";
    }
};

class SampleIopScene : public SampleIopSceneCard, public testing::WithParamInterface<Disc> {};

TEST_P(SampleIopScene, TheModuleAndTheGuestReadTheSameDiscFile) {
    const std::string data = lqtest::readFile(kGameDir / "DATA" / "SAMPLE.BIN");
    ASSERT_EQ(data.size(), kIopDataSize);
    ASSERT_EQ(zlibCrc(data), kIopDataCrc) << "the guest's known CRC-32 is not the data file's";
    GameFolder folder(GetParam());
    const lqtest::ProcessResult r = folder.run();
    ASSERT_EQ(0, r.exitCode) << r.err;
    const std::vector<std::string> logged = lines(folder.log());
    ASSERT_EQ(logged.size(), 3u) << folder.log() << r.err;
    // The same line from the image and from the loose files.
    EXPECT_EQ(logged[0], expectedDiscLine()) << r.err;
    EXPECT_EQ(logged[1], kIopNoSaveText);
    EXPECT_EQ(logged[2], "card: saved save 1 result=0\n");
    EXPECT_NE(r.err.find("[IOP] loaded IRX id=1 "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[IOP printf] sample module: serving"), std::string::npos) << r.err;
    // With the image the module's CD library reads the image at isoinfo's sector; the
    // loose files alone give it the disc the IOP side builds over the folder.
    const bool image = GetParam() == Disc::Image;
    EXPECT_EQ(r.err.find("[io] Configured CD image: ") != std::string::npos, image) << r.err;
    if (image) {
        char search[96];
        std::snprintf(search, sizeof search, "[iop_cdvd:search] path='%s' -> lsn=0x%x size=0x%x", kIopDataPath,
                      lqtest::isoinfoLbn(kImage, "SAMPLE.BIN;1"), kIopDataSize);
        EXPECT_NE(r.err.find(search), std::string::npos) << search << "\n" << r.err;
    }
    // On screen: the module's colour, green for the disc, green for the card.
    const std::vector<std::array<int, 3>> marks = markColours(folder.lastFrame());
    ASSERT_EQ(marks.size(), size_t(kIopMarkCount)) << folder.lastFrame();
    EXPECT_EQ(marks[0], rgb(kIopAnswerColour));
    EXPECT_EQ(marks[1], rgb(kIopGreen));
    EXPECT_EQ(marks[2], rgb(kIopGreen));
}

INSTANTIATE_TEST_SUITE_P(Disc, SampleIopScene, testing::Values(Disc::LooseFiles, Disc::Image),
                         [](const testing::TestParamInfo<Disc>& info) {
                             return info.param == Disc::LooseFiles ? std::string("LooseFiles") : std::string("Image");
                         });

// The save record the guest writes: magic, count, the disc's CRC-32, the answered colour.
std::string saveRecord(uint32_t count) {
    const uint32_t words[4] = {kIopSaveMagic, count, kIopDataCrc, kIopAnswerColour};
    return std::string(reinterpret_cast<const char*>(words), sizeof words);
}

TEST_F(SampleIopSceneCard, TheNextStartLoadsTheSaveAndTheCardKeepsTheEarlierOne) {
    GameFolder folder(Disc::LooseFiles);
    ASSERT_EQ(0, folder.run().exitCode);
    EXPECT_EQ(lqtest::readFile(folder.saveFile()), saveRecord(1));
    const lqtest::ProcessResult second = folder.run();
    ASSERT_EQ(0, second.exitCode) << second.err;
    const std::vector<std::string> logged = lines(folder.log());
    ASSERT_EQ(logged.size(), 3u) << folder.log();
    EXPECT_EQ(logged[1], "card: loaded save 1\n");
    EXPECT_EQ(logged[2], "card: saved save 2 result=0\n");
    EXPECT_EQ(lqtest::readFile(folder.saveFile()), saveRecord(2));
    std::vector<fs::path> backups;
    for (const auto& e : fs::directory_iterator(folder.card() / ".backups" / "SAMPLE")) backups.push_back(e.path());
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_TRUE(std::regex_match(backups[0].filename().string(), std::regex(R"(SAVE\.DAT\.\d{8}_\d{6}_\d{3}\.bak)")))
        << backups[0];
    EXPECT_EQ(lqtest::readFile(backups[0]), saveRecord(1));
}

TEST_F(SampleIopSceneCard, WithoutTheModuleTheSceneLeavesTheCardAlone) {
    GameFolder folder(Disc::None);
    const lqtest::ProcessResult r = folder.run();
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ(folder.log(), kIopNoModuleText);
    EXPECT_FALSE(fs::exists(folder.card() / "SAMPLE"));
    const std::vector<std::array<int, 3>> marks = markColours(folder.lastFrame());
    ASSERT_EQ(marks.size(), size_t(kIopMarkCount));
    for (const auto& m : marks) EXPECT_EQ(m, (std::array<int, 3>{kInputBackgroundRed, kInputMarkGreen, kInputMarkBlue}));
}

// A start from a working folder other than the ELF's makes no card there and uses the
// card beside the ELF, also from the ELF folder's parent, where a card folder made
// before the boot path was known would have become the card.
TEST_F(SampleIopSceneCard, AStartFromAnotherFolderMakesNoCardThereAndUsesTheOneBesideTheElf) {
    for (const char* where : {"game", "elsewhere"}) {
        SCOPED_TRACE(where);
        GameFolder folder(Disc::LooseFiles, Card::BesideTheElf);
        lqtest::writeFile(folder.saveFile(), saveRecord(1));
        const fs::path workDir = folder.root() / where;
        fs::create_directories(workDir);
        const lqtest::ProcessResult r = folder.run(40, workDir);
        ASSERT_EQ(0, r.exitCode) << r.err;
        for (const char* made : {"mc0", "mc1"}) EXPECT_FALSE(fs::exists(workDir / made)) << made;
        const std::vector<std::string> logged = lines(folder.log());
        ASSERT_EQ(logged.size(), 3u) << folder.log();
        EXPECT_EQ(logged[1], "card: loaded save 1\n");
        EXPECT_EQ(lqtest::readFile(folder.saveFile()), saveRecord(2));
    }
}

// Starts the program on the folder; its output goes to /dev/null.
pid_t startProgram(const GameFolder& folder) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    for (const auto& [name, value] : folder.env(600)) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    if (::chdir(folder.game().parent_path().c_str()) != 0) ::_exit(126);
    if (std::FILE* null = std::fopen("/dev/null", "w")) {
        ::dup2(::fileno(null), 1);
        ::dup2(::fileno(null), 2);
    }
    const std::string elf = (folder.game() / "PLIM.01E").string();
    ::execl(LQ_PROGRAM_PATH, LQ_PROGRAM_PATH, elf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
}

// Waits for the first inotify event on `folder` whose name and mask match; false when
// the program ended first or nothing came for a minute.
bool waitForEvent(int fd, pid_t child, const std::string& name, uint32_t mask) {
    alignas(inotify_event) char buffer[4096];
    for (int polls = 0; polls < 600; ++polls) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((e->mask & mask) && e->len && name == e->name) return true;
                at += ssize_t(sizeof(inotify_event) + e->len);
            }
        }
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) return false;
    }
    return false;
}

// The program killed at each step of its save (the temporary created, written and
// closed, renamed over the card file): the card file is the whole old save or the whole
// new one, and the next start loads it.
TEST_F(SampleIopSceneCard, AKillDuringTheSaveLeavesTheCardFileWhole) {
    GameFolder folder(Disc::LooseFiles);
    ASSERT_EQ(0, folder.run().exitCode);
    ASSERT_EQ(lqtest::readFile(folder.saveFile()), saveRecord(1));
    const struct Step {
        const char* name;
        uint32_t mask;
    } steps[] = {{"SAVE.DAT.ps2tmp", IN_CREATE}, {"SAVE.DAT.ps2tmp", IN_MODIFY},
                 {"SAVE.DAT.ps2tmp", IN_CLOSE_WRITE}, {"SAVE.DAT", IN_MOVED_TO}};
    uint32_t count = 1;
    for (const Step& step : steps) {
        const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_GE(::inotify_add_watch(fd, folder.saveFile().parent_path().c_str(), step.mask), 0);
        const pid_t child = startProgram(folder);
        ASSERT_GT(child, 0);
        const bool seen = waitForEvent(fd, child, step.name, step.mask);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(fd);
        ASSERT_TRUE(seen) << step.name << " " << step.mask << ": the save never reached that step";
        const std::string now = lqtest::readFile(folder.saveFile());
        ASSERT_TRUE(now == saveRecord(count) || now == saveRecord(count + 1))
            << step.name << " " << step.mask << ": the card file is not a whole save (" << now.size() << " bytes)";
        if (now == saveRecord(count + 1)) ++count;
    }
    const lqtest::ProcessResult r = folder.run();
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ(lines(folder.log()).at(1), "card: loaded save " + std::to_string(count) + "\n");
    EXPECT_EQ(lqtest::readFile(folder.saveFile()), saveRecord(count + 1));
}

}  // namespace
