// The image files warn below the host layer, but by the host layer's log level, as its
// own warnings do: a window opened without diagnostics silences them.
#include <gtest/gtest.h>

#include <string>

#include "host/layer/host_layer.h"
#include "tests/support/test_support.h"

namespace hl = hostlayer;

namespace {

TEST(HostLayerImages, FileWarningsFollowTheLogLevel) {
    lqtest::TempDir dir;
    const std::string junk = (dir / "junk.png").string();
    const std::string gif = (dir / "x.gif").string();
    lqtest::writeFile(dir / "junk.png", "not an image at all");
    hl::Image image = hl::GenImageColor(2, 2, hl::WHITE);
    ASSERT_NE(image.data, nullptr);
    struct Row {
        int level;
        bool warns;
    } rows[] = {{hl::LOG_INFO, true}, {hl::LOG_WARNING, true}, {hl::LOG_ERROR, false}, {hl::LOG_NONE, false}};
    for (const Row& r : rows) {
        hl::SetTraceLogLevel(r.level);
        testing::internal::CaptureStderr();
        EXPECT_EQ(hl::LoadImage(junk.c_str()).data, nullptr);
        EXPECT_FALSE(hl::ExportImage(image, gif.c_str()));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("WARNING: IMAGE: " + junk + ": ") != std::string::npos, r.warns) << r.level << err;
        EXPECT_EQ(err.find("WARNING: IMAGE: " + gif + ": unsupported export format\n") != std::string::npos, r.warns)
            << r.level << err;
    }
    hl::SetTraceLogLevel(hl::LOG_INFO);
    hl::UnloadImage(image);
}

}  // namespace
