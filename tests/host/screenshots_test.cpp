// Screenshots: the file name (game-name rule, local time, length), the write into a
// created folder (read back with stb_image) and the three messages.
#include "host/screenshots.h"

#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "host/osd_messages.h"
#include "host/save_state_requests.h"
#include "runtime/ps2_runtime.h"
#include "tests/host/host_test_support.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// 2026-03-04 05:06:07.089 UTC, read in UTC.
system_clock::time_point fixedTime() {
    // from_time_t takes whole seconds, so the 89 ms are added separately; the expected names show
    // them zero-padded as 089.
    return system_clock::from_time_t(1772600767) + std::chrono::milliseconds(89);
}

// File names carry local time, so these tests pin TZ to UTC and put the former value back
// afterwards; otherwise the expected strings would depend on the machine.
class ScreenshotNames : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // The value is copied because setenv may invalidate the pointer from getenv; nullopt keeps
        // an unset variable apart from an empty one.
        savedTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
        setenv("TZ", "UTC", 1);
        // Makes the C library reread TZ, so that later local-time conversions use UTC.
        tzset();
    }
    void TearDown() override {
        if (savedTz_) setenv("TZ", savedTz_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    std::optional<std::string> savedTz_;
};

TEST_F(ScreenshotNames, GameNameRuleAndLocalTime) {
    // A dot turns into an underscore, the space and the exclamation mark drop out, dash and
    // underscore stay, and a name with nothing left becomes ps2game.
    const struct {
        const char* game;
        const char* name;
    } cases[] = {
        {"PLIM.01E", "PLIM_01E_20260304_050607_089.png"},
        {"my game!", "mygame_20260304_050607_089.png"},
        {"???", "ps2game_20260304_050607_089.png"},
        {"", "ps2game_20260304_050607_089.png"},
        {"a-b_c", "a-b_c_20260304_050607_089.png"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatScreenshotFileName(c.game, fixedTime()), c.name) << c.game;
    // The same millisecond gives the same name.
    EXPECT_EQ(formatScreenshotFileName("x", fixedTime()), formatScreenshotFileName("x", fixedTime()));
}

TEST_F(ScreenshotNames, LongGameNameKeepsDateTimeAndExtension) {
    const std::string name = formatScreenshotFileName(std::string(200, 'Q'), fixedTime());
    // 71 letters plus the 24 characters of _20260304_050607_089.png make 95, so the cut falls on
    // the game name alone.
    EXPECT_EQ(name.size(), 95u);
    EXPECT_TRUE(std::regex_match(name, std::regex("Q{71}_20260304_050607_089\\.png"))) << name;
}

TEST(Screenshots, WritesIntoACreatedFolderAndReports) {
    lqtest::TempDir tmp;
    std::vector<uint8_t> pixels(4 * 3 * 4, 0);
    for (size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = 200;
        pixels[i + 3] = 255;
    }
    // The image points into pixels without copying, so the vector has to outlive the save.
    hostlayer::Image image{pixels.data(), 4, 3, 1, hostlayer::PIXELFORMAT_UNCOMPRESSED_R8G8B8A8};
    OsdMessageState osd;
    // Two nested levels below the temporary folder, so creating just the last one would not be
    // enough.
    const fs::path folder = tmp / "appdata" / "screenshots";
    const fs::path written = saveScreenshotImage(image, folder, "PLIM.01E", osd);
    ASSERT_FALSE(written.empty()) << osd.text;
    EXPECT_EQ(written.parent_path(), folder);
    EXPECT_TRUE(osd.ok);
    EXPECT_EQ(osd.text, "Screenshot: " + written.filename().string());
    int w = 0, h = 0, c = 0;
    // The final 4 asks for RGBA whatever the file holds, so back[0] is the red byte of the first
    // pixel; c receives the channel count of the file.
    unsigned char* back = stbi_load(written.string().c_str(), &w, &h, &c, 4);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(w, 4);
    EXPECT_EQ(h, 3);
    EXPECT_EQ(back[0], 200);
    stbi_image_free(back);
}

TEST(Screenshots, FailureMessages) {
    lqtest::TempDir tmp;
    OsdMessageState osd;
    // An image without pixels stands for a capture that went wrong, which has its own message,
    // apart from a failed write.
    hostlayer::Image empty;
    EXPECT_TRUE(saveScreenshotImage(empty, tmp.path(), "g", osd).empty());
    EXPECT_EQ(osd.text, "Screenshot capture failed");
    EXPECT_FALSE(osd.ok);

    uint8_t px[4] = {1, 2, 3, 255};
    hostlayer::Image image{px, 1, 1, 1, hostlayer::PIXELFORMAT_UNCOMPRESSED_R8G8B8A8};
    // A regular file sits where a parent folder is needed, so the folder cannot be created and the
    // write has to fail.
    lqtest::writeFile(tmp / "file", "x");
    EXPECT_TRUE(saveScreenshotImage(image, tmp / "file" / "screenshots", "g", osd).empty());
    EXPECT_EQ(osd.text, "Screenshot failed to write");
    EXPECT_FALSE(osd.ok);
}

TEST(Screenshots, FolderIsUnderThePerUserDataFolder) {
    lqtest::TempDir tmp;
    lqtest::EnvGuard env;
    env.set("LOCALAPPDATA", tmp.path().string());
    EXPECT_EQ(screenshotDirectory(), tmp / "lumbrel-recomp" / "screenshots");
}

class ScreenshotWindowTest : public hosttest::WindowTest {};

TEST_F(ScreenshotWindowTest, TakesTheWindowIntoTheUserScreenshotFolder) {
    lqtest::TempDir tmp;
    lqtest::EnvGuard env;
    env.set("LOCALAPPDATA", tmp.path().string());
    PS2Runtime rt;
    // The loaded module supplies the game name: PLIM.01E shows up as PLIM_01E in the file name.
    rt.loadedModules.push_back({"PLIM.01E", 0x100000, 0x1000, 1});
    OsdMessageState osd;
    hostlayer::BeginDrawing();
    hostlayer::ClearBackground(hostlayer::BLACK);
    hostlayer::DrawRectangle(0, 0, kW / 2, kH, hostlayer::Color{255, 0, 0, 255});
    // Taken between BeginDrawing and EndDrawing, while the half-red frame is still being drawn.
    takeScreenshot(rt, osd);
    hostlayer::EndDrawing();

    ASSERT_TRUE(osd.ok) << osd.text;
    // Relies on the assertion above: substr throws if the text is shorter than the prefix.
    const std::string name = osd.text.substr(std::string("Screenshot: ").size());
    // The real clock is used here, so just the digit counts can be checked.
    EXPECT_TRUE(std::regex_match(name, std::regex("PLIM_01E_\\d{8}_\\d{6}_\\d{3}\\.png"))) << name;
    const fs::path file = tmp / "lumbrel-recomp" / "screenshots" / name;
    int w = 0, h = 0, c = 0;
    unsigned char* px = stbi_load(file.string().c_str(), &w, &h, &c, 4);
    ASSERT_NE(px, nullptr) << file;
    EXPECT_EQ(w, hostlayer::GetRenderWidth());
    EXPECT_EQ(h, hostlayer::GetRenderHeight());
    // Middle row, 5 pixels in from either edge and 4 bytes per pixel: red on the left, black on
    // the right, which also shows that the picture is not mirrored.
    const unsigned char* left = px + (static_cast<size_t>(h / 2) * w + 5) * 4;
    const unsigned char* right = px + (static_cast<size_t>(h / 2) * w + w - 5) * 4;
    EXPECT_EQ(left[0], 255);
    EXPECT_EQ(right[0], 0);
    stbi_image_free(px);
}

}  // namespace
