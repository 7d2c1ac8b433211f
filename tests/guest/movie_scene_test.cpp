// The sample guest's movie scene end to end: ffmpeg encodes a short 25 fps clip, sox its
// tone and tools/make_pss.py muxes them into \MOVIE\SAMPLE.PSS, which genisoimage masters
// into a disc image; the same tree lies beside the ELF as loose files.
// The built program runs headless; the guest streams the movie through the CD stream and
// movie library stubs and logs each picture it receives to host0:MOVIE.LOG: the CRC-32
// of its bytes must be zlib's CRC-32 of ffmpeg's own decode laid out in macroblocks, and
// the pictures must follow the 25 fps schedule on the vertical blank alone. The run's
// test frames show each picture in the frame's top-left corner, pixel for pixel.
#include <gtest/gtest.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "movie/mpeg_playback.h"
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

constexpr int kWidth = 96, kHeight = 64, kPictures = 6;
// One 25 fps picture in 32.32 vsyncs of the 60000/1001 Hz display: 2.3976.
constexpr uint64_t kPeriod = 0x265C9454Full;

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string fileText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ffmpeg's decode of a video elementary stream as RGBA pictures, the conversion the
// movie library's own output is compared with.
bool decodeToRgba(const fs::path& video, const fs::path& rgba) {
    return run("ffmpeg -v error -y -i '" + video.string() + "' -sws_flags bilinear -pix_fmt rgba -f rawvideo '" +
               rgba.string() + "'");
}

// zlib's CRC-32 of picture i of an RGBA decode written in the guest's macroblock layout.
uint32_t pictureCrcOf(const fs::path& rgbaFile, int i) {
    const std::string rgba = fileText(rgbaFile);
    const size_t bytes = size_t(kWidth) * kHeight * 4;
    if (rgba.size() < bytes * (i + 1)) return 0;
    MpegDecodedFrame f;
    f.width = kWidth;
    f.height = kHeight;
    f.rgba.assign(rgba.begin() + bytes * i, rgba.begin() + bytes * (i + 1));
    std::vector<uint8_t> rdram(32u << 20);
    if (!mpegWriteMacroblocks(rdram.data(), kMovieImageAddr, f)) return 0;
    return uint32_t(crc32(0, rdram.data() + kMovieImageAddr, kMovieImageBytes));
}

// The movie, its disc and ffmpeg's decode, made once.
struct MovieDisc {
    lqtest::TempDir dir;
    fs::path tree = dir / "tree";
    fs::path image = dir / "sample.iso";
    fs::path reference = dir / "clip.rgba";
    fs::path tone = dir / "tone.raw";
    bool ok = false;

    MovieDisc() {
        const fs::path clip = dir / "clip.m2v";
        fs::create_directories(tree / "MOVIE");
        ok = run("ffmpeg -v error -y -f lavfi -i testsrc=size=96x64:rate=25 -frames:v " + std::to_string(kPictures) +
                 " -c:v mpeg2video -bf 0 -g 3 -f mpeg2video '" + clip.string() + "'");
        // ffmpeg's elementary stream stops without the sequence end code a movie's
        // video ends with; the movie library takes that code as the end of the movie.
        ok = ok && run("printf '\\000\\000\\001\\267' >> '" + clip.string() + "'");
        ok = ok && decodeToRgba(clip, reference);
        // The host starts a movie's sound only once more than 64 KiB of it waits: one
        // second of 48 kHz stereo.
        ok = ok && run("sox -q -n -r 48000 -c 2 -b 16 -e signed-integer -t raw '" + tone.string() +
                       "' synth 1.0 sine 440 vol 0.5");
        ok = ok && run("python3 '" LQ_SOURCE_DIR "/tools/make_pss.py' '" + clip.string() + "' 25 1 '" +
                       (tree / "MOVIE" / "SAMPLE.PSS").string() + "' '" + tone.string() + "' 48000");
        ok = ok && run("genisoimage -quiet -V SAMPLE -o '" + image.string() + "' '" + tree.string() + "'");
    }
    static MovieDisc& get() {
        static std::unique_ptr<MovieDisc> disc(new MovieDisc());
        return *disc;
    }

