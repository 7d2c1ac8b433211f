#pragma once
// The debugger's Dear ImGui backend over the host layer: the context and its font
// atlas, the per-frame display, time and input feed (legacy IO: KeyMap, KeysDown,
// NavInputs), the OS cursor shape, the clipboard, and drawing the draw data through the
// host layer's batch with scissor rectangles. Everything runs on the main thread.

#include <array>
#include <cstdint>
#include <filesystem>

struct ImDrawData;

// What the backend reads of the host each frame. The default reads the host layer's
// window; tests give a fake.
class GuiHost {
public:
    virtual ~GuiHost() = default;
    virtual bool windowFocused() = 0;
    virtual bool windowHighDpi() = 0;
    virtual bool windowFullscreen() = 0;
    virtual float displayWidth() = 0;   // the monitor's size when fullscreen, else the window's
    virtual float displayHeight() = 0;
    virtual float dpiScaleX() = 0;
    virtual float dpiScaleY() = 0;
    virtual float frameTime() = 0;
    virtual bool keyDown(int key) = 0;
    virtual bool keyPressed(int key) = 0;
    virtual bool keyReleased(int key) = 0;
    virtual int nextChar() = 0;  // 0 when the frame's queue is empty
    virtual float mouseX() = 0;
    virtual float mouseY() = 0;
    virtual void setMousePosition(int x, int y) = 0;
    virtual bool mousePressed(int button) = 0;
    virtual bool mouseReleased(int button) = 0;
    virtual float wheelX() = 0;
    virtual float wheelY() = 0;
    virtual bool gamepadAvailable() = 0;  // pad 0
    virtual bool gamepadDown(int button) = 0;
    virtual float gamepadAxis(int axis) = 0;
    virtual void showCursor(bool shown) = 0;
    virtual void setCursor(int hostCursor) = 0;
    // False for a host without a GL context (the headless tests): the atlas is then
    // built but not uploaded and nothing is drawn.
    virtual bool canDraw() = 0;
    // The icon font merged into the default font; an empty path, a missing file or one
    // that is no TrueType font leaves the default font alone.
    virtual std::filesystem::path iconFontPath() { return installedIconFont(); }

    // The first icon font of the system's font packages that exists, else empty.
    static std::filesystem::path installedIconFont();
};

GuiHost& hostLayerGuiHost();

// Host key codes (GLFW's) that reach the GUI; 105 codes, every other code is 0.
const std::array<uint8_t, 349>& guiMappedKeys();
// The host cursor for a GUI cursor shape (ImGuiMouseCursor); the default cursor for a
// shape the table does not know.
int guiHostCursor(int shape);

void setupGuiBackend(bool dark);
void setupGuiBackend(bool dark, GuiHost& host);
void beginGuiFrame();
void endGuiFrame();
void shutdownGuiBackend();
bool guiBackendActive();

void renderGuiDrawData(ImDrawData* data);
