/*
 * Connects Dear ImGui to the host window layer: it feeds window size, time and input into ImGuiIO
 * and draws the resulting triangle lists. Call setupGuiBackend first, then beginGuiFrame, the
 * widgets and endGuiFrame for each frame, and shutdownGuiBackend last. The context, font texture
 * and last known focus and cursor are kept in one file-wide state without a lock, so the calls
 * belong on one thread. Window and input queries go through a borrowed GuiHost, while drawing and
 * the clipboard call the host layer directly.
 */
#include "host/debugger/gui_backend.h"

#include <imgui.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "host/layer/host_layer.h"

namespace hl = hostlayer;

namespace {

// One past the last real cursor shape, so it equals none of them and the first frame after set-up
// applies its cursor.
constexpr int kNoCursorYet = ImGuiMouseCursor_COUNT;
// Stick movement up to 0.2 either way counts as rest, so a stick that does not centre exactly does
// not move the GUI's focus.
constexpr float kStickDeadZone = 0.2f;

// A non-null context marks the backend as set up, and a texture id of 0 means no font texture is
// loaded. The host is not owned and must outlive its use, up to shutdownGuiBackend or a set-up
// with another host.
struct BackendState {
    ImGuiContext* context = nullptr;
    GuiHost* host = nullptr;
    bool lastFocused = false;
    int lastCursor = kNoCursorYet;
    hl::Texture fontTexture;
    // The icon font's bytes, handed to the atlas as the program's own (this atlas copies
    // them; one that reads them in place finds them here until the next set-up).
    std::vector<unsigned char> iconFont;
};
BackendState gGui;

// Where Debian's icon font package puts its TrueType file.
constexpr const char* kIconFontCandidates[] = {
    "/usr/share/fonts/truetype/fork-awesome/forkawesome-webfont.ttf",
    "/usr/share/fonts-fork-awesome/fonts/forkawesome-webfont.ttf",
};
// 16 shifted by 20 is 16,777,216 bytes. The limit bounds the memory taken and keeps the later cast
// of the size to int in range.
constexpr uintmax_t kIconFontMaxBytes = 16u << 20;
// The private-use range the icon glyphs live in.
constexpr ImWchar kIconGlyphRange[] = {0xE005, 0xF8FF, 0};

// The whole file when it is a plausible single TrueType or OpenType font (the atlas
// builder trusts the header it is given), else empty.
std::vector<unsigned char> readIconFont(const std::filesystem::path& path) {
    std::vector<unsigned char> bytes;
    if (path.empty()) return bytes;
    // With an error_code, file_size reports a missing file through ec instead of throwing, so a
    // missing icon font is no error for the caller.
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    // 12 bytes is the size of the header such a font file starts with. The lower bound also
    // guarantees that the 4-byte comparisons below stay inside the buffer.
    if (ec || size < 12 || size > kIconFontMaxBytes) return bytes;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return bytes;
    bytes.resize(static_cast<size_t>(size));
    // A file that shrinks after its size was taken gives a short read, which is rejected below.
    // The file is closed before that decision, so no path leaves it open.
    const bool whole = std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
    std::fclose(f);
    static constexpr unsigned char kTrueType[4] = {0, 1, 0, 0};
    // The first four bytes must be one of the three tags for a single font. A font collection
    // starts with another tag and is refused.
    const bool font = std::memcmp(bytes.data(), kTrueType, 4) == 0 || std::memcmp(bytes.data(), "OTTO", 4) == 0 ||
                      std::memcmp(bytes.data(), "true", 4) == 0;
    if (!whole || !font) bytes.clear();
    return bytes;
}

// The default font at 13 pixels, with the icon font merged in when there is one; a font
// the builder refuses is dropped and the atlas built again without it.
void buildFonts(ImGuiIO& io, GuiHost& host, float dpiY) {
    ImFontConfig font;
    // In a high-DPI window the size stays at 13 window units. Otherwise the scale goes into the
    // font: 1.5 gives 19.5, rounded up to 20 pixels.
    font.SizePixels = host.windowHighDpi() ? 13.0f : std::ceil(13.0f * dpiY);
    font.PixelSnapH = true;
    font.RasterizerMultiply = dpiY;
    // Fonts from an earlier set-up are dropped first, so they do not pile up. This also has to
    // come before iconFont is replaced, in case the atlas still points into it.
    io.Fonts->Clear();
    io.Fonts->AddFontDefault(&font);
    gGui.iconFont = readIconFont(host.iconFontPath());
    // Without an icon font the atlas is left unbuilt here, and GetTexDataAsRGBA32 in the set-up
    // builds it.
    if (gGui.iconFont.empty()) return;
    ImFontConfig icons;
    // Merging adds the glyphs to the font added just before, so the default font must already be
    // in the atlas.
    icons.MergeMode = true;
    icons.PixelSnapH = true;
    icons.OversampleH = 2;
    icons.OversampleV = 1;
    icons.GlyphMaxAdvanceX = FLT_MAX;
    icons.RasterizerMultiply = dpiY;
    // The bytes belong to the vector. If the atlas owned them, it would free memory that its
    // allocator never handed out.
    icons.FontDataOwnedByAtlas = false;
    const float size = host.windowHighDpi() ? 11.0f : 11.0f * dpiY;
    io.Fonts->AddFontFromMemoryTTF(gGui.iconFont.data(), static_cast<int>(gGui.iconFont.size()), size, &icons,
                                   kIconGlyphRange);
    // Building now shows whether the icon font is usable. On failure both fonts are cleared, the
    // default one is added again, and the bytes are released once the atlas no longer refers to
    // them.
    if (io.Fonts->Build()) return;
    io.Fonts->Clear();
    io.Fonts->AddFontDefault(&font);
    gGui.iconFont.clear();
}

// Forwards each question to the host layer at the moment of the call and stores nothing. The
// gamepad queries are fixed to gamepad 0.
class HostLayerGuiHost final : public GuiHost {
public:
    bool windowFocused() override { return hl::IsWindowFocused(); }
    bool windowHighDpi() override { return hl::IsWindowState(hl::FLAG_WINDOW_HIGHDPI); }
    bool windowFullscreen() override { return hl::IsWindowFullscreen(); }
    float displayWidth() override {
        // In fullscreen the size comes from the monitor the window is on, otherwise from the
        // window's own screen size.
        return float(hl::IsWindowFullscreen() ? hl::GetMonitorWidth(hl::GetCurrentMonitor()) : hl::GetScreenWidth());
    }
    float displayHeight() override {
        return float(hl::IsWindowFullscreen() ? hl::GetMonitorHeight(hl::GetCurrentMonitor()) : hl::GetScreenHeight());
    }
    float dpiScaleX() override { return hl::GetWindowScaleDPI().x; }
    float dpiScaleY() override { return hl::GetWindowScaleDPI().y; }
    float frameTime() override { return hl::GetFrameTime(); }
    bool keyDown(int key) override { return hl::IsKeyDown(key); }
    bool keyPressed(int key) override { return hl::IsKeyPressed(key); }
    bool keyReleased(int key) override { return hl::IsKeyReleased(key); }
    int nextChar() override { return hl::GetCharPressed(); }
    float mouseX() override { return hl::GetMousePosition().x; }
    float mouseY() override { return hl::GetMousePosition().y; }
    void setMousePosition(int x, int y) override { hl::SetMousePosition(x, y); }
    bool mousePressed(int b) override { return hl::IsMouseButtonPressed(b); }
    bool mouseReleased(int b) override { return hl::IsMouseButtonReleased(b); }
    float wheelX() override { return hl::GetMouseWheelMoveV().x; }
    float wheelY() override { return hl::GetMouseWheelMoveV().y; }
    bool gamepadAvailable() override { return hl::IsGamepadAvailable(0); }
    bool gamepadDown(int b) override { return hl::IsGamepadButtonDown(0, b); }
    float gamepadAxis(int a) override { return hl::GetGamepadAxisMovement(0, a); }
    void showCursor(bool shown) override { shown ? hl::ShowCursor() : hl::HideCursor(); }
    void setCursor(int c) override { hl::SetMouseCursor(c); }
    bool canDraw() override { return hl::IsWindowReady(); }
};

// Indexed by host key code, with 1 for the keys passed on to ImGui. The highest code is 348, hence
// 349 entries, and a code left at 0 never changes KeysDown.
std::array<uint8_t, 349> buildGuiKeyMap() {
    std::array<uint8_t, 349> m{};
    auto on = [&](int first, int last) {
        for (int k = first; k <= last; ++k) m[size_t(k)] = 1;
    };
    // These codes have gaps between them, so they are listed singly, while the runs below are
    // given as inclusive ranges.
    for (int k : {32, 39, 44, 45, 46, 47, 59, 61, 91, 92, 93, 96}) m[size_t(k)] = 1;
    on(48, 57);    // digits
    on(65, 90);    // letters
    on(256, 269);  // Escape .. End
    on(280, 284);  // CapsLock .. Pause
    on(290, 301);  // F1-F12
    on(320, 336);  // keypad
    on(340, 348);  // modifiers, Menu
    return m;
}

// The argument is ImGui's clipboard user data, which set-up leaves null, so neither callback uses
// it.
const char* clipboardGet(void*) { return hl::GetClipboardText(); }
void clipboardSet(void*, const char* text) { hl::SetClipboardText(text); }

// Has to run before NewFrame, which reads the display size and the time step set here.
void updateGuiDisplay(GuiHost& host, float frameTime) {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(host.displayWidth(), host.displayHeight());
    io.DisplayFramebufferScale =
        host.windowHighDpi() ? ImVec2(host.dpiScaleX(), host.dpiScaleY()) : ImVec2(1.0f, 1.0f);
    // ImGui needs a time step above zero, so a frame time of 0 or less is replaced by one
    // millisecond.
    io.DeltaTime = frameTime > 0.0f ? frameTime : 0.001f;

    if (!(io.BackendFlags & ImGuiBackendFlags_HasMouseCursors) ||
        (io.ConfigFlags & ImGuiConfigFlags_NoMouseCursorChange))
        return;
    // NewFrame has not run yet, so this is the shape the widgets asked for in the previous frame.
    const ImGuiMouseCursor shape = ImGui::GetMouseCursor();
    // The host is called just when the shape changes. While ImGui draws the cursor itself this
    // shortcut is skipped, so the system cursor is hidden again each frame.
    if (shape == gGui.lastCursor && !io.MouseDrawCursor) return;
    gGui.lastCursor = shape;
    if (io.MouseDrawCursor || shape == ImGuiMouseCursor_None) {
        host.showCursor(false);
    } else {
        host.showCursor(true);
        host.setCursor(guiHostCursor(shape));
    }
}

// A stick axis as two NavInputs: each side is its movement past the dead zone, else 0.
void feedGamepadAxis(ImGuiIO& io, GuiHost& host, int axis, int negative, int positive) {
    // A value of -0.5 gives 0.5 on the negative side and 0 on the positive one, and 0.1 gives 0 on
    // both. Values past the dead zone are not rescaled, so 0.3 stays 0.3.
    const float v = host.gamepadAxis(axis);
    io.NavInputs[negative] = v < -kStickDeadZone ? -v : 0.0f;
    io.NavInputs[positive] = v > kStickDeadZone ? v : 0.0f;
}

// Runs just before NewFrame, which turns these raw states into clicks, key repeats and navigation.
// The Want flags read here were therefore set by the frame before.
void processGuiInput(GuiHost& host) {
    ImGuiIO& io = ImGui::GetIO();
    const bool focused = host.windowFocused();
    // Only a change is reported. Set-up stores the focus at that time, so the first frame sends no
    // event unless the focus has changed since.
    if (focused != gGui.lastFocused) {
        io.AddFocusEvent(focused);
        gGui.lastFocused = focused;
    }

    io.KeyCtrl = host.keyDown(hl::KEY_LEFT_CONTROL) || host.keyDown(hl::KEY_RIGHT_CONTROL);
    io.KeyShift = host.keyDown(hl::KEY_LEFT_SHIFT) || host.keyDown(hl::KEY_RIGHT_SHIFT);
    io.KeyAlt = host.keyDown(hl::KEY_LEFT_ALT) || host.keyDown(hl::KEY_RIGHT_ALT);
    io.KeySuper = host.keyDown(hl::KEY_LEFT_SUPER) || host.keyDown(hl::KEY_RIGHT_SUPER);

    // KeysDown holds its value between events, so a key stays down from its press until its
    // release is seen. When both arrive in one frame the release is taken and the key ends up.
    const auto& mapped = guiMappedKeys();
    for (int code = 0; code < int(mapped.size()); ++code) {
        if (!mapped[size_t(code)]) continue;
        if (host.keyReleased(code))
            io.KeysDown[code] = false;
        else if (host.keyPressed(code))
            io.KeysDown[code] = true;
    }

    // Typed characters are drained until the host returns 0, because several can arrive in one
    // frame. When ImGui does not want the keyboard they are not read here at all.
    if (io.WantCaptureKeyboard)
        for (int c = host.nextChar(); c != 0; c = host.nextChar()) io.AddInputCharacter(unsigned(c));

    if (focused) {
        // During keyboard or gamepad navigation ImGui may ask to move the real pointer. The host
        // then follows ImGui's position, otherwise ImGui follows the host's.
        if (io.WantSetMousePos)
            host.setMousePosition(int(io.MousePos.x), int(io.MousePos.y));
        else
            io.MousePos = ImVec2(host.mouseX(), host.mouseY());
        static const int kButtons[5] = {hl::MOUSE_BUTTON_LEFT, hl::MOUSE_BUTTON_RIGHT, hl::MOUSE_BUTTON_MIDDLE,
                                        hl::MOUSE_BUTTON_FORWARD, hl::MOUSE_BUTTON_BACK};
        for (int i = 0; i < 5; ++i) {
            // Press is handled before release, so a button reporting both in one frame ends up
            // released.
            if (host.mousePressed(kButtons[i])) io.MouseDown[i] = true;
            if (host.mouseReleased(kButtons[i])) io.MouseDown[i] = false;
        }
        io.MouseWheelH += host.wheelX();
        io.MouseWheel += host.wheelY();
    } else {
        // ImGui reads this position as "no mouse", so nothing stays hovered while another window
        // has the focus.
        io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    }

    // Set-up does not turn gamepad navigation on, so the configuration flag must be set elsewhere.
    // HasGamepad follows the connection, and the else branch clears it when the pad is gone.
    if ((io.ConfigFlags & ImGuiConfigFlags_NavEnableGamepad) && host.gamepadAvailable()) {
        io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
        auto button = [&](int hostButton) { return host.gamepadDown(hostButton) ? 1.0f : 0.0f; };
        io.NavInputs[ImGuiNavInput_DpadUp] = button(hl::GAMEPAD_BUTTON_LEFT_FACE_UP);
        io.NavInputs[ImGuiNavInput_DpadRight] = button(hl::GAMEPAD_BUTTON_LEFT_FACE_RIGHT);
        io.NavInputs[ImGuiNavInput_DpadDown] = button(hl::GAMEPAD_BUTTON_LEFT_FACE_DOWN);
        io.NavInputs[ImGuiNavInput_DpadLeft] = button(hl::GAMEPAD_BUTTON_LEFT_FACE_LEFT);
        io.NavInputs[ImGuiNavInput_Input] = button(hl::GAMEPAD_BUTTON_RIGHT_FACE_UP);
        io.NavInputs[ImGuiNavInput_Activate] = button(hl::GAMEPAD_BUTTON_RIGHT_FACE_DOWN);
        // The two side face buttons trade places: the right one is the GUI's left face
        // (Menu), the left one its right face (Cancel).
        io.NavInputs[ImGuiNavInput_Menu] = button(hl::GAMEPAD_BUTTON_RIGHT_FACE_RIGHT);
        io.NavInputs[ImGuiNavInput_Cancel] = button(hl::GAMEPAD_BUTTON_RIGHT_FACE_LEFT);
        // The buttons are 0 or 1, so fmax acts as "either of the two". The one result drives both
        // focus switching and slow or fast tweaking, and ImGui picks by what is active.
        const float left = std::fmax(button(hl::GAMEPAD_BUTTON_LEFT_TRIGGER_1), button(hl::GAMEPAD_BUTTON_LEFT_TRIGGER_2));
        const float right =
            std::fmax(button(hl::GAMEPAD_BUTTON_RIGHT_TRIGGER_1), button(hl::GAMEPAD_BUTTON_RIGHT_TRIGGER_2));
        io.NavInputs[ImGuiNavInput_FocusPrev] = left;
        io.NavInputs[ImGuiNavInput_TweakSlow] = left;
        io.NavInputs[ImGuiNavInput_FocusNext] = right;
        io.NavInputs[ImGuiNavInput_TweakFast] = right;
        feedGamepadAxis(io, host, hl::GAMEPAD_AXIS_LEFT_X, ImGuiNavInput_LStickLeft, ImGuiNavInput_LStickRight);
        // Negative Y is stick up, so the up input takes the negative side.
        feedGamepadAxis(io, host, hl::GAMEPAD_AXIS_LEFT_Y, ImGuiNavInput_LStickUp, ImGuiNavInput_LStickDown);
    } else {
        io.BackendFlags &= ~ImGuiBackendFlags_HasGamepad;
    }
}

}  // namespace

