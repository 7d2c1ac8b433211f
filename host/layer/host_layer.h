#pragma once
// The host layer: window, input, 2D drawing, images and audio for the host shell,
// with the call names and value conventions of the raylib API so the host code reads
// the same as code written against that library. It sits on GLFW 3.3 (window, OpenGL
// 3.3 core context, keyboard, mouse, gamepads, monitors, clipboard, cursors), OpenGL
// (textures, batched 2D drawing, shaders, screen capture), stb (image load and PNG
// export) and SDL2 audio (device, streams, one-shot sounds).
//
// Threading: everything except the audio section runs on the main thread, which owns
// the window and its GL context. The audio calls may come from any thread; the mixer
// runs on SDL's audio thread.
//
// Input edges are latched between event polls: a press and release that both happen
// between two frames still report one pressed frame followed by one released frame.

#include <array>
#include <cstddef>
#include <cstdint>

#include "audio/host_audio_types.h"

namespace hostlayer {

// ---------------------------------------------------------------- basic types

struct Vector2 {
    float x = 0.0f;
    float y = 0.0f;
};

struct Rectangle {
    float x = 0.0f;
    float y = 0.0f;
    float width = 0.0f;
    float height = 0.0f;
};

struct Color {
    unsigned char r = 0;
    unsigned char g = 0;
    unsigned char b = 0;
    unsigned char a = 0;
};

inline constexpr Color WHITE{255, 255, 255, 255};
inline constexpr Color BLACK{0, 0, 0, 255};
inline constexpr Color BLANK{0, 0, 0, 0};
inline constexpr Color MAGENTA{255, 0, 255, 255};

enum PixelFormat : int {
    PIXELFORMAT_UNCOMPRESSED_GRAYSCALE = 1,   // one byte; sampled as (v, v, v, 1)
    PIXELFORMAT_UNCOMPRESSED_GRAY_ALPHA = 2,  // two bytes; sampled as (v, v, v, a)
    PIXELFORMAT_UNCOMPRESSED_R8G8B8 = 4,
    PIXELFORMAT_UNCOMPRESSED_R8G8B8A8 = 7,
};

// Bytes per pixel of an uncompressed format, 0 for a format this layer does not know.
int PixelFormatBytes(int format);

// Pixels in memory, row 0 at the top. Images made by this layer own `data` (malloc'd,
// freed by UnloadImage); an Image may also just point at caller-owned pixels, which is
// fine for LoadTextureFromImage and ExportImage as long as it is never unloaded.
struct Image {
    void* data = nullptr;
    int width = 0;
    int height = 0;
    int mipmaps = 1;
    int format = PIXELFORMAT_UNCOMPRESSED_R8G8B8A8;
};

// A GL texture. id 0 means none.
struct Texture {
    unsigned int id = 0;
    int width = 0;
    int height = 0;
    int mipmaps = 1;
    int format = PIXELFORMAT_UNCOMPRESSED_R8G8B8A8;
};
using Texture2D = Texture;

enum TextureFilter : int {
    TEXTURE_FILTER_POINT = 0,
    TEXTURE_FILTER_BILINEAR = 1,
};

enum TextureWrap : int {
    TEXTURE_WRAP_REPEAT = 0,
    TEXTURE_WRAP_CLAMP = 1,
};

// Shader locations: `locs` is owned by the layer (freed by UnloadShader). The first
// entries follow the default attribute and uniform names below.
inline constexpr int MAX_SHADER_LOCATIONS = 32;
enum ShaderLocationIndex : int {
    SHADER_LOC_VERTEX_POSITION = 0,   // "vertexPosition"
    SHADER_LOC_VERTEX_TEXCOORD01 = 1, // "vertexTexCoord"
    SHADER_LOC_VERTEX_COLOR = 2,      // "vertexColor"
    SHADER_LOC_MATRIX_MVP = 3,        // "mvp"
    SHADER_LOC_COLOR_DIFFUSE = 4,     // "colDiffuse"
    SHADER_LOC_MAP_DIFFUSE = 5,       // "texture0"
};

struct Shader {
    unsigned int id = 0;
    int* locs = nullptr;
};

enum ShaderUniformDataType : int {
    SHADER_UNIFORM_FLOAT = 0,
    SHADER_UNIFORM_VEC2 = 1,
    SHADER_UNIFORM_VEC3 = 2,
    SHADER_UNIFORM_VEC4 = 3,
    SHADER_UNIFORM_INT = 4,
    SHADER_UNIFORM_IVEC2 = 5,
    SHADER_UNIFORM_IVEC3 = 6,
    SHADER_UNIFORM_IVEC4 = 7,
    SHADER_UNIFORM_SAMPLER2D = 8,
};

enum BlendMode : int {
    BLEND_ALPHA = 0,
    BLEND_CUSTOM = 6,  // factors from rlSetBlendFactors
};

struct Camera2D {
    Vector2 offset;
    Vector2 target;
    float rotation = 0.0f;
    float zoom = 1.0f;
};

// ---------------------------------------------------------------- key and button codes
// Key codes are GLFW's (equal to raylib's).
enum KeyboardKey : int {
    KEY_NULL = 0,
    KEY_APOSTROPHE = 39, KEY_COMMA = 44, KEY_MINUS = 45, KEY_PERIOD = 46, KEY_SLASH = 47,
    KEY_ZERO = 48, KEY_ONE = 49, KEY_TWO = 50, KEY_THREE = 51, KEY_FOUR = 52,
    KEY_FIVE = 53, KEY_SIX = 54, KEY_SEVEN = 55, KEY_EIGHT = 56, KEY_NINE = 57,
    KEY_SEMICOLON = 59, KEY_EQUAL = 61,
    KEY_A = 65, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J, KEY_K, KEY_L, KEY_M,
    KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z,
    KEY_LEFT_BRACKET = 91, KEY_BACKSLASH = 92, KEY_RIGHT_BRACKET = 93, KEY_GRAVE = 96,
    KEY_SPACE = 32,
    KEY_ESCAPE = 256, KEY_ENTER = 257, KEY_TAB = 258, KEY_BACKSPACE = 259, KEY_INSERT = 260,
    KEY_DELETE = 261, KEY_RIGHT = 262, KEY_LEFT = 263, KEY_DOWN = 264, KEY_UP = 265,
    KEY_PAGE_UP = 266, KEY_PAGE_DOWN = 267, KEY_HOME = 268, KEY_END = 269,
    KEY_CAPS_LOCK = 280, KEY_SCROLL_LOCK = 281, KEY_NUM_LOCK = 282, KEY_PRINT_SCREEN = 283,
    KEY_PAUSE = 284,
    KEY_F1 = 290, KEY_F2, KEY_F3, KEY_F4, KEY_F5, KEY_F6, KEY_F7, KEY_F8, KEY_F9, KEY_F10,
    KEY_F11, KEY_F12,
    KEY_KP_0 = 320, KEY_KP_1, KEY_KP_2, KEY_KP_3, KEY_KP_4, KEY_KP_5, KEY_KP_6, KEY_KP_7,
    KEY_KP_8, KEY_KP_9,
    KEY_KP_DECIMAL = 330, KEY_KP_DIVIDE = 331, KEY_KP_MULTIPLY = 332, KEY_KP_SUBTRACT = 333,
    KEY_KP_ADD = 334, KEY_KP_ENTER = 335, KEY_KP_EQUAL = 336,
    KEY_LEFT_SHIFT = 340, KEY_LEFT_CONTROL = 341, KEY_LEFT_ALT = 342, KEY_LEFT_SUPER = 343,
    KEY_RIGHT_SHIFT = 344, KEY_RIGHT_CONTROL = 345, KEY_RIGHT_ALT = 346, KEY_RIGHT_SUPER = 347,
    KEY_KB_MENU = 348,
};
inline constexpr int MAX_KEYBOARD_KEYS = 512;

// Mouse buttons use GLFW's numbering (equal to raylib's).
enum MouseButton : int {
    MOUSE_BUTTON_LEFT = 0,
    MOUSE_BUTTON_RIGHT = 1,
    MOUSE_BUTTON_MIDDLE = 2,
    MOUSE_BUTTON_SIDE = 3,
    MOUSE_BUTTON_EXTRA = 4,
    MOUSE_BUTTON_FORWARD = 5,
    MOUSE_BUTTON_BACK = 6,
};
inline constexpr int MAX_MOUSE_BUTTONS = 8;

enum MouseCursor : int {
    MOUSE_CURSOR_DEFAULT = 0,
    MOUSE_CURSOR_ARROW = 1,
    MOUSE_CURSOR_IBEAM = 2,
    MOUSE_CURSOR_CROSSHAIR = 3,
    MOUSE_CURSOR_POINTING_HAND = 4,
    MOUSE_CURSOR_RESIZE_EW = 5,
    MOUSE_CURSOR_RESIZE_NS = 6,
    MOUSE_CURSOR_RESIZE_NWSE = 7,
    MOUSE_CURSOR_RESIZE_NESW = 8,
    MOUSE_CURSOR_RESIZE_ALL = 9,
    MOUSE_CURSOR_NOT_ALLOWED = 10,
};

// Gamepad buttons in raylib's numbering, which differs from GLFW's (see
// MapGlfwGamepadButton). Position names: "right face down" is the bottom face button.
enum GamepadButton : int {
    GAMEPAD_BUTTON_UNKNOWN = 0,
    GAMEPAD_BUTTON_LEFT_FACE_UP = 1,
    GAMEPAD_BUTTON_LEFT_FACE_RIGHT = 2,
    GAMEPAD_BUTTON_LEFT_FACE_DOWN = 3,
    GAMEPAD_BUTTON_LEFT_FACE_LEFT = 4,
    GAMEPAD_BUTTON_RIGHT_FACE_UP = 5,
    GAMEPAD_BUTTON_RIGHT_FACE_RIGHT = 6,
    GAMEPAD_BUTTON_RIGHT_FACE_DOWN = 7,
    GAMEPAD_BUTTON_RIGHT_FACE_LEFT = 8,
    GAMEPAD_BUTTON_LEFT_TRIGGER_1 = 9,
    GAMEPAD_BUTTON_LEFT_TRIGGER_2 = 10,
    GAMEPAD_BUTTON_RIGHT_TRIGGER_1 = 11,
    GAMEPAD_BUTTON_RIGHT_TRIGGER_2 = 12,
    GAMEPAD_BUTTON_MIDDLE_LEFT = 13,
    GAMEPAD_BUTTON_MIDDLE = 14,
    GAMEPAD_BUTTON_MIDDLE_RIGHT = 15,
    GAMEPAD_BUTTON_LEFT_THUMB = 16,
    GAMEPAD_BUTTON_RIGHT_THUMB = 17,
};
inline constexpr int MAX_GAMEPAD_BUTTONS = 18;
inline constexpr int MAX_GAMEPADS = 4;

// Axes are numbered alike in GLFW and raylib. Triggers rest at -1 and reach +1.
enum GamepadAxis : int {
    GAMEPAD_AXIS_LEFT_X = 0,
    GAMEPAD_AXIS_LEFT_Y = 1,
    GAMEPAD_AXIS_RIGHT_X = 2,
    GAMEPAD_AXIS_RIGHT_Y = 3,
    GAMEPAD_AXIS_LEFT_TRIGGER = 4,
    GAMEPAD_AXIS_RIGHT_TRIGGER = 5,
};
inline constexpr int MAX_GAMEPAD_AXES = 6;

enum ConfigFlags : unsigned int {
    FLAG_VSYNC_HINT = 0x00000040,
    FLAG_FULLSCREEN_MODE = 0x00000002,
    FLAG_WINDOW_RESIZABLE = 0x00000004,
    FLAG_WINDOW_HIDDEN = 0x00000080,
    FLAG_WINDOW_HIGHDPI = 0x00002000,
    FLAG_BORDERLESS_WINDOWED_MODE = 0x00008000,
};

enum TraceLogLevel : int {
    LOG_ALL = 0, LOG_TRACE, LOG_DEBUG, LOG_INFO, LOG_WARNING, LOG_ERROR, LOG_FATAL, LOG_NONE,
};

// ---------------------------------------------------------------- window and timing

void SetConfigFlags(unsigned int flags);
void SetTraceLogLevel(int level);
// Printf-style message to standard error when `level` is at or above the trace level.
void TraceLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Opens the window with a GL 3.3 core context. Failure (no display, no GL 3.3) leaves
// IsWindowReady false; every drawing call is then a no-op.
void InitWindow(int width, int height, const char* title);
void CloseWindow();
bool IsWindowReady();
// True once the user asked to close the window, or the exit key was pressed.
bool WindowShouldClose();
void SetExitKey(int key);  // KEY_NULL: no exit key. The default is KEY_ESCAPE.
bool IsWindowFocused();
bool IsWindowFullscreen();
bool IsWindowState(unsigned int flag);
void SetWindowState(unsigned int flags);    // FLAG_VSYNC_HINT: swap interval 1
void ClearWindowState(unsigned int flags);  // FLAG_VSYNC_HINT: swap interval 0
// Borderless window covering the current monitor; the second call restores the
// windowed position and size.
void ToggleBorderlessWindowed();
void SetWindowTitle(const char* title);
void SetWindowSize(int width, int height);
void SetWindowPosition(int x, int y);
Vector2 GetWindowPosition();
Vector2 GetWindowScaleDPI();
int GetScreenWidth();   // window size in screen coordinates
int GetScreenHeight();
int GetRenderWidth();   // framebuffer size in pixels
int GetRenderHeight();

int GetMonitorCount();
int GetCurrentMonitor();  // the monitor holding the window's centre, else the nearest
int GetMonitorWidth(int monitor);
int GetMonitorHeight(int monitor);
int GetMonitorRefreshRate(int monitor);
Vector2 GetMonitorPosition(int monitor);

// 0 switches the frame limiter off. The limit is applied in EndDrawing.
void SetTargetFPS(int fps);
float GetFrameTime();   // seconds of the last whole frame
double GetTime();       // seconds since InitWindow

void SetClipboardText(const char* text);
const char* GetClipboardText();  // null when GLFW is not initialised or the board is empty

void ShowCursor();
void HideCursor();
bool IsCursorHidden();
void EnableCursor();
void DisableCursor();  // hides and locks the cursor, centred in the window
void SetMouseCursor(int cursor);

// ---------------------------------------------------------------- input

bool IsKeyPressed(int key);
bool IsKeyDown(int key);
bool IsKeyReleased(int key);
int GetKeyPressed();   // next key pressed this frame (ascending codes), 0 when none is left
int GetCharPressed();  // next Unicode character typed this frame, 0 when none is left

bool IsMouseButtonPressed(int button);
bool IsMouseButtonDown(int button);
bool IsMouseButtonReleased(int button);
Vector2 GetMousePosition();
Vector2 GetMouseDelta();
void SetMousePosition(int x, int y);
float GetMouseWheelMove();      // the larger of the two wheel axes of this frame
Vector2 GetMouseWheelMoveV();

bool IsGamepadAvailable(int gamepad);
const char* GetGamepadName(int gamepad);
bool IsGamepadButtonPressed(int gamepad, int button);
bool IsGamepadButtonDown(int gamepad, int button);
bool IsGamepadButtonReleased(int gamepad, int button);
float GetGamepadAxisMovement(int gamepad, int axis);

// ---------------------------------------------------------------- drawing

void BeginDrawing();
// Draws the pending batch, swaps, waits for the frame limit and polls events.
void EndDrawing();
void ClearBackground(Color color);
void BeginMode2D(Camera2D camera);
void EndMode2D();
void BeginBlendMode(int mode);
void EndBlendMode();
// Screen coordinates, origin top-left, scaled to the framebuffer.
void BeginScissorMode(int x, int y, int width, int height);
void EndScissorMode();
void BeginShaderMode(Shader shader);
void EndShaderMode();

void DrawRectangle(int x, int y, int width, int height, Color color);
void DrawRectangleRec(Rectangle rec, Color color);
void DrawRectangleLinesEx(Rectangle rec, float lineThick, Color color);
void DrawLine(int startX, int startY, int endX, int endY, Color color);
void DrawLineEx(Vector2 start, Vector2 end, float thick, Color color);
// A negative source width or height flips the picture on that axis.
void DrawTexturePro(Texture texture, Rectangle source, Rectangle dest, Vector2 origin,
                    float rotation, Color tint);

// Built-in font: printable ASCII; other bytes draw as '?'. Sizes are pixel heights in
// the same scale as raylib's default font (size 10 is the font's native size).
void DrawText(const char* text, int x, int y, int fontSize, Color color);
int MeasureText(const char* text, int fontSize);

// ---------------------------------------------------------------- images and textures

Image GenImageColor(int width, int height, Color color);
Image LoadImage(const char* fileName);  // data null when the file does not decode
Image LoadImageFromScreen();            // RGBA8 framebuffer, row 0 at the top, alpha 255
// Converts between the uncompressed 8-bit formats; unknown formats are left untouched.
void ImageFormat(Image* image, int newFormat);
// By extension: ".png", ".bmp", ".tga", ".jpg"/".jpeg". False on any failure.
bool ExportImage(Image image, const char* fileName);
void UnloadImage(Image image);

Texture LoadTextureFromImage(Image image);  // id 0 on failure
void UpdateTexture(Texture texture, const void* pixels);  // the whole texture
void UnloadTexture(Texture texture);
void SetTextureFilter(Texture texture, int filter);
void SetTextureWrap(Texture texture, int wrap);

// ---------------------------------------------------------------- shaders
// Null sources take the default stage. Both stages are GLSL 3.30 with the attribute
// names vertexPosition, vertexTexCoord, vertexColor, the uniforms mvp, texture0 and
// colDiffuse, the varyings fragTexCoord and fragColor and the output finalColor.
// A failed build returns the default shader's id (check against rlGetShaderIdDefault).
Shader LoadShaderFromMemory(const char* vsCode, const char* fsCode);
void UnloadShader(Shader shader);
int GetShaderLocation(Shader shader, const char* uniformName);
void SetShaderValue(Shader shader, int locIndex, const void* value, int uniformType);
void SetShaderValueV(Shader shader, int locIndex, const void* value, int uniformType, int count);
// Binds `texture` to a spare texture unit for the shader's next draws.
void SetShaderValueTexture(Shader shader, int locIndex, Texture texture);

// ---------------------------------------------------------------- low-level batch
// The subset of raylib's rlgl that callers with their own GL code need.
inline constexpr int RL_TRIANGLES = 0x0004;
inline constexpr int RL_QUADS = 0x0007;
// GL blend factors and equations for rlSetBlendFactors (values of the GL enums).
inline constexpr int RL_ZERO = 0;
inline constexpr int RL_ONE = 1;
inline constexpr int RL_SRC_ALPHA = 0x0302;
inline constexpr int RL_ONE_MINUS_SRC_ALPHA = 0x0303;
inline constexpr int RL_FUNC_ADD = 0x8006;

void rlDrawRenderBatchActive();  // draw everything pending now
unsigned int rlGetShaderIdDefault();
unsigned int rlGetTextureIdDefault();
void rlSetBlendFactors(int glSrcFactor, int glDstFactor, int glEquation);
void rlEnableBackfaceCulling();
void rlDisableBackfaceCulling();
void rlEnableScissorTest();
void rlDisableScissorTest();
void rlScissor(int x, int y, int width, int height);  // GL framebuffer coordinates
void rlBegin(int mode);
void rlEnd();
void rlSetTexture(unsigned int id);
void rlColor4ub(unsigned char r, unsigned char g, unsigned char b, unsigned char a);
void rlTexCoord2f(float x, float y);
void rlVertex2f(float x, float y);

// ---------------------------------------------------------------- audio

// Opens the default playback device at 48 kHz stereo. With SDL_AUDIODRIVER=dummy it
// opens a device that consumes samples without sound.
void InitAudioDevice();
void CloseAudioDevice();
bool IsAudioDeviceReady();
void SetMasterVolume(float volume);  // clamped to 0..1
float GetMasterVolume();

// Sub-buffer size in frames for streams loaded afterwards; 0 restores the default.
void SetAudioStreamBufferSizeDefault(int size);
AudioStream LoadAudioStream(unsigned int sampleRate, unsigned int sampleSize, unsigned int channels);
bool IsAudioStreamValid(AudioStream stream);
void UnloadAudioStream(AudioStream stream);
// Copies up to one sub-buffer of frames into a played sub-buffer (the rest is zero);
// ignored when no sub-buffer is free or frameCount exceeds the sub-buffer size.
void UpdateAudioStream(AudioStream stream, const void* data, int frameCount);
bool IsAudioStreamProcessed(AudioStream stream);  // a sub-buffer is free for refilling
void PlayAudioStream(AudioStream stream);
bool IsAudioStreamPlaying(AudioStream stream);
void StopAudioStream(AudioStream stream);
void SetAudioStreamVolume(AudioStream stream, float volume);
void SetAudioStreamPitch(AudioStream stream, float pitch);

// fileType ".wav" (case ignored); any well-formed WAV that SDL decodes, converted to
// 16-bit. frameCount 0 when the data does not decode.
Wave LoadWaveFromMemory(const char* fileType, const unsigned char* fileData, int dataSize);
void UnloadWave(Wave wave);
Sound LoadSoundFromWave(Wave wave);  // stream.buffer null when no device is open
void UnloadSound(Sound sound);
void PlaySound(Sound sound);  // from the start
void StopSound(Sound sound);
bool IsSoundPlaying(Sound sound);
void SetSoundVolume(Sound sound, float volume);
void SetSoundPitch(Sound sound, float pitch);  // playback speed factor, 1 = original

// ---------------------------------------------------------------- pure helpers (tested without a window)

// Raylib gamepad button for a GLFW gamepad button, GAMEPAD_BUTTON_UNKNOWN outside 0..14.
int MapGlfwGamepadButton(int glfwButton);

// One poll's gamepad state in raylib numbering, from GLFW's 15 buttons and 6 axes.
// The second triggers count as buttons while their axis is above 0.1.
struct GamepadFrame {
    std::array<bool, MAX_GAMEPAD_BUTTONS> buttons{};
    std::array<float, MAX_GAMEPAD_AXES> axes{};
};
GamepadFrame MapGlfwGamepadState(const unsigned char glfwButtons[15], const float glfwAxes[6]);

// Edge latch for one set of buttons (keys or mouse buttons). Press and release events
// arrive from the window system at any time; Poll turns them into frame states with at
// most one transition per button per frame, so a tap that starts and ends between two
// polls is seen as one frame down, then one frame up.
template <int N>
class ButtonLatch {
public:
    void onPress(int code) {
        if (code < 0 || code >= N || physical_[code]) return;
        physical_[code] = true;
        addPending(code);
    }
    void onRelease(int code) {
        if (code < 0 || code >= N || !physical_[code]) return;
        physical_[code] = false;
        addPending(code);
    }
    // Drops every latched state, e.g. when the window goes away.
    void reset() { *this = ButtonLatch{}; }
    void poll() {
        for (int i = 0; i < N; ++i) {
            previous_[i] = current_[i];
            if (pending_[i] > 0) {
                current_[i] = !current_[i];
                --pending_[i];
            }
        }
    }
    bool down(int code) const { return valid(code) && current_[code]; }
    bool pressed(int code) const { return valid(code) && current_[code] && !previous_[code]; }
    bool released(int code) const { return valid(code) && !current_[code] && previous_[code]; }
    int pendingTransitions(int code) const { return valid(code) ? pending_[code] : 0; }

private:
    static bool valid(int code) { return code >= 0 && code < N; }
    void addPending(int code) {
        // Transitions alternate, so a backlog can drop whole press/release pairs without
        // changing where the frame state ends up; this bounds the delay after a flood.
        if (pending_[code] >= 4) pending_[code] = static_cast<unsigned char>(pending_[code] - 2);
        ++pending_[code];
    }
    std::array<bool, N> physical_{};
    std::array<bool, N> current_{};
    std::array<bool, N> previous_{};
    std::array<unsigned char, N> pending_{};
};

// Index of the monitor whose rectangle holds the window centre; else the monitor whose
// rectangle is nearest to it; 0 for an empty list.
int PickMonitorForWindow(const Rectangle* monitors, int count, Rectangle window);

// Frame limiter step: the next frame deadline after `previousDeadline` for `period`
// (steady nanoseconds). When that deadline has already passed the frame ends now and the
// grid restarts from it, instead of catching up with short frames.
std::int64_t NextFrameDeadline(std::int64_t previousDeadline, std::int64_t now, std::int64_t period);

}  // namespace hostlayer
