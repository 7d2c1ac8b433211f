// On-screen messages: the state's replacement and timing, the mailbox from another
// thread, the drawing's layout and colours, and the save-slot label.
#include "host/osd_messages.h"

#include <gtest/gtest.h>

#include <thread>

#include "runtime/ps2_runtime.h"
#include "tests/host/host_test_support.h"

namespace {

// Times are passed in as nanoseconds, so the tests pick the moment and never sleep.
constexpr int64_t kSecond = 1'000'000'000;

TEST(OsdMessage, ANewMessageReplacesTheShownOneAndRestartsItsTime) {
    OsdMessageState s;
    EXPECT_FALSE(osdMessageVisible(s, 0));
    showOsdMessage(s, "first", true, 10 * kSecond);
    EXPECT_TRUE(osdMessageVisible(s, 12 * kSecond));
    showOsdMessage(s, "second", false, 12 * kSecond);
    EXPECT_EQ(s.text, "second");
    EXPECT_FALSE(s.ok);
    // The first message would have ended at 12.5 s, so being visible at 14 s proves that the
    // second one got a new deadline.
    EXPECT_TRUE(osdMessageVisible(s, 14 * kSecond));  // 2.5 s from the second message
    // The deadline itself is already too late: the message shows only before it.
    EXPECT_FALSE(osdMessageVisible(s, 12 * kSecond + kOsdMessageDurationNs));
    showOsdMessage(s, "", true, 20 * kSecond);
    EXPECT_FALSE(osdMessageVisible(s, 20 * kSecond));  // an empty text shows nothing
}

TEST(OsdMessage, MailboxShowsOnlyTheNewestPostFromTheFrameThatTakesIt) {
    PS2Runtime runtime;
    OsdMessageState s;
    // Starting from the current counter makes the first take return false, since nothing has been
    // posted after it.
    uint64_t seen = postedOsdMessageCounter(runtime);
    EXPECT_FALSE(takePostedOsdMessage(runtime, s, seen, 0));
    std::thread game([&] {
        runtime.showOsdMessage("Saved Slot 1", true);
        runtime.showOsdMessage("Failed to load Slot 2", false);
    });
    // Joining before the take puts both posts in the mailbox first, so the result does not depend
    // on thread timing.
    game.join();
    ASSERT_TRUE(takePostedOsdMessage(runtime, s, seen, 50 * kSecond));
    EXPECT_EQ(s.text, "Failed to load Slot 2");
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.deadlineNs, 50 * kSecond + kOsdMessageDurationNs);  // from this frame, not the post
    // The counter counts posts, not messages shown: two were posted and one was displayed, and the
    // take moves `seen` past both.
    EXPECT_EQ(seen, 2u);
    EXPECT_FALSE(takePostedOsdMessage(runtime, s, seen, 51 * kSecond));  // already seen
}

TEST(OsdMessage, LayoutAndColours) {
    // The box is the text width plus 12 on each side: 100 + 24 = 124, and the text starts at 14 +
    // 12 = 26.
    const OsdMessageLayout ok = layoutOsdMessage(100, true);
    EXPECT_EQ(ok.box.x, 14);
    EXPECT_EQ(ok.box.y, 14);
    EXPECT_EQ(ok.box.width, 124);
    EXPECT_EQ(ok.box.height, 34);
    EXPECT_EQ(ok.fill.r, 10);
    EXPECT_EQ(ok.fill.a, 220);
    EXPECT_EQ(ok.outline.g, 215);
    EXPECT_EQ(ok.textColor.r, 205);
    EXPECT_EQ(ok.textX, 26);
    EXPECT_EQ(ok.textY, 22);
    EXPECT_EQ(ok.fontSize, 17);
    const OsdMessageLayout err = layoutOsdMessage(100, false);
    EXPECT_EQ(err.outline.r, 235);
    EXPECT_EQ(err.outline.a, 230);
    EXPECT_EQ(err.textColor.g, 205);
}

// The label comes from the file name without directory or extension. Digits after "slot" make it
// "Slot 3"; "slot" without digits stays as it is, and a path with no file name gives "State".
TEST(OsdMessage, SaveSlotLabels) {
    const struct {
        const char* path;
        const char* label;
    } cases[] = {
        {"/x/game/slot3.ps2state", "Slot 3"}, {"slot", "slot"},   {"/x/quick.ps2state", "quick"},
        {"", "State"},                         {"/x/y/", "State"}, {"slot12", "Slot 12"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatSaveSlotLabel(c.path), c.label) << c.path;
}

class OsdDrawTest : public hosttest::WindowTest {};

TEST_F(OsdDrawTest, DrawsTheBoxWhileVisibleAndNothingAfter) {
    OsdMessageState s;
    showOsdMessage(s, "Volume: 50%", true, 0);
    hostlayer::Image shown = frame([&] { drawOsdMessage(s, 1); });
    // The message was shown at time 0, so this draws exactly at its deadline.
    hostlayer::Image gone = frame([&] { drawOsdMessage(s, kOsdMessageDurationNs); });
    ASSERT_NE(shown.data, nullptr);
    // Inside the box away from the text: the fill blended over black.
    const uint8_t* inBox = px(shown, 17, 45);
    // Channel 2 is blue: 34 * 220 / 255 is 29 in whole numbers, and the tolerance of 3 leaves room
    // for the driver's rounding.
    EXPECT_NEAR(inBox[2], 34 * 220 / 255, 3);
    EXPECT_EQ(px(shown, 5, 5)[2], 0);  // outside the box
    EXPECT_EQ(px(gone, 17, 45)[2], 0);
    hostlayer::UnloadImage(shown);
    hostlayer::UnloadImage(gone);
}

}  // namespace
