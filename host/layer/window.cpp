// Window, GL context, frame limiter, event poll, keyboard/mouse/gamepad input, monitors,
// clipboard and cursors over GLFW 3.3.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "host/layer/layer_internal.h"

namespace hostlayer {

namespace {

// Bounds the key queue and the character queue alike: a 33rd press or character within one poll is
// dropped.
constexpr int kMaxQueued = 32;

// The single instance `g` holds everything here without a lock. GLFW callbacks write the raw
// values, pollInputEvents turns them into one snapshot per frame, and the public getters mostly
// read that snapshot, so input stays constant between two EndDrawing calls.
struct WindowState {
    GLFWwindow* window = nullptr;
    bool glfwUp = false;
    unsigned int configFlags = 0;
    unsigned int stateFlags = 0;  // FLAG_* that currently hold
    int exitKey = KEY_ESCAPE;
    bool focused = false;

    ButtonLatch<MAX_KEYBOARD_KEYS> keys;
    ButtonLatch<MAX_MOUSE_BUTTONS> mouse;
    std::vector<int> keyQueue;
    std::size_t keyQueueRead = 0;
    std::vector<int> charQueue;
    std::size_t charQueueRead = 0;
    // Filled by onChar while events are pumped, then copied to charQueue, which is the one callers
    // read from.
    std::vector<int> pendingChars;
    Vector2 mousePos;
    Vector2 mousePrev;
    Vector2 wheelAccum;
    Vector2 wheel;

    std::array<bool, MAX_GAMEPADS> padPresent{};
    std::array<GamepadFrame, MAX_GAMEPADS> padNow{};
    std::array<GamepadFrame, MAX_GAMEPADS> padPrev{};
    std::array<std::string, MAX_GAMEPADS> padNames{};

    // Zero switches the limiter off.
    std::int64_t periodNs = 0;
    // Zero means no frame grid exists yet, so the next frame starts one.
    std::int64_t deadlineNs = 0;
    std::int64_t lastFrameEndNs = 0;
    float frameTime = 0.0f;

    // Window geometry and monitor modes, kept from GLFW's callbacks: querying them from
    // the X server costs a round trip each, and the host loop asks every frame.
    int winX = 0, winY = 0, winW = 0, winH = 0, fbW = 0, fbH = 0;
    struct MonitorInfo {
        GLFWmonitor* handle;
        Rectangle rect;
        int refresh;
    };
    std::vector<MonitorInfo> monitors;
    bool monitorsValid = false;