    // zlib's CRC-32 of ffmpeg's picture i written in the guest's macroblock layout.
    uint32_t pictureCrc(int i) const { return pictureCrcOf(reference, i); }
};

struct LoggedPicture {
    int number;
    uint32_t crc;
    uint32_t vsync;
};

enum class Disc { LooseFiles, Image, None };
enum class Mode { Headless, Window };

// The picture in the frame's top-left corner of a test frame, RGB; empty when the frame
// cannot be read.
std::string cornerOf(const fs::path& png) {
    int w = 0, h = 0, n = 0;
    stbi_uc* data = stbi_load(png.string().c_str(), &w, &h, &n, 3);
    if (!data) return {};
    std::string rgb;
    if (w == int(kScreenWidth) && h == int(kScreenHeight))
        for (uint32_t y = 0; y < kMovieHeight; ++y)
            rgb.append(reinterpret_cast<const char*>(data) + ((kMovieY0 + y) * size_t(w) + kMovieX0) * 3,
                       kMovieWidth * 3);
    stbi_image_free(data);
    return rgb;
}

struct SceneRun {
    lqtest::ProcessResult result;
    std::string log;
    std::string audio;
    std::string lastCorner;  // the movie's corner in the run's last test frame
};

// A window run opens SDL's "disk" audio driver, which writes what the device is given
// to <game>/audio.raw.
SceneRun runScene(Disc disc, Mode mode = Mode::Headless, const std::string& display = {}) {
    MovieDisc& m = MovieDisc::get();
    lqtest::TempDir tmp;
    const fs::path game = tmp / "game";
    fs::create_directories(game);
    fs::copy_file(LQ_SAMPLE_ELF_PATH, game / "PLIM.01E");
    // The disc layer reads a disc's files from the loose tree and takes their sectors
    // from the image when one is configured.
    if (disc != Disc::None) fs::copy(m.tree, game, fs::copy_options::recursive);
    lqtest::ChildEnv env = {{"LOCALAPPDATA", (tmp / "appdata").string()},
                                                            {"XDG_DATA_HOME", (tmp / "appdata").string()},
                                                            {app_env::kVerboseLogs.name, "1"},
                                                            {host_env::kMaxFrames.name, "40"}};
    if (disc == Disc::Image) env[runtime_env::kIsoPath.name] = m.image.string();
    env[host_env::kScreenshotDir.name] = (tmp / "shots").string();
    env[gs_env::kScale.name] = "1";
    if (mode == Mode::Headless) {
        env[app_env::kHeadless.name] = "1";
    } else {
        env["DISPLAY"] = display;
        env["SDL_AUDIODRIVER"] = "disk";
        env["SDL_DISKAUDIOFILE"] = (game / "audio.raw").string();
        env[host_env::kMaxFrames.name] = "90";
    }
    lqtest::EnvGuard guard;
    SceneRun r;
    r.result = lqtest::runProcess(LQ_PROGRAM_PATH, {(game / "PLIM.01E").string()}, env, tmp.path(), 60);
    r.log = fileText(game / kMovieLogName);
    r.audio = fileText(game / "audio.raw");
    const auto frames = lqtest::savedFramesByVsync(r.result.err);
    if (!frames.empty()) r.lastCorner = cornerOf(tmp / "shots" / frames.rbegin()->second);
    return r;
}

std::vector<LoggedPicture> picturesOf(const std::string& log, int& done) {
    std::vector<LoggedPicture> out;
    std::istringstream in(log);
    std::string line;
    const std::regex picture(R"(picture=(\d+) crc=([0-9a-f]{8}) vsync=(\d+))");
    const std::regex end(R"(done pictures=(\d+))");
    std::smatch m;
    done = -1;
    while (std::getline(in, line)) {
        if (std::regex_match(line, m, picture))
            out.push_back({std::stoi(m[1]), uint32_t(std::stoul(m[2], nullptr, 16)), uint32_t(std::stoul(m[3]))});
        else if (std::regex_match(line, m, end))
            done = std::stoi(m[1]);
        else
            ADD_FAILURE() << "unexpected log line: " << line;
    }
    return out;
}

class SampleMovieScene : public testing::TestWithParam<Disc> {};