// The first candidate that is a regular file wins. With none the path is empty, which readIconFont
// turns into an empty font, so the GUI runs without icons.
std::filesystem::path GuiHost::installedIconFont() {
    std::error_code ec;
    for (const char* candidate : kIconFontCandidates)
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    return {};
}

// Created on the first call and alive until the program exits, so the pointer that set-up keeps to
// it stays valid.
GuiHost& hostLayerGuiHost() {
    static HostLayerGuiHost host;
    return host;
}

const std::array<uint8_t, 349>& guiMappedKeys() {
    static const std::array<uint8_t, 349> map = buildGuiKeyMap();
    return map;
}

// Shapes without a case get the default cursor. The "no cursor" shape is handled in
// updateGuiDisplay, which hides the cursor instead of asking here.
int guiHostCursor(int shape) {
    switch (shape) {
    case ImGuiMouseCursor_Arrow: return hl::MOUSE_CURSOR_ARROW;
    case ImGuiMouseCursor_TextInput: return hl::MOUSE_CURSOR_IBEAM;
    case ImGuiMouseCursor_ResizeAll: return hl::MOUSE_CURSOR_RESIZE_ALL;
    case ImGuiMouseCursor_ResizeNS: return hl::MOUSE_CURSOR_RESIZE_NS;
    case ImGuiMouseCursor_ResizeEW: return hl::MOUSE_CURSOR_RESIZE_EW;
    case ImGuiMouseCursor_ResizeNESW: return hl::MOUSE_CURSOR_RESIZE_NESW;
    case ImGuiMouseCursor_ResizeNWSE: return hl::MOUSE_CURSOR_RESIZE_NWSE;
    case ImGuiMouseCursor_Hand: return hl::MOUSE_CURSOR_POINTING_HAND;
    case ImGuiMouseCursor_NotAllowed: return hl::MOUSE_CURSOR_NOT_ALLOWED;
    default: return hl::MOUSE_CURSOR_DEFAULT;
    }
}

