// The program on the GPU draw path with --dump-textures, then with --texture-pack holding
// an ImageMagick replacement for one dumped texture: the replacement shows in the test
// frames, and the backend's start-up line names the pack and the dump folder.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "host/layer/host_layer.h"
#include "tests/support/test_support.h"
#include "app/app_env.h"
#include "gs/gs_env.h"
#include "host/host_env.h"

namespace fs = std::filesystem;

namespace {

struct ProgramRun {
    lqtest::ProcessResult result;
    // The map orders the frames by name, which lets the test walk back from the last one.
    std::map<std::string, std::vector<uint8_t>> frames;  // RGBA by file name
};

// Runs the program headless with pinned settings, so that two runs differ only in their folder and
// in extra. Each call needs its own dir, or the frames of one run would be read as those of
// another. The limit of 24 vsyncs, with a screenshot every 4, keeps a run short.
ProgramRun runWith(const fs::path& dir, const std::vector<std::string>& extra) {
    ProgramRun run;
    // Made beforehand because directory_iterator throws on a missing folder; a run without
    // screenshots then gives an empty map.
    fs::create_directories(dir / "frames");
    std::vector<std::string> args = {LQ_SAMPLE_ELF_PATH, "--gs", "vulkan"};
    args.insert(args.end(), extra.begin(), extra.end());
    run.result = lqtest::runProcess(LQ_PROGRAM_PATH, args,
                                    {{app_env::kHeadless.name, "1"},
                                     {app_env::kVerboseLogs.name, "1"},
                                     {"LOCALAPPDATA", (dir / "appdata").string()},
                                     {"XDG_DATA_HOME", (dir / "appdata").string()},
                                     {host_env::kMaxVsyncs.name, "24"},
                                     {gs_env::kScale.name, "1"},
                                     {gs_env::kMsaa.name, "1"},
                                     {gs_env::kAniso.name, "1"},
                                     {gs_env::kMipmaps.name, "0"},
                                     {host_env::kScreenshotDir.name, (dir / "frames").string()},
                                     {host_env::kScreenshotVsyncEvery.name, "4"}},
                                    dir, 120);
    for (const auto& entry : fs::directory_iterator(dir / "frames")) {
        hostlayer::Image image = hostlayer::LoadImage(entry.path().string().c_str());
        if (!image.data) continue;
        // The conversion to four bytes a pixel has to come before the copy, whose length is width
        // * height * 4. The copy in turn comes before UnloadImage frees the pixels.
        if (image.format != hostlayer::PIXELFORMAT_UNCOMPRESSED_R8G8B8A8)
            hostlayer::ImageFormat(&image, hostlayer::PIXELFORMAT_UNCOMPRESSED_R8G8B8A8);
        const auto* p = static_cast<const uint8_t*>(image.data);
        run.frames[entry.path().filename().string()].assign(p, p + size_t(image.width) * image.height * 4);
        hostlayer::UnloadImage(image);
    }
    return run;
}

TEST(TexturePackProgram, ADumpedTextureReplacedInTheNextRunShowsInItsFrames) {
    if (!fs::exists(LQ_PROGRAM_PATH)) GTEST_SKIP() << "program not built";
    if (access("/usr/bin/convert", X_OK) != 0) GTEST_SKIP() << "ImageMagick is not installed";
    lqtest::TempDir tmp;
    const fs::path dumps = tmp / "dumps";
    const ProgramRun first = runWith(tmp / "one", {"--dump-textures", dumps.string()});
    ASSERT_EQ(first.result.exitCode, 0) << first.result.err;
    const std::string both = first.result.out + first.result.err;
    // The exit code was checked first: the program has to end with 0 even where this line is
    // absent, and only then is the test skipped.
    if (both.find("[gs] Vulkan backend enabled: ") == std::string::npos) GTEST_SKIP() << "no Vulkan device";
    EXPECT_NE(both.find(", Dump->" + dumps.string()), std::string::npos) << both;

    std::vector<fs::path> dumped;
    for (const auto& e : fs::directory_iterator(dumps)) dumped.push_back(e.path());
    ASSERT_FALSE(dumped.empty()) << "the sample scene drew no texture";
    // Directory order is unspecified. Sorting, together with the strict comparison below, picks
    // the first name among files of equal size, so the choice is repeatable.
    std::sort(dumped.begin(), dumped.end());
    // The largest dumped texture, drawn again four times the size in another colour.
    fs::path chosen = dumped.front();
    for (const fs::path& p : dumped)
        if (fs::file_size(p) > fs::file_size(chosen)) chosen = p;
    const std::string stem = chosen.stem().string();
    // In 0123456789abcdef_64x32 the underscore is at 16 and the x at 19, so w is read from the 2
    // characters at 17 and h from those at 20. Hex digits contain no x, so the last x belongs to
    // the size.
    const size_t cross = stem.rfind('x'), under = stem.find('_');
    ASSERT_NE(under, std::string::npos);
    const int w = std::atoi(stem.substr(under + 1, cross - under - 1).c_str());
    const int h = std::atoi(stem.substr(cross + 1).c_str());
    ASSERT_GT(w, 0);
    ASSERT_GT(h, 0);
    const fs::path pack = tmp / "pack";
    fs::create_directories(pack);
    const std::string size = std::to_string(w * 4) + "x" + std::to_string(h * 4);
    // The first 16 characters carry the hash over to the new name; the size after them is the
    // picture's own, 256x128 for a 64x32 texture. The colour is quoted because parentheses are
    // shell syntax.
    const std::string make = "/usr/bin/convert -size " + size + " xc:'rgb(255,0,255)' PNG32:'" +
                             (pack / (stem.substr(0, 16) + "_" + size + ".png")).string() + "' 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;

    const ProgramRun second = runWith(tmp / "two", {"--texture-pack", pack.string()});
    ASSERT_EQ(second.result.exitCode, 0) << second.result.err;
    const std::string secondLog = second.result.out + second.result.err;
    EXPECT_NE(secondLog.find(", HD Pack 1 pngs"), std::string::npos) << secondLog;

    // The last frame both runs took shows the replacement's colour where the first run
    // showed the texture.
    auto common = first.frames.rbegin();
    while (common != first.frames.rend() && second.frames.count(common->first) == 0) ++common;
    // The walk ends at rend() when no name occurs in both runs, and that must not be dereferenced.
    ASSERT_NE(common, first.frames.rend()) << "no frame in common";
    const std::vector<uint8_t>& before = common->second;
    const std::vector<uint8_t>& after = second.frames.at(common->first);
    ASSERT_EQ(before.size(), after.size());
    size_t changed = 0, magenta = 0;
    for (size_t i = 0; i < before.size(); i += 4) {
        if (before[i] != after[i] || before[i + 1] != after[i + 1] || before[i + 2] != after[i + 2]) ++changed;
        // Magenta is taken as a range, so a shaded pixel such as (128,0,128) counts, while
        // (128,64,128) does not because its green is above the limit. Pixels that were already in
        // the range in the first run are left out, so the scene's own colours cannot satisfy the
        // check.
        if (after[i] > 0x60 && after[i + 1] < 0x20 && after[i + 2] > 0x60 && !(before[i] > 0x60 && before[i + 1] < 0x20 && before[i + 2] > 0x60))
            ++magenta;
    }
    EXPECT_GT(changed, 0u);
    EXPECT_GT(magenta, 0u);
}

}  // namespace
