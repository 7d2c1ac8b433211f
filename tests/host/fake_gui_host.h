/*
 * Backs the GUI's host interface with plain public fields, so a test writes the input it wants and
 * the GUI code reads it back through the virtual getters. Held keys stay in their set until
 * released, while presses and releases sit in separate sets that nextFrame() empties, so a test
 * calls it between two frames. Cursor requests flow the other way and are recorded for the test to
 * check.
 */
#pragma once
// A GUI host whose input the test sets frame by frame, with no renderer.

#include <deque>
#include <filesystem>
#include <set>

#include "host/debugger/gui_backend.h"

namespace guitest {

// Host input the test sets frame by frame; edges last one frame.
class FakeGuiHost : public GuiHost {
public:
    bool focused = true, highDpi = false;
    float width = 800, height = 600, dpi = 1.0f, time = 1.0f / 60;
    std::set<int> down, pressed, released, mousePressedSet, mouseReleasedSet;
    std::deque<int> chars;
    float mx = 10, my = 20, wx = 0, wy = 0;
    bool pad = false;
    std::set<int> padDown;
    // gamepadAxis() indexes this array directly, so an axis code must lie in 0 to 5.
    float axes[6] = {};
    bool cursorShown = true;
    int cursor = -1, cursorCalls = 0;

    // The key enters both sets: keyPressed() and keyDown() agree in this frame, and after
    // nextFrame() only keyDown() still holds.
    void press(int key) { pressed.insert(key), down.insert(key); }
    void release(int key) { released.insert(key), down.erase(key); }
    // Held keys, queued characters and wheel values are left alone, so a test that wants one frame
    // of wheel movement zeroes wx and wy itself.
    void nextFrame() { pressed.clear(), released.clear(), mousePressedSet.clear(), mouseReleasedSet.clear(); }

    bool windowFocused() override { return focused; }
    bool windowHighDpi() override { return highDpi; }
    bool windowFullscreen() override { return false; }
    float displayWidth() override { return width; }
    float displayHeight() override { return height; }
    float dpiScaleX() override { return dpi; }
    float dpiScaleY() override { return dpi; }
    float frameTime() override { return time; }
    bool keyDown(int k) override { return down.count(k) != 0; }
    bool keyPressed(int k) override { return pressed.count(k) != 0; }
    bool keyReleased(int k) override { return released.count(k) != 0; }
    // Each call consumes one character, and 0 marks the end of the queue.
    int nextChar() override {
        if (chars.empty()) return 0;
        const int c = chars.front();
        chars.pop_front();
        return c;
    }
    float mouseX() override { return mx; }
    float mouseY() override { return my; }
    void setMousePosition(int, int) override {}
    bool mousePressed(int b) override { return mousePressedSet.count(b) != 0; }
    bool mouseReleased(int b) override { return mouseReleasedSet.count(b) != 0; }
    float wheelX() override { return wx; }
    float wheelY() override { return wy; }
    bool gamepadAvailable() override { return pad; }
    bool gamepadDown(int b) override { return padDown.count(b) != 0; }
    float gamepadAxis(int a) override { return axes[a]; }
    void showCursor(bool shown) override { cursorShown = shown; }
    void setCursor(int c) override { cursor = c, ++cursorCalls; }
    bool canDraw() override { return false; }
    // No icon font unless a test names one: the atlas is then the default font alone.
    std::filesystem::path iconFont;
    std::filesystem::path iconFontPath() override { return iconFont; }
};

}  // namespace guitest