bool guiBackendActive() { return gGui.context != nullptr; }

void setupGuiBackend(bool dark) { setupGuiBackend(dark, hostLayerGuiHost()); }

// May be called again: an existing context is reused and the fonts, style and input settings are
// applied anew. The host must stay alive, since only its address is kept.
void setupGuiBackend(bool dark, GuiHost& host) {
    gGui.host = &host;
    gGui.lastFocused = host.windowFocused();
    gGui.lastCursor = kNoCursorYet;
    if (!gGui.context) gGui.context = ImGui::CreateContext();
    ImGui::SetCurrentContext(gGui.context);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // the layout is not kept between runs
    io.LogFilename = nullptr;

    // A host that reports no scale is treated as 1, because the font size and brightness are
    // multiplied by this value and must not become 0.
    const float dpiY = host.dpiScaleY() > 0.0f ? host.dpiScaleY() : 1.0f;
    buildFonts(io, host, dpiY);
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    // Builds the atlas if that has not happened yet. The pixels stay the atlas's property, so the
    // image below merely points at them and is not freed.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    // A texture needs a window to be loaded into, and one that is already loaded is kept. Without
    // a window the id stays 0.
    if (host.canDraw() && gGui.fontTexture.id == 0) {
        hl::Image image;
        image.data = pixels;
        image.width = width;
        image.height = height;
        image.format = hl::PIXELFORMAT_UNCOMPRESSED_R8G8B8A8;
        gGui.fontTexture = hl::LoadTextureFromImage(image);
    }
    // The texture number travels through ImGui as a pointer-sized value, and renderGuiDrawData
    // casts it back to a number.
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(gGui.fontTexture.id)));

    dark ? ImGui::StyleColorsDark() : ImGui::StyleColorsLight();

    // These flags tell ImGui that cursor shapes are honoured and that it may ask to move the
    // pointer, which processGuiInput then does.
    io.BackendFlags |= ImGuiBackendFlags_HasMouseCursors | ImGuiBackendFlags_HasSetMousePos;
    io.BackendPlatformName = "imgui_impl_raylib";
    io.MousePos = ImVec2(0.0f, 0.0f);
    io.GetClipboardTextFn = clipboardGet;
    io.SetClipboardTextFn = clipboardSet;
    io.ClipboardUserData = nullptr;
    // The host layer's key codes index KeysDown directly.
    const int keyMap[ImGuiKey_COUNT] = {
        hl::KEY_TAB,    hl::KEY_LEFT,   hl::KEY_RIGHT,     hl::KEY_UP,    hl::KEY_DOWN,   hl::KEY_PAGE_UP,
        hl::KEY_PAGE_DOWN, hl::KEY_HOME, hl::KEY_END,      hl::KEY_INSERT, hl::KEY_DELETE, hl::KEY_BACKSPACE,
        hl::KEY_SPACE,  hl::KEY_ENTER,  hl::KEY_ESCAPE,    hl::KEY_KP_ENTER, hl::KEY_A,    hl::KEY_C,
        hl::KEY_V,      hl::KEY_X,      hl::KEY_Y,         hl::KEY_Z,
    };
    // The array must follow the order of ImGui's key enumeration, since the position alone says
    // which key is meant. A key listed here must also be marked in guiMappedKeys, or its KeysDown
    // entry would never change.
    for (int i = 0; i < ImGuiKey_COUNT; ++i) io.KeyMap[i] = keyMap[i];
}

