// The remapper's names and tables: inputs and aliases, normalisation, the key table,
// both presets, list parsing, the binding texts, loading and saving, the capture.
#include <gtest/gtest.h>

#include "input/pad_bindings.h"
#include "input/pad_layer_reset.h"
#include "input/pad_menu.h"

namespace {

// Bindings and preset outlive a single test, so they are reset on both sides. Tests that change
// them use this fixture; those that only call the name, table and capture functions do not need
// it.
class PadBindingsTest : public ::testing::Test {
protected:
    void SetUp() override { PadResetLayerForTest(); }
    void TearDown() override { PadResetLayerForTest(); }
};

// Letters and digits are their own character codes, letters as capitals: "a" parses to key('A').
PadBinding key(int c) { return PadBinding{kPadBindKey, c}; }
PadBinding mouse(int c) { return PadBinding{kPadBindMouse, c}; }

TEST(PadInputNames, NamesAndAliases) {
    // The position is the input number used in the tests below: 5 is cross, 7 triangle, 9 r1 and
    // 16 ls_up.
    const char* names[24] = {"up",    "down",  "left",  "right",    "square", "cross",   "circle",  "triangle",
                             "l1",    "r1",    "l2",    "r2",       "start",  "select",  "l3",      "r3",
                             "ls_up", "ls_down", "ls_left", "ls_right", "rs_up", "rs_down", "rs_left", "rs_right"};
    for (int i = 0; i < 24; ++i) {
        EXPECT_EQ(PadInputName(i), names[i]);
        int parsed = -1;
        EXPECT_TRUE(PadParseInputName(names[i], parsed));
        EXPECT_EQ(parsed, i);
    }
    EXPECT_EQ(PadInputName(24), "");
    // Case, spaces, hyphens and underscores do not matter. "X" here is the pad's cross, input 5,
    // while the binding parser reads the same text as a keyboard key.
    const std::pair<const char*, int> aliases[] = {
        {"dpadup", 0},       {"DPad-Down", 1},     {"dpadleft", 2},      {"dpadright", 3},     {"X", 5},
        {"o", 6},            {"LS-UP", 16},        {"lsup", 16},         {"leftstickup", 16},  {"moveup", 16},
        {"movedown", 17},    {"leftstickleft", 18}, {"move right", 19},  {"rightstickup", 20}, {"camdown", 21},
        {"cam_left", 22},    {"camright", 23},
    };
    for (const auto& [text, input] : aliases) {
        int parsed = -1;
        EXPECT_TRUE(PadParseInputName(text, parsed)) << text;
        EXPECT_EQ(parsed, input) << text;
    }
    int parsed = -1;
    EXPECT_FALSE(PadParseInputName("", parsed));
    // The whole text has to match; a known name with something after it is refused.
    EXPECT_FALSE(PadParseInputName("square2", parsed));
}

TEST(PadKeyNames, Normalise) {
    // Spaces, the tab, the underscore and the hyphen all go, and the rest becomes lower case.
    EXPECT_EQ(PadNormalizeKeyName(" Left\tShift_-X "), "leftshiftx");
    PadBinding b;
    ASSERT_TRUE(PadParseBindingName("Left Shift", b));
    EXPECT_EQ(b, key(340));
}

TEST(PadKeyNames, ParserTable) {
    // Numbered mouse names count from 1 and codes from 0: "mouse2" is code 1 and "mb4" is code 3.
    const std::pair<const char*, PadBinding> cases[] = {
        {"space", key(32)},        {"spacebar", key(32)},     {"return", key(257)},     {"bs", key(259)},
        {"esc", key(256)},         {"arrowup", key(265)},     {"arrowright", key(262)}, {"lshift", key(340)},
        {"rshift", key(344)},      {"leftcontrol", key(341)}, {"rctrl", key(345)},      {"lalt", key(342)},
        {"ralt", key(346)},        {"del", key(261)},         {"pgup", key(266)},       {"pgdn", key(267)},
        {"grave", key(96)},        {"kp0", key(320)},         {"KP9", key(329)},        {"kpenter", key(335)},
        {"f1", key(290)},          {"F12", key(301)},         {"a", key('A')},          {"7", key('7')},
        {"lmb", mouse(0)},         {"mouse2", mouse(1)},      {"mmb", mouse(2)},        {"mb4", mouse(3)},
        {"mouse5", mouse(4)},      {"scrollup", {kPadBindWheelUp, 0}}, {"mousewheeldown", {kPadBindWheelDown, 0}},
    };
    for (const auto& [text, expected] : cases) {
        PadBinding b;
        EXPECT_TRUE(PadParseBindingName(text, b)) << text;
        EXPECT_EQ(b, expected) << text;
    }
    PadBinding b;
    EXPECT_FALSE(PadParseBindingName("", b));
    EXPECT_FALSE(PadParseBindingName("f13", b));
    EXPECT_FALSE(PadParseBindingName("capslock", b));
}

TEST(PadKeyNames, EveryPrintedNameParsesBack) {
    int named = 0;
    for (int code = 0; code < 512; ++code) {
        const std::string name = PadBindingName(key(code));
        // An empty name means the code cannot be printed, so there is nothing to parse back.
        if (name.empty()) continue;
        ++named;
        PadBinding b;
        EXPECT_TRUE(PadParseBindingName(name, b)) << name;
        EXPECT_EQ(b, key(code)) << name;
    }
    // 79 in all. The loop skips nameless keys, so without this total a name lost from the table
    // would go unnoticed.
    EXPECT_EQ(named, 10 + 26 + 10 + 33);  // digits, letters, keypad digits, the other named keys
    for (int m = 0; m < 8; ++m) {
        const std::string name = PadBindingName(mouse(m));
        // Buttons 0 to 4 have names, 5 to 7 do not.
        EXPECT_EQ(name.empty(), m >= 5);
        PadBinding b;
        if (!name.empty()) {
            EXPECT_TRUE(PadParseBindingName(name, b) && b == mouse(m));
        }
    }
    EXPECT_EQ(PadBindingName({kPadBindWheelUp, 0}), "WheelUp");
    EXPECT_EQ(PadBindingName({kPadBindWheelDown, 0}), "WheelDown");
    // "f9" does parse, to 290 + 8 = 298, but has no printed name. This is why such a key can be
    // played yet not saved.
    EXPECT_EQ(PadBindingName(key(298)), "");  // F9
    EXPECT_EQ(PadBindingName(key(280)), "");  // CapsLock
}

TEST(PadPresets, DefaultLists) {
    // Order is part of the result: both presets give cross the X key and Space, but in a different
    // order.
    EXPECT_EQ(PadDefaultBindings(0, 5), (std::vector<PadBinding>{key('X'), key(32)}));
    EXPECT_EQ(PadDefaultBindings(1, 5), (std::vector<PadBinding>{mouse(0), key(32), key('X')}));
    // An unknown preset number gives the lists of preset 0.
    EXPECT_EQ(PadDefaultBindings(7, 5), PadDefaultBindings(0, 5));
    EXPECT_EQ(PadDefaultBindings(1, 8), (std::vector<PadBinding>{{kPadBindWheelUp, 0}, key(340)}));
    EXPECT_EQ(PadDefaultBindings(1, 9), (std::vector<PadBinding>{{kPadBindWheelDown, 0}, key('R')}));
    EXPECT_TRUE(PadDefaultBindings(0, 24).empty());
    // In neither preset does an input use the right mouse button, so it is free unless the user
    // binds it.
    for (int preset : {0, 1})
        for (int i = 0; i < 24; ++i)
            for (const PadBinding& b : PadDefaultBindings(preset, i)) EXPECT_NE(b, mouse(1)) << i;
}

TEST_F(PadBindingsTest, ListKeepsFirstSeenOrderWithoutRepeats) {
    // The second "space" is a repeat, and the empty and unknown parts are skipped without failing
    // the list, which leaves Space, MouseLeft, X.
    EXPECT_EQ(PadParseBindingList("Space, MouseLeft,space,,nonsense, X"),
              (std::vector<PadBinding>{key(32), mouse(0), key('X')}));
    PadSetBindingText(5, "Space, MouseLeft, space");
    EXPECT_EQ(PadBindingText(5), "Space, MouseLeft");
    EXPECT_TRUE(PadBindingIsCustom(5));
    // Nothing in this text parses, so the custom list is removed and the text of preset 0 shows
    // again.
    PadSetBindingText(5, "nonsense, ,");
    EXPECT_FALSE(PadBindingIsCustom(5));
    EXPECT_EQ(PadBindingText(5), "X, Space");
    // Makes the input custom first, so that the empty text on the next call has something to
    // remove.
    PadSetBindingText(5, "Z");
    PadSetBindingText(5, "");
    EXPECT_FALSE(PadBindingIsCustom(5));
    // Input numbers end at 23: setting 24 does nothing and its text is empty.
    PadSetBindingText(24, "Z");
    EXPECT_EQ(PadBindingText(24), "");
}

TEST_F(PadBindingsTest, PresetSwitchAppliesToUncustomisedInputs) {
    PadSetControlPreset(1);
    EXPECT_EQ(PadBindingText(5), "MouseLeft, Space, X");
    EXPECT_EQ(PadEffectiveBindings()[5].front(), mouse(0));
    PadSetBindingText(5, "C");
    // A custom list replaces the preset's list as a whole; the keys of the preset are not kept
    // behind it.
    EXPECT_EQ(PadEffectiveBindings()[5], (std::vector<PadBinding>{key('C')}));
    // Goes back to the preset now chosen, 1, where the left mouse button comes first, not to
    // preset 0.
    PadResetBinding(5);
    EXPECT_EQ(PadEffectiveBindings()[5].front(), mouse(0));
}

TEST_F(PadBindingsTest, FunctionKeysPlayButAreNotSaved) {
    PadSetBindingText(7, "f9");
    EXPECT_EQ(PadEffectiveBindings()[7], (std::vector<PadBinding>{key(298)}));
    // The text is built from printed names and F9 has none. Saving uses names as well, so an input
    // with only such keys is left out altogether.
    EXPECT_EQ(PadBindingText(7), "");
    EXPECT_TRUE(serializePadBindings().empty());
    // Only the part with a name is saved, so F9 would be gone after saving and loading.
    PadSetBindingText(7, "f9, V");
    EXPECT_EQ(serializePadBindings().at("triangle"), "V");
}

TEST_F(PadBindingsTest, LoadInKeyOrderAndSerialise) {
    PadSetBindingText(0, "Z");  // cleared by the load
    PadLoadBindings({{"moveup", "W, Up"},
                     {"cross", "nonsense"},
                     {"jump", "Space"},
                     {"LS_UP", "K"},  // sorts before "moveup": "moveup" wins
                     {"r1", "MouseRight, WheelDown"}});
    // A load replaces the earlier bindings, so inputs it does not mention go back to the preset.
    EXPECT_FALSE(PadBindingIsCustom(0));
    EXPECT_FALSE(PadBindingIsCustom(5));
    // "LS_UP" and "moveup" both mean input 16. Capital L sorts before small m, so "moveup" is
    // applied last and its list replaces K.
    EXPECT_EQ(PadBindingText(16), "W, Up");
    const auto saved = serializePadBindings();
    // Saved under the main name and not the alias used for loading, with commas but no spaces.
    // "jump" names no input and "cross" had no usable key, so neither appears.
    EXPECT_EQ(saved, (std::map<std::string, std::string>{{"ls_up", "W,Up"}, {"r1", "MouseRight,WheelDown"}}));
    PadResetAllBindings();
    EXPECT_TRUE(serializePadBindings().empty());
}

TEST(PadCapture, FirstPressedInput) {
    PadHostInputFrame f;
    f.windowReady = true;
    f.focused = true;
    PadBinding b;
    // Starts as true so that the next call proves the flag is cleared when Escape was not pressed.
    bool esc = true;
    EXPECT_FALSE(PadCaptureHostInput(f, b, esc));
    EXPECT_FALSE(esc);
    // Escape cancels even when another key is in the same frame: A is not captured.
    f.keysPressed = {256, 'A'};
    EXPECT_FALSE(PadCaptureHostInput(f, b, esc));
    EXPECT_TRUE(esc);
    // Keys that cannot be saved are passed over, so the search goes on to the mouse buttons.
    f.keysPressed = {280, 290, 298, 301};  // CapsLock and function keys
    f.mousePressed[2] = true;
    EXPECT_TRUE(PadCaptureHostInput(f, b, esc));
    EXPECT_FALSE(esc);
    EXPECT_EQ(b, mouse(2));
    // Button 2 is still down, so this shows that keys come before the mouse. Among keys the first
    // in the list wins, not the lowest code.
    f.keysPressed = {'B', 'A'};
    EXPECT_TRUE(PadCaptureHostInput(f, b, esc));
    EXPECT_EQ(b, key('B'));
    // Keys and buttons are cleared because the wheel is only reached when neither gives a binding.
    f.keysPressed.clear();
    f.mousePressed[2] = false;
    f.wheel = -0.2f;
    EXPECT_TRUE(PadCaptureHostInput(f, b, esc));
    EXPECT_EQ(b, (PadBinding{kPadBindWheelDown, 0}));
    // Too small a turn to count, unlike the 0.2 above, so wheel jitter does not become a binding.
    f.wheel = 0.04f;
    EXPECT_FALSE(PadCaptureHostInput(f, b, esc));
    // Large enough to be captured in a focused window, so the refusal that follows comes from the
    // lost focus.
    f.wheel = 0.5f;
    f.focused = false;
    EXPECT_FALSE(PadCaptureHostInput(f, b, esc));
}

}  // namespace