    // The windowed rectangle, captured on entering borderless mode and put back on leaving it.
    int savedX = 0, savedY = 0, savedW = 0, savedH = 0;
    // Indexed by the MOUSE_CURSOR_* value and filled on first use; a null slot has not been
    // created.
    std::array<GLFWcursor*, 11> cursors{};
    int cursorShape = MOUSE_CURSOR_DEFAULT;
};

WindowState g;
int g_traceLevel = LOG_INFO;

std::int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// With 16.6 ms left this sleeps about 14.6 ms, yields through most of the last 2 ms and spins for
// the final 0.25 ms. The remaining time is measured again on each pass, so an early or late
// wake-up corrects itself, and a deadline already past returns at once.
void waitUntilNs(std::int64_t deadline) {
    // Coarse sleeps while far away, then yield, then spin: the OS sleep overshoots by up
    // to a millisecond or so, which would show as pacing jitter.
    for (;;) {
        const std::int64_t remaining = deadline - steadyNs();
        if (remaining <= 0) return;
        if (remaining > 2'500'000) {
            std::this_thread::sleep_for(std::chrono::nanoseconds(remaining - 2'000'000));
        } else if (remaining > 250'000) {
            std::this_thread::yield();
        }
    }
}

void onGlfwError(int code, const char* text) {
    TraceLog(LOG_WARNING, "GLFW: error %d: %s", code, text ? text : "");
}

// Key repeats match neither branch, so holding a key does not count as new presses.
void onKey(GLFWwindow*, int key, int, int action, int) {
    if (action == GLFW_PRESS) {
        g.keys.onPress(key);
        // With KEY_NULL as the exit key the shortcut is off. The window is only marked for
        // closing; the host loop sees it through WindowShouldClose.
        if (key == g.exitKey && key != KEY_NULL && g.window) glfwSetWindowShouldClose(g.window, GLFW_TRUE);
    } else if (action == GLFW_RELEASE) {
        g.keys.onRelease(key);
    }
}

void onChar(GLFWwindow*, unsigned int codepoint) {
    if (g.pendingChars.size() < kMaxQueued) g.pendingChars.push_back(static_cast<int>(codepoint));
}

void onMouseButton(GLFWwindow*, int button, int action, int) {
    if (action == GLFW_PRESS) g.mouse.onPress(button);
    else if (action == GLFW_RELEASE) g.mouse.onRelease(button);
}

// One poll can deliver several scroll events, so they are summed: two notches of 1.0 give a wheel
// value of 2.0 for that frame.
void onScroll(GLFWwindow*, double x, double y) {
    g.wheelAccum.x += static_cast<float>(x);
    g.wheelAccum.y += static_cast<float>(y);
}

void onFocus(GLFWwindow*, int focused) { g.focused = focused != 0; }

void onWindowPos(GLFWwindow*, int x, int y) {
    g.winX = x;
    g.winY = y;
}

void onWindowSize(GLFWwindow*, int w, int h) {
    g.winW = w;
    g.winH = h;
}

void onFramebufferSize(GLFWwindow*, int w, int h) {
    g.fbW = w;
    g.fbH = h;
}

// Only marks the list stale. monitorList rebuilds it on the next request, which also replaces
// handles of monitors that were unplugged.
void onMonitor(GLFWmonitor*, int) { g.monitorsValid = false; }

// Called after this code moves or resizes the window itself. The matching callbacks may not arrive
// until a later poll, and the size getters would return old values until then.
void queryGeometry() {
    glfwGetWindowPos(g.window, &g.winX, &g.winY);
    glfwGetWindowSize(g.window, &g.winW, &g.winH);
    glfwGetFramebufferSize(g.window, &g.fbW, &g.fbH);
}

// The reference, and pointers that monitorInfo takes from it, hold only until the next rebuild, so
// callers should use them at once and not store them.
const std::vector<WindowState::MonitorInfo>& monitorList() {
    if (!g.monitorsValid) {
        g.monitors.clear();
        int count = 0;
        GLFWmonitor** list = g.glfwUp ? glfwGetMonitors(&count) : nullptr;
        for (int i = 0; list && i < count; ++i) {
            int x = 0, y = 0;
            glfwGetMonitorPos(list[i], &x, &y);
            // A monitor without a readable mode stays in the list with zero size and refresh,
            // which keeps the indexes in step with GLFW's order.
            const GLFWvidmode* mode = glfwGetVideoMode(list[i]);
            g.monitors.push_back(WindowState::MonitorInfo{
                list[i],
                Rectangle{static_cast<float>(x), static_cast<float>(y), mode ? static_cast<float>(mode->width) : 0.0f,
                          mode ? static_cast<float>(mode->height) : 0.0f},
                mode ? mode->refreshRate : 0});
        }
        // While GLFW is down the empty result is not cached as valid, so the first call after
        // start-up enumerates the monitors.
        g.monitorsValid = g.glfwUp;
    }
    return g.monitors;
}

const WindowState::MonitorInfo* monitorInfo(int index) {
    const auto& list = monitorList();
    if (index < 0 || index >= static_cast<int>(list.size())) return nullptr;
    return &list[static_cast<std::size_t>(index)];
}

bool ensureGlfw() {
    if (g.glfwUp) return true;
    // Allowed before glfwInit, and set first so that the reason for a failed start reaches the
    // log.
    glfwSetErrorCallback(onGlfwError);
    if (glfwInit() != GLFW_TRUE) return false;
    g.glfwUp = true;
    g.monitorsValid = false;
    glfwSetMonitorCallback(onMonitor);
    return true;
}

void pollGamepads() {
    for (int i = 0; i < MAX_GAMEPADS; ++i) {
        // The old frame must be saved before the new one is read: the pressed and released queries
        // compare the two.
        g.padPrev[i] = g.padNow[i];
        const int jid = GLFW_JOYSTICK_1 + i;
        GLFWgamepadstate state{};
        // A joystick for which GLFW has no gamepad mapping counts as absent.
        if (glfwJoystickIsGamepad(jid) == GLFW_TRUE && glfwGetGamepadState(jid, &state) == GLFW_TRUE) {
            g.padPresent[i] = true;
            g.padNow[i] = MapGlfwGamepadState(state.buttons, state.axes);
            const char* name = glfwGetGamepadName(jid);
            // Copied because GLFW's string lasts only while the pad stays connected.
            g.padNames[i] = name ? name : "";
        } else {
            g.padPresent[i] = false;
            g.padNow[i] = GamepadFrame{};
            g.padNames[i].clear();
        }
    }
}

// Runs at the end of a frame. The accumulators are cleared before glfwPollEvents because the
// callbacks fill them during that call, and the latches, queues and wheel are published after it.
// Moving a step across that call would lose events or delay them by a frame.
void pollInputEvents() {
    g.wheelAccum = Vector2{};
    g.pendingChars.clear();
    glfwPollEvents();
    g.keys.poll();
    g.mouse.poll();

    g.keyQueue.clear();
    g.keyQueueRead = 0;
    // Starts at 1 because GetKeyPressed returns 0 for an empty queue. Keys pressed within the same
    // poll come out in key code order, not in the order they were struck.
    for (int k = 1; k < MAX_KEYBOARD_KEYS; ++k) {
        if (g.keys.pressed(k) && g.keyQueue.size() < kMaxQueued) g.keyQueue.push_back(k);
    }
    g.charQueue = g.pendingChars;
    // Characters left unread from the previous frame are gone: the copy above replaced them.
    g.charQueueRead = 0;

    g.wheel = g.wheelAccum;
    // Saved before the new position is read, so GetMouseDelta covers exactly one poll.
    g.mousePrev = g.mousePos;
    double x = 0, y = 0;
    glfwGetCursorPos(g.window, &x, &y);
    g.mousePos = Vector2{static_cast<float>(x), static_cast<float>(y)};
    pollGamepads();
}

// Must run before glfwTerminate, which frees cursors too and would leave these pointers dangling.
// Nulling the slots lets a later window create them again.
void destroyCursors() {
    for (auto& c : g.cursors) {
        if (c) glfwDestroyCursor(c);
        c = nullptr;
    }
}

}  // namespace

// ---------------------------------------------------------------- pure helpers

int MapGlfwGamepadButton(int glfwButton) {
    // Indexed by GLFW's gamepad button number, so the row order is fixed by GLFW: its button 11,
    // d-pad up, gives GAMEPAD_BUTTON_LEFT_FACE_UP.
    static constexpr int kTable[15] = {
        GAMEPAD_BUTTON_RIGHT_FACE_DOWN,   // A / cross
        GAMEPAD_BUTTON_RIGHT_FACE_RIGHT,  // B / circle
        GAMEPAD_BUTTON_RIGHT_FACE_LEFT,   // X / square
        GAMEPAD_BUTTON_RIGHT_FACE_UP,     // Y / triangle
        GAMEPAD_BUTTON_LEFT_TRIGGER_1,    // left bumper
        GAMEPAD_BUTTON_RIGHT_TRIGGER_1,   // right bumper
        GAMEPAD_BUTTON_MIDDLE_LEFT,       // back / select
        GAMEPAD_BUTTON_MIDDLE_RIGHT,      // start
        GAMEPAD_BUTTON_MIDDLE,            // guide
        GAMEPAD_BUTTON_LEFT_THUMB,
        GAMEPAD_BUTTON_RIGHT_THUMB,
        GAMEPAD_BUTTON_LEFT_FACE_UP,      // d-pad
        GAMEPAD_BUTTON_LEFT_FACE_RIGHT,
        GAMEPAD_BUTTON_LEFT_FACE_DOWN,
        GAMEPAD_BUTTON_LEFT_FACE_LEFT,
    };
    if (glfwButton < 0 || glfwButton >= 15) return GAMEPAD_BUTTON_UNKNOWN;
    return kTable[glfwButton];
}

// Pure translation without GLFW calls: the caller supplies all 15 buttons and 6 axes.
GamepadFrame MapGlfwGamepadState(const unsigned char glfwButtons[15], const float glfwAxes[6]) {
    GamepadFrame frame;
    for (int b = 0; b < 15; ++b) {
        if (glfwButtons[b]) frame.buttons[MapGlfwGamepadButton(b)] = true;
    }
    frame.buttons[GAMEPAD_BUTTON_UNKNOWN] = false;
    for (int a = 0; a < MAX_GAMEPAD_AXES; ++a) {
        // Axes are copied index for index, so the host's axis numbers must follow GLFW's order and
        // MAX_GAMEPAD_AXES must not exceed 6.
        const float v = glfwAxes[a];
        // The finite check comes first because clamp would let a NaN through.
        frame.axes[a] = std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f;
    }
    // GLFW reports the second triggers only as axes.
    frame.buttons[GAMEPAD_BUTTON_LEFT_TRIGGER_2] = frame.axes[GAMEPAD_AXIS_LEFT_TRIGGER] > 0.1f;
    // GLFW's trigger axes rest at -1 and reach +1 when fully pulled, so the 0.1 threshold lies at
    // about 55% of the travel.
    frame.buttons[GAMEPAD_BUTTON_RIGHT_TRIGGER_2] = frame.axes[GAMEPAD_AXIS_RIGHT_TRIGGER] > 0.1f;
    return frame;
}

// Picks the monitor containing the window's centre, or else the one nearest to it. With two
// 1920-wide monitors side by side, a 400-wide window at x = 1800 has its centre at 2000 and
// belongs to the second, although part of it is still on the first.
int PickMonitorForWindow(const Rectangle* monitors, int count, Rectangle window) {
    if (!monitors || count <= 0) return 0;
    const float cx = window.x + window.width * 0.5f;
    const float cy = window.y + window.height * 0.5f;
    int best = 0;
    float bestDistance = std::numeric_limits<float>::infinity();
    for (int i = 0; i < count; ++i) {
        const Rectangle& m = monitors[i];
        // Distance from the centre to the rectangle along one axis, zero when it lies within the
        // span.
        const float dx = cx < m.x ? m.x - cx : (cx >= m.x + m.width ? cx - (m.x + m.width) : 0.0f);
        const float dy = cy < m.y ? m.y - cy : (cy >= m.y + m.height ? cy - (m.y + m.height) : 0.0f);
        const float d = dx * dx + dy * dy;
        if (d == 0.0f) return i;
        // The strict comparison keeps the lower index when two monitors are equally far away.
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    return best;
}

// Adds the period to the previous deadline, not to the current time, so small overshoots do not
// build up. With a 16 ms period and a previous deadline at 100 ms, a frame finished at 110 waits
// until 116, while one finished at 120 gets 120 and does not wait.
std::int64_t NextFrameDeadline(std::int64_t previousDeadline, std::int64_t now, std::int64_t period) {
    if (period <= 0) return now;
    // The first limited frame has no grid to follow and gets one full period from now.
    if (previousDeadline <= 0) return now + period;
    const std::int64_t next = previousDeadline + period;
    // A late frame restarts the grid: catching up would make the next frame short, a
    // second pacing error right after the first.
    if (next <= now) return now;
    return next;
}

// ---------------------------------------------------------------- logging

void SetTraceLogLevel(int level) {
    g_traceLevel = level;
    // The image files warn on their own, below the host layer, by the same level.
    setImageFileWarnings(level <= LOG_WARNING);
}

// Adds the newline itself, so formats leave it out. Levels below LOG_WARNING share the INFO tag,
// and a null format prints nothing.
void TraceLog(int level, const char* format, ...) {
    if (level < g_traceLevel || !format) return;
    const char* tag = level >= LOG_ERROR ? "ERROR" : level == LOG_WARNING ? "WARNING" : "INFO";
    std::fprintf(stderr, "%s: ", tag);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

// ---------------------------------------------------------------- window

namespace detail {
// Null before InitWindow succeeds and after CloseWindow.
GLFWwindow* window() { return g.window; }
}  // namespace detail

// Only stored: the flags take effect in the next InitWindow and do not touch an open window.
void SetConfigFlags(unsigned int flags) { g.configFlags = flags; }

// Failure is reported by leaving `g.window` null, which IsWindowReady exposes. GLFW may stay
// initialised after a failed attempt; CloseWindow still shuts it down. A call while a window is
// open does nothing.
void InitWindow(int width, int height, const char* title) {
    if (g.window) return;
    if (!ensureGlfw()) {
        TraceLog(LOG_WARNING, "WINDOW: GLFW could not start (no display?)");
        return;
    }
    // Hints persist in GLFW between window creations, so they are reset before the ones needed
    // here are set.
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    // macOS grants a 3.3 core context only with this hint.
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_RESIZABLE, (g.configFlags & FLAG_WINDOW_RESIZABLE) ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_VISIBLE, (g.configFlags & FLAG_WINDOW_HIDDEN) ? GLFW_FALSE : GLFW_TRUE);
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, (g.configFlags & FLAG_WINDOW_HIGHDPI) ? GLFW_TRUE : GLFW_FALSE);
    // GLFW rejects window sizes below 1.
    width = std::max(width, 1);
    height = std::max(height, 1);
    g.window = glfwCreateWindow(width, height, title ? title : "", nullptr, nullptr);
    if (!g.window) {
        TraceLog(LOG_WARNING, "WINDOW: could not open a window with an OpenGL 3.3 core context");
        return;
    }
    // GL functions can be loaded, and the swap interval set, only with a current context, so this
    // comes before both.
    glfwMakeContextCurrent(g.window);
    if (!detail::loadGl() || !detail::drawInit()) {
        // Drawing is shut down while the context still exists; destroying the window takes the
        // context with it.
        detail::drawShutdown();
        glfwDestroyWindow(g.window);
        g.window = nullptr;
        return;
    }
    // FLAG_BORDERLESS_WINDOWED_MODE is masked out because only ToggleBorderlessWindowed enters
    // that mode. Recording it here would make the first toggle try to restore a rectangle that was
    // never saved.
    g.stateFlags = g.configFlags & (FLAG_WINDOW_RESIZABLE | FLAG_WINDOW_HIDDEN | FLAG_WINDOW_HIGHDPI | FLAG_VSYNC_HINT);
    glfwSwapInterval((g.configFlags & FLAG_VSYNC_HINT) ? 1 : 0);

    glfwSetKeyCallback(g.window, onKey);
    glfwSetCharCallback(g.window, onChar);
    glfwSetMouseButtonCallback(g.window, onMouseButton);
    glfwSetScrollCallback(g.window, onScroll);
    glfwSetWindowFocusCallback(g.window, onFocus);
    glfwSetWindowPosCallback(g.window, onWindowPos);
    glfwSetWindowSizeCallback(g.window, onWindowSize);
    glfwSetFramebufferSizeCallback(g.window, onFramebufferSize);
    // The callbacks were not yet installed when the window was created, so the starting geometry
    // and focus are read directly.
    queryGeometry();
    g.focused = glfwGetWindowAttrib(g.window, GLFW_FOCUSED) == GLFW_TRUE;
    g.keys.reset();
    g.mouse.reset();
    // This overrides an earlier SetExitKey call, so a custom exit key has to be set after the
    // window opens.
    g.exitKey = KEY_ESCAPE;
    double x = 0, y = 0;
    glfwGetCursorPos(g.window, &x, &y);
    // Both positions start equal, so the first delta is zero wherever the pointer happens to be.
    g.mousePos = g.mousePrev = Vector2{static_cast<float>(x), static_cast<float>(y)};
    glfwSetTime(0.0);
    g.lastFrameEndNs = steadyNs();
    g.deadlineNs = 0;
}

// Tears down in reverse order: drawing resources while the context is alive, then cursors and
// window, then GLFW. The state is cleared so that InitWindow can be called again, and a call
// without a window is harmless.
void CloseWindow() {
    if (g.window) {
        detail::drawShutdown();
        destroyCursors();
        glfwDestroyWindow(g.window);
        g.window = nullptr;
    }
    if (g.glfwUp) {
        glfwTerminate();
        g.glfwUp = false;
    }
    g.monitors.clear();
    g.monitorsValid = false;
    g.winX = g.winY = g.winW = g.winH = g.fbW = g.fbH = 0;
    g.stateFlags = 0;
    g.focused = false;
    g.keys.reset();
    g.mouse.reset();
    g.padPresent.fill(false);
}

bool IsWindowReady() { return g.window != nullptr; }

// Without a window the answer is true, so a loop running until this holds ends at once if
// InitWindow failed.
bool WindowShouldClose() { return g.window ? glfwWindowShouldClose(g.window) == GLFW_TRUE : true; }

void SetExitKey(int key) { g.exitKey = key; }

bool IsWindowFocused() { return g.window && g.focused; }

// Borderless mode does not count, since it leaves the window without a GLFW monitor.
bool IsWindowFullscreen() { return g.window && glfwGetWindowMonitor(g.window) != nullptr; }

// With several bits passed, all of them must hold.
bool IsWindowState(unsigned int flag) { return g.window && (g.stateFlags & flag) == flag; }

// Only vsync and borderless mode can change on an open window; other flags are ignored here and in
// ClearWindowState. The current state is checked before the toggle, so setting borderless twice
// does not switch it back off.
void SetWindowState(unsigned int flags) {
    if (!g.window) return;
    if (flags & FLAG_VSYNC_HINT) {
        glfwSwapInterval(1);
        g.stateFlags |= FLAG_VSYNC_HINT;
    }
    if ((flags & FLAG_BORDERLESS_WINDOWED_MODE) && !(g.stateFlags & FLAG_BORDERLESS_WINDOWED_MODE)) {
        ToggleBorderlessWindowed();
    }
}

void ClearWindowState(unsigned int flags) {
    if (!g.window) return;
    if (flags & FLAG_VSYNC_HINT) {
        glfwSwapInterval(0);
        g.stateFlags &= ~FLAG_VSYNC_HINT;
    }
    if ((flags & FLAG_BORDERLESS_WINDOWED_MODE) && (g.stateFlags & FLAG_BORDERLESS_WINDOWED_MODE)) {
        ToggleBorderlessWindowed();
    }
}

void ToggleBorderlessWindowed() {
    if (!g.window) return;
    if (!(g.stateFlags & FLAG_BORDERLESS_WINDOWED_MODE)) {
        // The target is the monitor under the window's centre, so the window goes borderless on
        // the screen where it already is.
        const WindowState::MonitorInfo* monitor = monitorInfo(GetCurrentMonitor());
        if (!monitor || monitor->rect.width < 1 || monitor->rect.height < 1) {
            TraceLog(LOG_WARNING, "WINDOW: no monitor for borderless mode");
            return;
        }
        // Saved before the decoration is removed, while the values still describe the normal
        // window.
        queryGeometry();
        g.savedX = g.winX;
        g.savedY = g.winY;
        g.savedW = g.winW;
        g.savedH = g.winH;
        glfwSetWindowAttrib(g.window, GLFW_DECORATED, GLFW_FALSE);
        // The null monitor keeps this an ordinary window sized to cover the screen, not exclusive
        // full screen, so no video mode is changed.
        glfwSetWindowMonitor(g.window, nullptr, static_cast<int>(monitor->rect.x), static_cast<int>(monitor->rect.y),
                             static_cast<int>(monitor->rect.width), static_cast<int>(monitor->rect.height),
                             GLFW_DONT_CARE);
        queryGeometry();
        g.stateFlags |= FLAG_BORDERLESS_WINDOWED_MODE;
    } else {
        glfwSetWindowAttrib(g.window, GLFW_DECORATED, GLFW_TRUE);
        glfwSetWindowMonitor(g.window, nullptr, g.savedX, g.savedY, std::max(g.savedW, 1),
                             std::max(g.savedH, 1), GLFW_DONT_CARE);
        queryGeometry();
        g.stateFlags &= ~FLAG_BORDERLESS_WINDOWED_MODE;
    }
}

void SetWindowTitle(const char* title) {
    if (g.window) glfwSetWindowTitle(g.window, title ? title : "");
}

void SetWindowSize(int width, int height) {
    if (!g.window) return;
    glfwSetWindowSize(g.window, std::max(width, 1), std::max(height, 1));
    queryGeometry();
}

void SetWindowPosition(int x, int y) {
    if (!g.window) return;
    glfwSetWindowPos(g.window, x, y);
    queryGeometry();
}

Vector2 GetWindowPosition() {
    if (!g.window) return Vector2{};
    return Vector2{static_cast<float>(g.winX), static_cast<float>(g.winY)};
}

// Gives a scale of 1 on both axes when there is no window.
Vector2 GetWindowScaleDPI() {
    float x = 1.0f, y = 1.0f;
    if (g.window) glfwGetWindowContentScale(g.window, &x, &y);
    return Vector2{x, y};
}

// Window size is in screen coordinates and render size in framebuffer pixels. They can differ on
// high-DPI displays: at a scale of 2, a 1280-wide window may have a 2560-wide framebuffer.
int GetScreenWidth() { return g.window ? g.winW : 0; }
int GetScreenHeight() { return g.window ? g.winH : 0; }
int GetRenderWidth() { return g.window ? g.fbW : 0; }
int GetRenderHeight() { return g.window ? g.fbH : 0; }

// ---------------------------------------------------------------- monitors

int GetMonitorCount() { return static_cast<int>(monitorList().size()); }

// Returns 0 also when no monitor is known, so the index alone does not prove that one exists;
// monitorInfo returns null in that case.
int GetCurrentMonitor() {
    const auto& list = monitorList();
    if (list.empty()) return 0;
    if (g.window) {
        // In exclusive full screen GLFW knows the monitor, so its handle is matched before falling
        // back to geometry.
        if (GLFWmonitor* full = glfwGetWindowMonitor(g.window)) {
            for (std::size_t i = 0; i < list.size(); ++i) if (list[i].handle == full) return static_cast<int>(i);
        }
    }
    std::vector<Rectangle> rects;
    for (const auto& m : list) rects.push_back(m.rect);
    const Rectangle win{static_cast<float>(g.winX), static_cast<float>(g.winY), static_cast<float>(g.winW),
                        static_cast<float>(g.winH)};
    return PickMonitorForWindow(rects.data(), static_cast<int>(rects.size()), win);
}

int GetMonitorWidth(int monitor) {
    const auto* m = monitorInfo(monitor);
    return m ? static_cast<int>(m->rect.width) : 0;
}

int GetMonitorHeight(int monitor) {
    const auto* m = monitorInfo(monitor);
    return m ? static_cast<int>(m->rect.height) : 0;
}

int GetMonitorRefreshRate(int monitor) {
    const auto* m = monitorInfo(monitor);
    return m ? m->refresh : 0;
}

Vector2 GetMonitorPosition(int monitor) {
    const auto* m = monitorInfo(monitor);
    return m ? Vector2{m->rect.x, m->rect.y} : Vector2{};
}


// ---------------------------------------------------------------- timing and frames

void SetTargetFPS(int fps) {
    // Integer division: 60 gives 16,666,666 ns. Zero or a negative value turns the limiter off.
    g.periodNs = fps > 0 ? 1'000'000'000LL / fps : 0;
    // Drops the old grid, whose deadlines were spaced by the previous period.
    g.deadlineNs = 0;
}

float GetFrameTime() { return g.frameTime; }

// Seconds since InitWindow, which sets GLFW's timer to zero.
double GetTime() { return g.glfwUp ? glfwGetTime() : 0.0; }


void BeginDrawing() {
    if (g.window) detail::drawBeginFrame();
}

// Finishes a frame in a fixed order: flush, swap, wait, measure, poll. Input is read after the
// wait so that the next frame works with the newest state instead of one that aged during the
// sleep.
void EndDrawing() {
    if (!g.window) return;
    detail::drawFlush();
    glfwSwapBuffers(g.window);
    if (g.periodNs > 0) {
        // The clock is read after the swap, so time spent blocking on vsync counts towards the
        // period and is not waited for twice.
        g.deadlineNs = NextFrameDeadline(g.deadlineNs, steadyNs(), g.periodNs);
        waitUntilNs(g.deadlineNs);
    }
    const std::int64_t now = steadyNs();
    // Includes the limiter's wait. Subtracting as integers first keeps nanosecond precision that a
    // large clock value would lose as a float.
    g.frameTime = static_cast<float>(static_cast<double>(now - g.lastFrameEndNs) * 1e-9);
    g.lastFrameEndNs = now;
    pollInputEvents();
}

// ---------------------------------------------------------------- clipboard and cursors

void SetClipboardText(const char* text) {
    if (!g.glfwUp) return;
    // GLFW 3.3 accepts a null window here, so only GLFW itself has to be running.
    glfwSetClipboardString(g.window, text ? text : "");
}

// The text belongs to GLFW and lasts until the next clipboard call or shutdown, so callers that
// keep it must copy it. Null when the clipboard holds no text.
const char* GetClipboardText() {
    if (!g.glfwUp) return nullptr;
    return glfwGetClipboardString(g.window);
}

void ShowCursor() {
    if (g.window) glfwSetInputMode(g.window, GLFW_CURSOR, GLFW_CURSOR_NORMAL);
}

void HideCursor() {
    if (g.window) glfwSetInputMode(g.window, GLFW_CURSOR, GLFW_CURSOR_HIDDEN);
}

// True for both the hidden and the disabled cursor mode.
bool IsCursorHidden() {
    return g.window && glfwGetInputMode(g.window, GLFW_CURSOR) != GLFW_CURSOR_NORMAL;
}

void EnableCursor() {
    if (!g.window) return;
    glfwSetInputMode(g.window, GLFW_CURSOR, GLFW_CURSOR_NORMAL);
    if (glfwRawMouseMotionSupported()) glfwSetInputMode(g.window, GLFW_RAW_MOUSE_MOTION, GLFW_FALSE);
}

void DisableCursor() {
    if (!g.window) return;
    glfwSetInputMode(g.window, GLFW_CURSOR, GLFW_CURSOR_DISABLED);
    // Raw motion acts only while the cursor is disabled, so the two settings are switched together
    // here and in EnableCursor.
    if (glfwRawMouseMotionSupported()) glfwSetInputMode(g.window, GLFW_RAW_MOUSE_MOTION, GLFW_TRUE);
    // Going through SetMousePosition also clears the delta, so a jump caused by capturing the
    // cursor does not look like motion.
    SetMousePosition(GetScreenWidth() / 2, GetScreenHeight() / 2);
}

void SetMouseCursor(int cursor) {
    if (!g.window) return;
    int shape = 0;
    switch (cursor) {
        case MOUSE_CURSOR_ARROW: shape = GLFW_ARROW_CURSOR; break;
        case MOUSE_CURSOR_IBEAM: shape = GLFW_IBEAM_CURSOR; break;
        case MOUSE_CURSOR_CROSSHAIR: shape = GLFW_CROSSHAIR_CURSOR; break;
        case MOUSE_CURSOR_POINTING_HAND: shape = GLFW_HAND_CURSOR; break;
        case MOUSE_CURSOR_RESIZE_EW: shape = GLFW_HRESIZE_CURSOR; break;
        case MOUSE_CURSOR_RESIZE_NS: shape = GLFW_VRESIZE_CURSOR; break;
        default: shape = 0; break;  // GLFW 3.3 has no diagonal, all-way or not-allowed shapes
    }
    g.cursorShape = cursor;
    if (shape == 0) {
        glfwSetCursor(g.window, nullptr);
        return;
    }
    // Only the cases named above get this far, which keeps the index in range; another case needs
    // a value below the array size of 11.
    GLFWcursor*& slot = g.cursors[static_cast<std::size_t>(cursor)];
    // If creation fails the slot stays null: GLFW then shows the default arrow, and the next call
    // tries again.
    if (!slot) slot = glfwCreateStandardCursor(shape);
    glfwSetCursor(g.window, slot);
}

// ---------------------------------------------------------------- keyboard and mouse

bool IsKeyPressed(int key) { return g.window && g.keys.pressed(key); }
bool IsKeyDown(int key) { return g.window && g.keys.down(key); }
bool IsKeyReleased(int key) { return g.window && g.keys.released(key); }

// Each call consumes one entry, so callers loop until 0 to get every key pressed in this frame.
// GetCharPressed works the same way.
int GetKeyPressed() {
    if (g.keyQueueRead >= g.keyQueue.size()) return 0;
    return g.keyQueue[g.keyQueueRead++];
}

int GetCharPressed() {
    if (g.charQueueRead >= g.charQueue.size()) return 0;
    return g.charQueue[g.charQueueRead++];
}

bool IsMouseButtonPressed(int button) { return g.window && g.mouse.pressed(button); }
bool IsMouseButtonDown(int button) { return g.window && g.mouse.down(button); }
bool IsMouseButtonReleased(int button) { return g.window && g.mouse.released(button); }

Vector2 GetMousePosition() { return g.mousePos; }

Vector2 GetMouseDelta() {
    return Vector2{g.mousePos.x - g.mousePrev.x, g.mousePos.y - g.mousePrev.y};
}

void SetMousePosition(int x, int y) {
    if (!g.window) return;
    glfwSetCursorPos(g.window, x, y);  // GLFW ignores this while the window has no focus
    // A programmatic move is not user motion: no delta on the next frame.
    double px = 0, py = 0;
    // Read back instead of trusting x and y, since the request may have had no effect.
    glfwGetCursorPos(g.window, &px, &py);
    g.mousePos = g.mousePrev = Vector2{static_cast<float>(px), static_cast<float>(py)};
}

// Reports the axis that moved further, sign included: x = -2 with y = 1 gives -2. Equal amounts
// give y.
float GetMouseWheelMove() {
    return std::fabs(g.wheel.x) > std::fabs(g.wheel.y) ? g.wheel.x : g.wheel.y;
}

Vector2 GetMouseWheelMoveV() { return g.wheel; }

// ---------------------------------------------------------------- gamepads

bool IsGamepadAvailable(int gamepad) {
    return g.window && gamepad >= 0 && gamepad < MAX_GAMEPADS && g.padPresent[gamepad];
}

// The pointer refers to stored text that each poll rewrites, so it should not be kept beyond the
// frame.
const char* GetGamepadName(int gamepad) {
    if (!IsGamepadAvailable(gamepad)) return nullptr;
    return g.padNames[gamepad].c_str();
}

namespace {
// Guards the array indexing in the three button queries, which test it first.
bool validButton(int gamepad, int button) {
    return IsGamepadAvailable(gamepad) && button > GAMEPAD_BUTTON_UNKNOWN && button < MAX_GAMEPAD_BUTTONS;
}
}  // namespace

bool IsGamepadButtonPressed(int gamepad, int button) {
    return validButton(gamepad, button) && g.padNow[gamepad].buttons[button] && !g.padPrev[gamepad].buttons[button];
}

bool IsGamepadButtonDown(int gamepad, int button) {
    return validButton(gamepad, button) && g.padNow[gamepad].buttons[button];
}

// A pad unplugged with a button held reports no release, because the availability test fails
// first.
bool IsGamepadButtonReleased(int gamepad, int button) {
    return validButton(gamepad, button) && !g.padNow[gamepad].buttons[button] && g.padPrev[gamepad].buttons[button];
}

float GetGamepadAxisMovement(int gamepad, int axis) {
    if (!IsGamepadAvailable(gamepad) || axis < 0 || axis >= MAX_GAMEPAD_AXES) return 0.0f;
    return g.padNow[gamepad].axes[axis];
}

}  // namespace hostlayer