void beginGuiFrame() {
    if (!gGui.context) return;
    ImGui::SetCurrentContext(gGui.context);
    GuiHost& host = *gGui.host;
    updateGuiDisplay(host, host.frameTime());
    processGuiInput(host);
    ImGui::NewFrame();
}

// Render also closes the frame, so it runs even when nothing can be drawn. Skipping it would leave
// the NewFrame of beginGuiFrame without its end.
void endGuiFrame() {
    if (!gGui.context) return;
    ImGui::SetCurrentContext(gGui.context);
    ImGui::Render();
    if (gGui.host->canDraw()) renderGuiDrawData(ImGui::GetDrawData());
}

void renderGuiDrawData(ImDrawData* data) {
    if (!data || !gGui.host) return;
    // Flushes what the program has batched so far, so that it is not cut by the clip rectangles
    // set below.
    hl::rlDrawRenderBatchActive();
    // ImGui's triangles have no fixed winding, so culling would drop some of them. It is switched
    // on again at the end.
    hl::rlDisableBackfaceCulling();
    const ImGuiIO& io = ImGui::GetIO();
    const ImVec2 scale = gGui.host->windowHighDpi() ? io.DisplayFramebufferScale : ImVec2(1.0f, 1.0f);
    for (int l = 0; l < data->CmdListsCount; ++l) {
        const ImDrawList* list = data->CmdLists[l];
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            const float x0 = cmd.ClipRect.x - data->DisplayPos.x, y0 = cmd.ClipRect.y - data->DisplayPos.y;
            const float x1 = cmd.ClipRect.z - data->DisplayPos.x, y1 = cmd.ClipRect.w - data->DisplayPos.y;
            hl::rlEnableScissorTest();
            // ImGui measures from the top, the scissor from the bottom. With a display height of
            // 600, a clip from y 100 to 150 starts at 600 - 150 = 450 and is 50 high, and at scale
            // 2 it becomes 900 and 100.
            hl::rlScissor(int(x0 * scale.x), int((data->DisplaySize.y - y1) * scale.y), int((x1 - x0) * scale.x),
                          int((y1 - y0) * scale.y));
            if (cmd.UserCallback) {
                // The reset entry is a marker and not a callable function, so it is skipped. Other
                // callbacks run with their clip rectangle already set.
                if (cmd.UserCallback != ImDrawCallback_ResetRenderState) cmd.UserCallback(list, &cmd);
                continue;
            }
            if (cmd.ElemCount < 3) continue;
            hl::rlSetTexture(static_cast<unsigned>(reinterpret_cast<uintptr_t>(cmd.GetTexID())));
            hl::rlBegin(hl::RL_TRIANGLES);
            for (unsigned i = 0; i < cmd.ElemCount; ++i) {
                const size_t index = cmd.IdxOffset + i;
                if (index >= size_t(list->IdxBuffer.Size)) break;
                // The command's vertex offset is not added, because set-up does not announce
                // support for it and ImGui then leaves it at 0.
                const ImDrawIdx vi = list->IdxBuffer[int(index)];
                if (vi >= list->VtxBuffer.Size) continue;
                const ImDrawVert& v = list->VtxBuffer[vi];
                // Red is in the lowest byte and alpha in the highest, so 0xFF0000FF is opaque red.
                hl::rlColor4ub(v.col & 0xFF, (v.col >> 8) & 0xFF, (v.col >> 16) & 0xFF, (v.col >> 24) & 0xFF);
                hl::rlTexCoord2f(v.uv.x, v.uv.y);
                hl::rlVertex2f(v.pos.x, v.pos.y);
            }
            hl::rlEnd();
            // Drawn at once because the next command changes the scissor, and vertices still
            // waiting in the batch would be clipped by the wrong rectangle.
            hl::rlDrawRenderBatchActive();
        }
    }
    hl::rlSetTexture(0);
    hl::rlDisableScissorTest();
    hl::rlEnableBackfaceCulling();
}

void shutdownGuiBackend() {
    if (!gGui.context) return;
    ImGui::SetCurrentContext(gGui.context);
    // Unloading needs the window, so this has to run before the window is closed. The handle is
    // cleared either way, so a later set-up loads a new texture.
    if (gGui.fontTexture.id != 0 && gGui.host && gGui.host->canDraw()) hl::UnloadTexture(gGui.fontTexture);
    gGui.fontTexture = {};
    ImGui::DestroyContext(gGui.context);
    gGui.iconFont = {};  // after the atlas that read it
    gGui.context = nullptr;
    gGui.host = nullptr;
}
