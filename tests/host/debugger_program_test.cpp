// The built program with --debug-ui on an X server of its own: the debugger window is on
// screen from the start, and F1 sent by xdotool hides and shows it. The screen is read
// with ffmpeg's X11 grabber; the last picture is kept with the test's output.

#include <gtest/gtest.h>
#include <signal.h>
#include <stb/stb_image.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/test_support.h"
#include "app/app_env.h"
#include "runtime/runtime_env.h"

namespace fs = std::filesystem;

namespace {

// The dark style's title bar of the focused GUI window.
bool isActiveTitle(const unsigned char* p) {
    return std::abs(p[0] - 41) <= 2 && std::abs(p[1] - 74) <= 2 && std::abs(p[2] - 122) <= 2;
}

class DebuggerProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        xdotool_ = lqtest::onPath("xdotool");
        ffmpeg_ = lqtest::onPath("ffmpeg");
        if (xdotool_.find('/') == std::string::npos) GTEST_SKIP() << "xdotool is not installed";
        if (ffmpeg_.find('/') == std::string::npos) GTEST_SKIP() << "ffmpeg is not installed";
        if (!server_.start("1024x768x24")) GTEST_SKIP() << "cannot start a private Xvfb";
    }
    void TearDown() override {
        if (child_ > 0) {
            ::kill(child_, SIGTERM);
            int status = 0;
            ::waitpid(child_, &status, 0);
        }
    }
    void startProgram() {
        const std::string display = server_.displayName();
        const fs::path work = tmp_.path();
        child_ = ::fork();
        ASSERT_GE(child_, 0);
        if (child_ == 0) {
            ::setenv("DISPLAY", display.c_str(), 1);
            ::setenv("LOCALAPPDATA", (work / "appdata").c_str(), 1);
            ::setenv("XDG_DATA_HOME", (work / "xdg").c_str(), 1);
            ::setenv(runtime_env::kNoSaveSettings.name, "1", 1);
            ::setenv("SDL_AUDIODRIVER", "dummy", 1);
            ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // Mesa's drivers leak at exit
            ::unsetenv(app_env::kHeadless.name);
            if (::chdir(work.c_str()) != 0) ::_exit(126);
            ::execl(LQ_PROGRAM_PATH, LQ_PROGRAM_PATH, LQ_SAMPLE_ELF_PATH, "--debug-ui", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    lqtest::ProcessResult x(const std::string& program, const std::vector<std::string>& args) {
        return lqtest::runProcess(program, args, {{"DISPLAY", server_.displayName()}}, {}, 60);
    }
    // Pixels of the screen in the GUI's active title colour, or -1 when the grab failed.
    int titlePixels(const fs::path& png) {
        const lqtest::ProcessResult r = x(ffmpeg_, {"-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "1024x768",
                                                    "-i", server_.displayName() + "+0,0", "-frames:v", "1", png.string()});
        if (r.exitCode != 0) return -1;
        int w = 0, h = 0, c = 0;
        unsigned char* px = stbi_load(png.c_str(), &w, &h, &c, 3);
        if (!px) return -1;
        int count = 0;
        for (int i = 0; i < w * h; ++i) count += isActiveTitle(px + i * 3);
        stbi_image_free(px);
        return count;
    }
    // Grabs until `want` holds; at most `tries` pictures.
    template <typename F>
    bool waitForScreen(const fs::path& png, F want, int tries = 100) {
        for (int i = 0; i < tries; ++i)
            if (want(titlePixels(png))) return true;
        return false;
    }
    lqtest::PrivateXvfb server_;
    lqtest::TempDir tmp_;
    std::string xdotool_, ffmpeg_;
    pid_t child_ = -1;
};

TEST_F(DebuggerProgramTest, ShowsFromTheStartAndF1HidesAndShowsIt) {
    startProgram();
    const lqtest::ProcessResult found =
        x(xdotool_, {"search", "--sync", "--onlyvisible", "--pid", std::to_string(child_), ".", "windowfocus", "--sync"});
    ASSERT_EQ(found.exitCode, 0) << found.err;
    const fs::path shot = tmp_.path() / "screen.png";
    auto shown = [](int n) { return n > 2000; };
    auto hidden = [](int n) { return n >= 0 && n < 50; };
    ASSERT_TRUE(waitForScreen(shot, shown)) << "the debugger window never appeared";

    ASSERT_EQ(x(xdotool_, {"key", "F1"}).exitCode, 0);
    EXPECT_TRUE(waitForScreen(shot, hidden)) << "F1 did not hide the debugger";
    ASSERT_EQ(x(xdotool_, {"key", "F1"}).exitCode, 0);
    EXPECT_TRUE(waitForScreen(shot, shown)) << "F1 did not show the debugger again";

    const fs::path kept = fs::path(LQ_BINARY_DIR) / "test-output" / "debugger_window.png";
    fs::create_directories(kept.parent_path());
    fs::copy_file(shot, kept, fs::copy_options::overwrite_existing);
    RecordProperty("screenshot", kept.string());
    int status = 0;
    EXPECT_EQ(::waitpid(child_, &status, WNOHANG), 0) << "the program ended early";
}

}  // namespace
