// Customised pad bindings survive a save and load of the settings file's [controls]
// section, except bindings without a printable name (the function keys).
#include <gtest/gtest.h>

#include "host/settings_writer.h"
#include "input/pad_bindings.h"
#include "input/pad_layer_reset.h"

namespace {

TEST(PadBindingsSettings, RoundTripThroughTheSettingsFile) {
    PadResetLayerForTest();
    PadSetBindingText(5, "MouseLeft, Space");
    PadSetBindingText(16, "W, Up, KP8");
    PadSetBindingText(9, "WheelDown, Left Shift");
    PadSetBindingText(12, "f5");  // plays, but has no name to save
    PadSetBindingText(23, "Apostrophe, Grave, LeftBracket");
    std::vector<std::string> before;
    for (int i = 0; i < kPadInputCount; ++i) before.push_back(PadBindingText(i));

    HostSettings s;
    s.controls = serializePadBindings();
    HostSettings back;
    parseSettingsText(formatSettingsFile(s), back);
    PadResetAllBindings();
    PadLoadBindings(back.controls);

    for (int i = 0; i < kPadInputCount; ++i) {
        // start's only binding has no name: it is not saved and start is back on its preset.
        const std::string expected = i == 12 ? std::string("Enter") : before[static_cast<size_t>(i)];
        EXPECT_EQ(PadBindingText(i), expected) << PadInputName(i);
        EXPECT_EQ(PadBindingIsCustom(i), i == 5 || i == 16 || i == 9 || i == 23) << PadInputName(i);
    }
    PadResetLayerForTest();
}

}  // namespace
