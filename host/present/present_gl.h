#pragma once
// The presenter's own OpenGL toolkit. The frame-interpolation presenter issues GL calls
// itself next to the host layer's batched renderer in the same context, so it carries
// its own entry-point table, scoped guards that put back the state the renderer relies
// on, render targets, program building with error reports and the attribute-less
// full-screen triangle. Main thread only, with the window's context current.

#define GLFW_INCLUDE_NONE
#include <GL/glcorearb.h>

#include <cstdint>

namespace ps2_present {

// The 46 entry points, in table order. The four glIs* entries are optional.
#define PS2_PRESENT_GL_FUNCTIONS(X)                                 \
    X(PFNGLGETERRORPROC, glGetError, true)                          \
    X(PFNGLGETINTEGERVPROC, glGetIntegerv, true)                    \
    X(PFNGLISENABLEDPROC, glIsEnabled, true)                        \
    X(PFNGLENABLEPROC, glEnable, true)                              \
    X(PFNGLDISABLEPROC, glDisable, true)                            \
    X(PFNGLVIEWPORTPROC, glViewport, true)                          \
    X(PFNGLCOLORMASKPROC, glColorMask, true)                        \
    X(PFNGLDRAWARRAYSPROC, glDrawArrays, true)                      \
    X(PFNGLGENTEXTURESPROC, glGenTextures, true)                    \
    X(PFNGLDELETETEXTURESPROC, glDeleteTextures, true)              \
    X(PFNGLISTEXTUREPROC, glIsTexture, false)                       \
    X(PFNGLBINDTEXTUREPROC, glBindTexture, true)                    \
    X(PFNGLTEXIMAGE2DPROC, glTexImage2D, true)                      \
    X(PFNGLTEXPARAMETERIPROC, glTexParameteri, true)                \
    X(PFNGLGETTEXPARAMETERIVPROC, glGetTexParameteriv, true)        \
    X(PFNGLACTIVETEXTUREPROC, glActiveTexture, true)                \
    X(PFNGLGENERATEMIPMAPPROC, glGenerateMipmap, true)              \
    X(PFNGLGENFRAMEBUFFERSPROC, glGenFramebuffers, true)            \
    X(PFNGLDELETEFRAMEBUFFERSPROC, glDeleteFramebuffers, true)      \
    X(PFNGLISFRAMEBUFFERPROC, glIsFramebuffer, false)               \
    X(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer, true)            \
    X(PFNGLFRAMEBUFFERTEXTURE2DPROC, glFramebufferTexture2D, true)  \
    X(PFNGLCHECKFRAMEBUFFERSTATUSPROC, glCheckFramebufferStatus, true) \
    X(PFNGLGENVERTEXARRAYSPROC, glGenVertexArrays, true)            \
    X(PFNGLDELETEVERTEXARRAYSPROC, glDeleteVertexArrays, true)      \
    X(PFNGLISVERTEXARRAYPROC, glIsVertexArray, false)               \
    X(PFNGLBINDVERTEXARRAYPROC, glBindVertexArray, true)            \
    X(PFNGLCREATESHADERPROC, glCreateShader, true)                  \
    X(PFNGLDELETESHADERPROC, glDeleteShader, true)                  \
    X(PFNGLSHADERSOURCEPROC, glShaderSource, true)                  \
    X(PFNGLCOMPILESHADERPROC, glCompileShader, true)                \
    X(PFNGLGETSHADERIVPROC, glGetShaderiv, true)                    \
    X(PFNGLGETSHADERINFOLOGPROC, glGetShaderInfoLog, true)          \
    X(PFNGLCREATEPROGRAMPROC, glCreateProgram, true)                \
    X(PFNGLDELETEPROGRAMPROC, glDeleteProgram, true)                \
    X(PFNGLISPROGRAMPROC, glIsProgram, false)                       \
    X(PFNGLATTACHSHADERPROC, glAttachShader, true)                  \
    X(PFNGLDETACHSHADERPROC, glDetachShader, true)                  \
    X(PFNGLLINKPROGRAMPROC, glLinkProgram, true)                    \
    X(PFNGLGETPROGRAMIVPROC, glGetProgramiv, true)                  \
    X(PFNGLGETPROGRAMINFOLOGPROC, glGetProgramInfoLog, true)        \
    X(PFNGLUSEPROGRAMPROC, glUseProgram, true)                      \
    X(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation, true)      \
    X(PFNGLUNIFORM1IPROC, glUniform1i, true)                        \
    X(PFNGLUNIFORM1FPROC, glUniform1f, true)                        \
    X(PFNGLUNIFORM2FPROC, glUniform2f, true)

struct PresenterGl {
#define PS2_PRESENT_GL_MEMBER(type, name, required) type name = nullptr;
    PS2_PRESENT_GL_FUNCTIONS(PS2_PRESENT_GL_MEMBER)
#undef PS2_PRESENT_GL_MEMBER
    bool loaderTried = false;
    bool loaderOk = false;
};

inline constexpr int kPresenterGlFunctionCount = 46;

using GlProc = void (*)();
// Looks one entry point up; `user` is passed through.
using GlLookup = GlProc (*)(const char* name, void* user);

// Values some drivers answer for names they do not resolve: 0, 1, 2, 3 and all ones.
bool isUnresolvedGlProc(GlProc p);
// The lookup of GLFW's current context; null when no context is current.
GlProc glfwGlLookup(const char* name, void* user);

// Loads the table once (through GLFW, falling back to the GL library's own exports for
// names the context lookup does not answer) and returns loaderOk; later calls return
// the cached result.
bool loadPresenterGlFunctions(PresenterGl& gl);
// The same with explicit lookups. Values 0, 1, 2, 3 and all ones from `primary` are
// "not available" (some drivers answer core names so), and `fallback` is asked instead.
bool loadPresenterGlFunctionsWith(PresenterGl& gl, GlLookup primary, GlLookup fallback, void* user);
// The table's names in order (for tests and reports).
const char* presenterGlFunctionName(int index);

// A texture with a framebuffer. All zero when empty.
struct RenderTarget {
    uint32_t framebuffer = 0;
    uint32_t texture = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// Flushes the host layer's batch, records the GL state it relies on, then disables
// blending, depth test, scissor test and culling and enables all colour channels.
// Destruction puts everything back; names that no longer denote live objects come
// back as 0.
class GlStateGuard {
public:
    explicit GlStateGuard(const PresenterGl& gl);
    ~GlStateGuard();
    GlStateGuard(const GlStateGuard&) = delete;
    GlStateGuard& operator=(const GlStateGuard&) = delete;

private:
    const PresenterGl& gl_;
    GLint drawFramebuffer_ = 0, readFramebuffer_ = 0;
    GLint viewport_[4] = {0, 0, 0, 0};
    GLint program_ = 0, vertexArray_ = 0, activeTexture_ = GL_TEXTURE0;
    GLboolean colorMask_[4] = {GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE};
    bool blend_ = false, depth_ = false, scissor_ = false, cull_ = false;
    GLint textures_[6] = {0, 0, 0, 0, 0, 0};
};

// Sets one texture's filters and clamp-to-edge wrap for a scope (on unit 0) and puts
// the old parameters back. Texture 0 is left alone.
class TextureParamGuard {
public:
    TextureParamGuard(const PresenterGl& gl, uint32_t texture, GLint filter);
    ~TextureParamGuard();
    TextureParamGuard(const TextureParamGuard&) = delete;
    TextureParamGuard& operator=(const TextureParamGuard&) = delete;

private:
    const PresenterGl& gl_;
    uint32_t texture_ = 0;
    GLint minFilter_ = GL_LINEAR, magFilter_ = GL_LINEAR;
    GLint wrapS_ = GL_CLAMP_TO_EDGE, wrapT_ = GL_CLAMP_TO_EDGE;
    bool changed_ = false;
};

// (Re)creates the target; false (target empty) on a size below 1 or an incomplete
// framebuffer.
bool createRenderTarget(const PresenterGl& gl, RenderTarget& target, int width, int height, GLint internalFormat,
                        GLenum format, GLenum type, bool withMipmaps, int maxLevel);
void destroyRenderTarget(const PresenterGl& gl, RenderTarget& target);

// 0 on failure, with "[frame-interp] GLSL compile error (<name>): <log>" on stderr.
uint32_t compileShader(const PresenterGl& gl, GLenum stage, const char* source, const char* programName);
// 0 on failure, with the compile error above or "[frame-interp] GLSL link error
// (<name>): <log>" on stderr.
uint32_t buildProgram(const PresenterGl& gl, const char* vertexSource, const char* fragmentSource,
                      const char* programName);

// One triangle of three attribute-less vertices with the given (empty) vertex array.
void drawFullscreenTriangle(const PresenterGl& gl, uint32_t vertexArray);

}  // namespace ps2_present
