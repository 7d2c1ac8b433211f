// The host loop's action bundle: binding starts the mailbox from the current post, and
// the bound items save into the loop's settings record.
#include "host/host_actions.h"

#include <gtest/gtest.h>

#include "system/host_loop_settings.h"
#include "host/settings_writer.h"
#include "host/window_status.h"
#include "runtime/ps2_runtime.h"

namespace {

TEST(HostActions, ShowsOnlyPostsMadeAfterBinding) {
    PS2Runtime rt;
    HostLoopSettings& settings = rt.hostSettings();
    bool paced = false, focusPaused = false;
    rt.showOsdMessage("before the loop", true);
    HostActions actions;
    actions.bind(rt, &paced, &focusPaused, true, true, nullptr, nullptr);
    actions.takePostedMessage();
    EXPECT_EQ(actions.osd.text, "");
    rt.showOsdMessage("Saved Slot 2", true);
    actions.takePostedMessage();
    EXPECT_EQ(actions.osd.text, "Saved Slot 2");

    // Headless: a change takes effect and is never saved.
    rt.hostSettings().headless = true;
    settings.dither = true;
    actions.overlay.changeItem(17, +1);
    EXPECT_FALSE(settings.dither);
    EXPECT_EQ(actions.osd.text, "Deband Dither: Off");
}

}  // namespace
