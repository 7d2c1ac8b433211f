// Presentation geometry, the automatic aspect, the guest frame-rate estimate, the host
// refresh rate and the presenter reset rules.
#include "host/frame_presentation.h"

#include <gtest/gtest.h>

// The aspect alone sets the shape, not the source size. At 4:3 in 1920x1080 the height limits:
// 1080 * 1.333 = 1440 wide, leaving (1920 - 1440) / 2 = 240 on each side. In 1000x1000 the width
// limits, leaving 125 above and below.
TEST(FramePresentation, LetterboxedDestination) {
    const struct { int sw, sh; uint32_t w, h; float aspect, x, y, dw, dh; } cases[] = {
        {1920, 1080, 640, 448, 1.3333334f, 240, 0, 1440, 1080},
        {1920, 1080, 640, 448, 1.7777778f, 0, 0, 1920, 1080},
        {1000, 1000, 640, 448, 1.3333334f, 0, 125, 1000, 750},
        {480, 270, 320, 224, 1.3333334f, 60, 0, 360, 270},
        {100, 100, 0, 0, 1.0f, 0, 0, 100, 100},  // a zero source counts as 1x1
    };
    for (const auto& c : cases) {
        const hostlayer::Rectangle r = letterboxDestination(c.sw, c.sh, c.w, c.h, c.aspect);
        EXPECT_NEAR(r.x, c.x, 0.01f);
        EXPECT_NEAR(r.y, c.y, 0.01f);
        EXPECT_NEAR(r.width, c.dw, 0.01f);
        EXPECT_NEAR(r.height, c.dh, 0.01f);
    }
}

// A square window is raised to 4:3, and 3840x1080 is exactly the 32:9 upper end. A window of size
// zero also gives 4:3 rather than a division by zero.
TEST(FramePresentation, AutomaticAspectIsClamped) {
    EXPECT_FLOAT_EQ(autoAspectForWindow(3840, 1080), 3.5555556f);
    EXPECT_FLOAT_EQ(autoAspectForWindow(1000, 1000), 1.3333334f);
    EXPECT_FLOAT_EQ(autoAspectForWindow(1920, 1080), 1920.0f / 1080.0f);
    EXPECT_FLOAT_EQ(autoAspectForWindow(0, 0), 1.3333334f);
}

// Times are in nanoseconds. The average starts at 33.3333 ms and moves a quarter of the way to
// each accepted interval, so intervals of 40 ms give about 35, 36.25 and 37.19.
TEST(FramePresentation, GuestFrameRateEstimate) {
    PresentationState s;
    const int64_t ms = 1000000;
    noteGuestFrameTiming(s, true, 0);
    EXPECT_DOUBLE_EQ(s.averageIntervalMs, 33.3333);
    noteGuestFrameTiming(s, true, 1 * ms);  // too short
    EXPECT_DOUBLE_EQ(s.averageIntervalMs, 33.3333);
    noteGuestFrameTiming(s, true, 301 * ms);  // too long
    EXPECT_DOUBLE_EQ(s.averageIntervalMs, 33.3333);
    EXPECT_DOUBLE_EQ(s.guestFps, 30.0);
    double expected = 33.3333;
    // A rejected interval still moves the reference time: the next frame is measured from 301 ms
    // and counts as 40 ms.
    int64_t t = 301 * ms;
    for (int i = 0; i < 3; ++i) {
        t += 40 * ms;
        noteGuestFrameTiming(s, true, t);
        expected += 0.25 * (40.0 - expected);
        EXPECT_NEAR(s.averageIntervalMs, expected, 1e-9);
        EXPECT_NEAR(s.guestFps, 1000.0 / expected, 1e-9);
    }
    // Presents without a new guest frame are only counted; the next new frame sets the count back
    // to 0.
    noteGuestFrameTiming(s, false, t + ms);
    noteGuestFrameTiming(s, false, t + 2 * ms);
    EXPECT_EQ(s.presentsSinceNewFrame, 2u);
    noteGuestFrameTiming(s, true, t + 40 * ms);
    EXPECT_EQ(s.presentsSinceNewFrame, 0u);
}

// Without vsync a non-zero cap decides. With vsync a cap of 30 still holds, but 60 and 120 give
// way to the monitor. Monitor readings of 0 and 20 are not believed and count as 60.
TEST(FramePresentation, HostRefreshRate) {
    const struct { int cap; bool vsync; int monitor; double hz; } cases[] = {
        {75, false, 144, 75}, {30, true, 144, 30}, {60, true, 144, 144}, {0, false, 144, 144},
        {0, false, 0, 60},    {60, true, 20, 60},  {120, true, 0, 60},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(hostRefreshRate(c.cap, c.vsync, c.monitor), c.hz) << c.cap;
}

TEST(FramePresentation, PresenterResetRules) {
    ps2_present::PresenterPtr p = ps2_present::createFrameInterpPresenter();
    PresentationState s;
    // Sets the flags by hand, without GL, so that each step can show what a single call clears.
    auto arm = [&] {
        p->flowValid = true;
        p->hasCapture = true;
        s.lastNewFrameValid = true;
    };
    // The state remembers the values of the last call, so the order of the calls below matters.
    arm();
    applyPresenterResets(s, p, true, false, false);  // first present: everything is new
    EXPECT_FALSE(p->flowValid);
    EXPECT_FALSE(p->hasCapture);
    EXPECT_FALSE(s.lastNewFrameValid);
    arm();
    applyPresenterResets(s, p, true, false, false);  // nothing changed
    EXPECT_TRUE(p->flowValid);
    EXPECT_TRUE(s.lastNewFrameValid);
    applyPresenterResets(s, p, true, true, false);  // paused: invalidated every time, history kept
    EXPECT_FALSE(p->flowValid);
    EXPECT_TRUE(p->hasCapture);
    arm();
    applyPresenterResets(s, p, true, false, true);  // fast-forward
    EXPECT_FALSE(p->flowValid);
    arm();
    applyPresenterResets(s, p, false, false, false);  // gameplay flag changed
    EXPECT_FALSE(p->flowValid);
    EXPECT_TRUE(p->hasCapture);
    arm();
    // Changing the remembered width makes the next call see a new source size. An old capture
    // could not be paired with such a frame, so it is dropped too.
    s.sourceWidth = 512;  // size changed: history reset too
    applyPresenterResets(s, p, false, false, false);
    EXPECT_FALSE(p->hasCapture);
}