TEST_P(SampleMovieScene, PicturesMatchFfmpegOnTheVsyncSchedule) {
    if (!fs::exists(LQ_PROGRAM_PATH)) GTEST_SKIP() << "program not built";
    ASSERT_TRUE(fs::exists(LQ_SAMPLE_ELF_PATH)) << "sample ELF not built";
    ASSERT_TRUE(MovieDisc::get().ok) << "ffmpeg, sox, make_pss.py or genisoimage failed";
    const SceneRun r = runScene(GetParam());
    ASSERT_EQ(0, r.result.exitCode) << r.result.err;
    int done = -1;
    const std::vector<LoggedPicture> pictures = picturesOf(r.log, done);
    ASSERT_EQ(pictures.size(), size_t(kPictures)) << r.log;
    EXPECT_EQ(done, kPictures) << "the movie ended and the thread closed its log";
    for (int i = 0; i < kPictures; ++i) {
        const LoggedPicture& p = pictures[size_t(i)];
        EXPECT_EQ(p.number, i);
        EXPECT_EQ(p.crc, MovieDisc::get().pictureCrc(i)) << "picture " << i;
        // Picture i is due 2.3976 i vsyncs after the first and goes out at the first
        // vertical blank at or after that: the second at V + 3.
        const uint64_t due = (uint64_t(i) * kPeriod + 0xFFFFFFFFull) >> 32;
        EXPECT_EQ(p.vsync - pictures[0].vsync, due) << "picture " << i;
    }
    // The stream starts at the movie's sector: the image's, or the loose file's own range.
    char start[64];
    std::snprintf(start, sizeof start, "[sceCdStStart] lbn=0x%x ",
                  GetParam() == Disc::Image ? lqtest::isoinfoLbn(MovieDisc::get().image, "SAMPLE.PSS;1") : 0x100000u);
    EXPECT_NE(r.result.err.find(start), std::string::npos) << start << "\n" << r.result.err;
    // Headless there is no movie sound to follow: nothing armed, nothing dropped.
    EXPECT_EQ(r.result.err.find("[lumbrel:boot175-av-sync] stage=armed"), std::string::npos);
    EXPECT_EQ(r.result.err.find("[lumbrel:boot175-av-sync] stage=drop"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Disc, SampleMovieScene, testing::Values(Disc::LooseFiles, Disc::Image),
                         [](const testing::TestParamInfo<Disc>& info) {
                             return info.param == Disc::LooseFiles ? std::string("LooseFiles") : std::string("Image");
                         });

TEST(SampleMovieSceneNoDisc, LogsThatThereIsNoMovie) {
    if (!fs::exists(LQ_PROGRAM_PATH)) GTEST_SKIP() << "program not built";
    ASSERT_TRUE(fs::exists(LQ_SAMPLE_ELF_PATH)) << "sample ELF not built";
    const SceneRun r = runScene(Disc::None);
    ASSERT_EQ(0, r.result.exitCode) << r.result.err;
    EXPECT_EQ(r.log, kMovieNoDiscText);
    // Nothing is drawn over the corner: the background shows there.
    ASSERT_FALSE(r.lastCorner.empty()) << r.result.err;
    EXPECT_EQ(std::string("\x20\x28\x50"), r.lastCorner.substr(0, 3));
}

// The run the README starts (the game folder with its image, from the build folder),
// headless, in a private copy of that folder without what an earlier run left there;
// `extra` adds to its environment. The copy is tmp/game/sample.
lqtest::ProcessResult runReadmeLayout(const lqtest::TempDir& tmp, const lqtest::ChildEnv& extra) {
    const fs::path game = tmp / "game" / "sample";
    fs::create_directories(game.parent_path());
    fs::copy(sample_disc::kGameDir, game, fs::copy_options::recursive);
    for (const char* left : {"mc0", kMovieLogName, kIopLogName}) fs::remove_all(game / left);
    lqtest::ChildEnv env = {{app_env::kHeadless.name, "1"},
                            {"LOCALAPPDATA", (tmp / "appdata").string()},
                            {"XDG_DATA_HOME", (tmp / "appdata").string()},
                            {runtime_env::kIsoPath.name, std::nullopt},
                            {runtime_env::kMc0Dir.name, std::nullopt},
                            {host_env::kMaxVsyncs.name, "120"}};
    for (const auto& [name, value] : extra) env[name] = value;
    lqtest::EnvGuard guard;
    return lqtest::runProcess(LQ_PROGRAM_PATH, {"game/sample/PLIM.01E"}, env, tmp.path(), 60);
}

// The sample disc the build masters carries a movie, and the run the README starts (the
// game folder with its image, from the build folder) finds it on the image, streams it
// to the end and logs every picture as ffmpeg decodes the disc's video.
TEST(SampleDiscMovie, TheReadmeRunPlaysTheDiscsMovie) {
    if (!fs::exists(LQ_PROGRAM_PATH)) GTEST_SKIP() << "program not built";
    if (sample_disc::kGameDir.empty() || sample_disc::kMovieWork.empty())
        GTEST_SKIP() << "no sample disc, or no ffmpeg at configure time";
    const fs::path image = sample_disc::kImage;
    ASSERT_TRUE(fs::exists(image)) << "sample disc not built";
    lqtest::TempDir tmp;
    const fs::path game = tmp / "game" / "sample";
    const fs::path reference = tmp / "clip.rgba";
    ASSERT_TRUE(decodeToRgba(sample_disc::kMovieWork / "clip.m2v", reference));
    const size_t pictures = fileText(reference).size() / (size_t(kWidth) * kHeight * 4);
    ASSERT_GE(pictures, 25u) << "a second of pictures at least";

    const lqtest::ProcessResult r = runReadmeLayout(tmp, {{app_env::kVerboseLogs.name, "1"}});
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ(r.err.find("failed"), std::string::npos) << r.err;
    int done = -1;
    const std::string log = fileText(game / kMovieLogName);
    const std::vector<LoggedPicture> logged = picturesOf(log, done);
    ASSERT_EQ(logged.size(), pictures) << log;
    EXPECT_EQ(done, int(pictures)) << log;
    for (size_t i = 0; i < pictures; ++i) {
        EXPECT_EQ(logged[i].number, int(i));
        EXPECT_EQ(logged[i].crc, pictureCrcOf(reference, int(i))) << "picture " << i;
    }
    char start[64];
    std::snprintf(start, sizeof start, "[sceCdStStart] lbn=0x%x ", lqtest::isoinfoLbn(image, "SAMPLE.PSS;1"));
    EXPECT_NE(r.err.find(start), std::string::npos) << start << "\n" << r.err;
}

// Picture i of an RGBA decode as RGB: the frame's pixels where the picture is drawn, as
// the texture is the decoder's output with no conversion and the sprite draws it 1:1.
std::string rgbPicture(const std::string& rgba, size_t i) {
    const size_t pixels = size_t(kMovieWidth) * kMovieHeight;
    std::string rgb;
    for (size_t p = 0; p < pixels; ++p) rgb.append(rgba, (i * pixels + p) * 4, 3);
    return rgb;
}

// The README's run shows each picture it receives in the frame's top-left corner: every
// test frame once thread 1 no longer redraws the background (it can catch a frame
// between the background and the sprite before that) shows one of ffmpeg's pictures
// there, exactly, in the movie's order; some while the movie plays, and the last one
// stays after its end.
TEST(SampleDiscMovie, TheReadmeRunShowsEachPictureInTheTopLeftCorner) {
    if (!fs::exists(LQ_PROGRAM_PATH)) GTEST_SKIP() << "program not built";
    if (sample_disc::kGameDir.empty() || sample_disc::kMovieWork.empty())
        GTEST_SKIP() << "no sample disc, or no ffmpeg at configure time";
    ASSERT_TRUE(fs::exists(sample_disc::kImage)) << "sample disc not built";
    lqtest::TempDir tmp;
    const fs::path reference = tmp / "clip.rgba";
    ASSERT_TRUE(decodeToRgba(sample_disc::kMovieWork / "clip.m2v", reference));
    const std::string rgba = fileText(reference);
    const size_t pictures = rgba.size() / (size_t(kMovieWidth) * kMovieHeight * 4);
    ASSERT_GE(pictures, 25u);
    std::vector<std::string> expected;
    for (size_t i = 0; i < pictures; ++i) expected.push_back(rgbPicture(rgba, i));

    const fs::path shots = tmp / "shots";
    const lqtest::ProcessResult r = runReadmeLayout(tmp, {{gs_env::kScale.name, "1"},  // the corner in GS pixels
                                                          {host_env::kGsBackend.name, "cpu"},
                                                          {host_env::kScreenshotDir.name, shots.string()},
                                                          {host_env::kScreenshotVsyncEvery.name, "1"}});
    ASSERT_EQ(0, r.exitCode) << r.err;
    int done = -1;
    picturesOf(fileText(tmp / "game" / "sample" / kMovieLogName), done);
    ASSERT_EQ(done, int(pictures)) << "the movie ran to its end within the run";

    std::vector<int> shown;  // the picture in each test frame's corner, -1 for none
    std::string names;
    for (const auto& [vsync, name] : lqtest::savedFramesByVsync(r.err)) {
        if (vsync < 16) continue;
        const std::string corner = cornerOf(shots / name);
        ASSERT_FALSE(corner.empty()) << name;
        const auto it = std::find(expected.begin(), expected.end(), corner);
        shown.push_back(it == expected.end() ? -1 : int(it - expected.begin()));
        names += " " + name + "=" + std::to_string(shown.back());
    }
    // Which vsyncs get a test frame is the host's timing: the frame lines say.
    ASSERT_GE(shown.size(), 2u) << r.err;
    for (size_t i = 0; i < shown.size(); ++i) {
        EXPECT_NE(shown[i], -1) << "a frame shows no picture in the corner:" << names;
        if (i > 0) {
            EXPECT_GE(shown[i], shown[i - 1]) << "the pictures go back:" << names;
        }
    }
    EXPECT_LT(shown.front(), int(pictures) - 1) << "no frame shows the movie while it plays:" << names;
    EXPECT_EQ(shown.back(), int(pictures) - 1) << "the last picture stays:" << names;
}

// In a window the movie's sound plays: the device (32-bit float stereo at 48 kHz) is
// given the tone's own samples, from the first that is not silent on.
TEST(SampleMovieSceneWindow, TheMovieSoundReachesTheAudioDevice) {
    if (!fs::exists(LQ_PROGRAM_PATH)) GTEST_SKIP() << "program not built";
    ASSERT_TRUE(MovieDisc::get().ok) << "ffmpeg, sox, make_pss.py or genisoimage failed";
    lqtest::PrivateXvfb xvfb;
    if (!xvfb.start("1280x1024x24")) GTEST_SKIP() << "no Xvfb";
    const SceneRun r = runScene(Disc::LooseFiles, Mode::Window, xvfb.displayName());
    ASSERT_EQ(0, r.result.exitCode) << r.result.err;
    // Here the pictures follow the sound's clock, which may drop some to keep up.
    int done = -1;
    const size_t shown = picturesOf(r.log, done).size();
    EXPECT_GE(shown, 1u) << r.log;
    EXPECT_EQ(done, int(shown)) << r.log;
    EXPECT_NE(r.result.err.find("[lumbrel:boot175-av-sync] stage=armed"), std::string::npos);

    const std::string toneBytes = fileText(MovieDisc::get().tone);
    std::vector<int16_t> tone(toneBytes.size() / 2);
    std::memcpy(tone.data(), toneBytes.data(), tone.size() * 2);
    std::vector<float> device(r.audio.size() / 4);
    std::memcpy(device.data(), r.audio.data(), device.size() * 4);
    size_t toneStart = 0, deviceStart = 0;
    while (toneStart < tone.size() && tone[toneStart] == 0) ++toneStart;
    while (deviceStart < device.size() && device[deviceStart] == 0.0f) ++deviceStart;
    ASSERT_LT(deviceStart, device.size()) << "the device was given only silence\n" << r.result.err;
    // A quarter of a second at least, sample for sample.
    const size_t n = 2 * 12000;
    ASSERT_GE(device.size() - deviceStart, n);
    ASSERT_GE(tone.size() - toneStart, n);
    size_t differ = 0;
    for (size_t i = 0; i < n; ++i) differ += device[deviceStart + i] != float(tone[toneStart + i]) / 32768.0f;
    EXPECT_EQ(differ, 0u);
}

}  // namespace
