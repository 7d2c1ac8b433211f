/*
 * Resolves OpenGL entry points into a PresenterGl table and builds on it guards that save and
 * restore context state, render targets, shader programs and a full-screen draw. The table has to
 * be loaded first, because the drawing and creation code calls its required pointers without
 * testing them. Lookup asks the current GLFW context, then a GL library already present in the
 * process. Creating a target or drawing the triangle leaves bindings behind, so such work fits
 * inside the scope of a GlStateGuard, which puts the earlier bindings back.
 */
#include "host/present/present_gl.h"

#include <GLFW/glfw3.h>
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/layer/host_layer.h"

namespace ps2_present {

namespace {

// Expanded from the same macro list as the PresenterGl members, so index i names the i-th pointer
// of the table.
const char* const kNames[] = {
#define PS2_PRESENT_GL_NAME(type, name, required) #name,
    PS2_PRESENT_GL_FUNCTIONS(PS2_PRESENT_GL_NAME)
#undef PS2_PRESENT_GL_NAME
};
// Ties the hand-written count to the macro list: adding or removing an entry without changing
// kPresenterGlFunctionCount stops the build.
static_assert(sizeof(kNames) / sizeof(kNames[0]) == kPresenterGlFunctionCount, "46 entry points");

// The GL library's own export, only when the process already has it loaded.
GlProc libraryLookup(const char* name, void*) {
    // Opened on the first call and kept for the life of the process. A null result is kept as
    // well, so a library loaded after that call is not noticed.
    static void* handle = [] {
        void* h = dlopen("libGL.so.1", RTLD_NOW | RTLD_NOLOAD);
        if (!h) h = dlopen("libOpenGL.so.0", RTLD_NOW | RTLD_NOLOAD);
        return h;
    }();
    if (!handle) return nullptr;
    return reinterpret_cast<GlProc>(dlsym(handle, name));
}

// Decides whether a recorded name may be bound again. Names below 1 are rejected, and without
// glIsTexture the recorded name is taken as live. The framebuffer and vertex array checks follow
// the same pattern.
bool liveTexture(const PresenterGl& gl, GLint name) {
    if (name < 1) return false;
    return !gl.glIsTexture || gl.glIsTexture(static_cast<GLuint>(name)) == GL_TRUE;
}
bool liveFramebuffer(const PresenterGl& gl, GLint name) {
    if (name < 1) return false;
    return !gl.glIsFramebuffer || gl.glIsFramebuffer(static_cast<GLuint>(name)) == GL_TRUE;
}
bool liveVertexArray(const PresenterGl& gl, GLint name) {
    if (name < 1) return false;
    return !gl.glIsVertexArray || gl.glIsVertexArray(static_cast<GLuint>(name)) == GL_TRUE;
}
bool liveProgram(const PresenterGl& gl, GLint name) {
    if (name < 1) return false;
    if (!gl.glIsProgram) return true;
    // A program flagged for deletion still counts as a program while it is in use, so the delete
    // status is asked as well. Such a program is not made current again.
    if (gl.glIsProgram(static_cast<GLuint>(name)) != GL_TRUE) return false;
    GLint deleted = GL_FALSE;
    gl.glGetProgramiv(static_cast<GLuint>(name), GL_DELETE_STATUS, &deleted);
    return deleted != GL_TRUE;
}

void setCapability(const PresenterGl& gl, GLenum cap, bool on) {
    if (on) gl.glEnable(cap);
    else gl.glDisable(cap);
}

std::string infoLog(const PresenterGl& gl, GLuint object, bool program) {
    GLint length = 0;
    if (program) gl.glGetProgramiv(object, GL_INFO_LOG_LENGTH, &length);
    else gl.glGetShaderiv(object, GL_INFO_LOG_LENGTH, &length);
    // GL's length includes the terminating zero, so 1 means an empty log just as 0 does.
    if (length <= 1) return {};
    std::vector<char> text(static_cast<size_t>(length) + 1, '\0');
    GLsizei written = 0;
    if (program) gl.glGetProgramInfoLog(object, length, &written, text.data());
    else gl.glGetShaderInfoLog(object, length, &written, text.data());
    if (written < 0) written = 0;
    // Keeps the string inside the buffer whatever count the driver reports. With a length of 20,
    // written is held to 0 through 20 and the buffer has 21 bytes.
    if (written > length) written = length;
    return std::string(text.data(), static_cast<size_t>(written));
}

}  // namespace

bool isUnresolvedGlProc(GlProc p) {
    const auto v = reinterpret_cast<std::uintptr_t>(p);
    return v <= 3 || v == ~std::uintptr_t{0};
}

GlProc glfwGlLookup(const char* name, void*) {
    // GLFW raises an error when asked for an address without a current context, so that case is
    // answered here with null.
    if (!glfwGetCurrentContext()) return nullptr;
    return reinterpret_cast<GlProc>(glfwGetProcAddress(name));
}

const char* presenterGlFunctionName(int index) {
    return index >= 0 && index < kPresenterGlFunctionCount ? kNames[index] : "";
}

// Goes through the whole table even after a required name is missing, so each pointer is either
// usable or null when it returns. The outcome is cached: a failed load is not tried again on the
// same table.
bool loadPresenterGlFunctionsWith(PresenterGl& gl, GlLookup primary, GlLookup fallback, void* user) {
    if (gl.loaderTried) return gl.loaderOk;
    gl.loaderTried = true;
    auto resolve = [&](const char* name) -> GlProc {
        GlProc p = primary ? primary(name, user) : nullptr;
        // An address of 2 from primary, for example, is discarded and fallback is asked. The last
        // line filters the fallback's answer the same way, so such a value never reaches the
        // table.
        if (isUnresolvedGlProc(p)) p = fallback ? fallback(name, user) : nullptr;
        return isUnresolvedGlProc(p) ? nullptr : p;
    };
    bool ok = true;
// A missing optional entry stays null without failing the load, which is why the live checks test
// their glIs* pointers before calling them.
#define PS2_PRESENT_GL_LOAD(type, name, required)              \
    gl.name = reinterpret_cast<type>(resolve(#name));          \
    if (required && !gl.name) ok = false;
    PS2_PRESENT_GL_FUNCTIONS(PS2_PRESENT_GL_LOAD)
#undef PS2_PRESENT_GL_LOAD
    gl.loaderOk = ok;
    return ok;
}

bool loadPresenterGlFunctions(PresenterGl& gl) {
    if (gl.loaderTried) return gl.loaderOk;
    // Without a current context nothing can be resolved: stay untried for a later call.
    if (!glfwGetCurrentContext()) return false;
    return loadPresenterGlFunctionsWith(gl, glfwGlLookup, libraryLookup, nullptr);
}

// ---------------------------------------------------------------- guards

GlStateGuard::GlStateGuard(const PresenterGl& gl) : gl_(gl) {
    // The batch is flushed before any state is read or changed, so draws already queued are issued
    // under the state they were queued for.
    hostlayer::rlDrawRenderBatchActive();
    gl_.glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &drawFramebuffer_);
    gl_.glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readFramebuffer_);
    gl_.glGetIntegerv(GL_VIEWPORT, viewport_);
    gl_.glGetIntegerv(GL_CURRENT_PROGRAM, &program_);
    gl_.glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vertexArray_);
    gl_.glGetIntegerv(GL_ACTIVE_TEXTURE, &activeTexture_);
    // glGetIntegerv writes four full integers for the colour mask, so it needs a GLint array;
    // colorMask_ has room for just four GLboolean values. They are converted afterwards.
    GLint mask[4] = {1, 1, 1, 1};
    gl_.glGetIntegerv(GL_COLOR_WRITEMASK, mask);
    for (int i = 0; i < 4; ++i) colorMask_[i] = mask[i] ? GL_TRUE : GL_FALSE;
    blend_ = gl_.glIsEnabled(GL_BLEND) == GL_TRUE;
    depth_ = gl_.glIsEnabled(GL_DEPTH_TEST) == GL_TRUE;
    scissor_ = gl_.glIsEnabled(GL_SCISSOR_TEST) == GL_TRUE;
    cull_ = gl_.glIsEnabled(GL_CULL_FACE) == GL_TRUE;
    // Texture bindings belong to a unit, so each of units 0 to 5 is selected in turn. The active
    // unit was recorded above, before this loop changes it. Unit 5 stays selected afterwards, so
    // code in the guarded scope must choose its own unit.
    for (int unit = 0; unit < 6; ++unit) {
        gl_.glActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + unit));
        gl_.glGetIntegerv(GL_TEXTURE_BINDING_2D, &textures_[unit]);
    }
    gl_.glDisable(GL_BLEND);
    gl_.glDisable(GL_DEPTH_TEST);
    gl_.glDisable(GL_SCISSOR_TEST);
    gl_.glDisable(GL_CULL_FACE);
    gl_.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

// Names are checked again here because objects can be deleted while the guard is in scope, and
// binding a deleted name would raise a GL error.
GlStateGuard::~GlStateGuard() {
    for (int unit = 0; unit < 6; ++unit) {
        gl_.glActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + unit));
        gl_.glBindTexture(GL_TEXTURE_2D, liveTexture(gl_, textures_[unit]) ? static_cast<GLuint>(textures_[unit]) : 0);
    }
    // Comes after the loop, which has to switch units to restore their bindings.
    gl_.glActiveTexture(static_cast<GLenum>(activeTexture_));
    gl_.glBindVertexArray(liveVertexArray(gl_, vertexArray_) ? static_cast<GLuint>(vertexArray_) : 0);
    gl_.glUseProgram(liveProgram(gl_, program_) ? static_cast<GLuint>(program_) : 0);
    gl_.glBindFramebuffer(GL_DRAW_FRAMEBUFFER,
                          liveFramebuffer(gl_, drawFramebuffer_) ? static_cast<GLuint>(drawFramebuffer_) : 0);
    gl_.glBindFramebuffer(GL_READ_FRAMEBUFFER,
                          liveFramebuffer(gl_, readFramebuffer_) ? static_cast<GLuint>(readFramebuffer_) : 0);
    gl_.glViewport(viewport_[0], viewport_[1], viewport_[2], viewport_[3]);
    gl_.glColorMask(colorMask_[0], colorMask_[1], colorMask_[2], colorMask_[3]);
    setCapability(gl_, GL_BLEND, blend_);
    setCapability(gl_, GL_DEPTH_TEST, depth_);
    setCapability(gl_, GL_SCISSOR_TEST, scissor_);
    setCapability(gl_, GL_CULL_FACE, cull_);
}

// Leaves the texture bound on unit 0 with that unit active, and does not record what was bound
// there. The same filter serves minification and magnification, so it must be valid for both:
// GL_NEAREST or GL_LINEAR.
TextureParamGuard::TextureParamGuard(const PresenterGl& gl, uint32_t texture, GLint filter)
    : gl_(gl), texture_(texture) {
    if (texture_ == 0) return;
    gl_.glActiveTexture(GL_TEXTURE0);
    gl_.glBindTexture(GL_TEXTURE_2D, texture_);
    gl_.glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &minFilter_);
    gl_.glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &magFilter_);
    gl_.glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &wrapS_);
    gl_.glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, &wrapT_);
    gl_.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    gl_.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    gl_.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl_.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    changed_ = true;
}

TextureParamGuard::~TextureParamGuard() {
    // changed_ stays false for texture 0, so the default values of the saved fields are not
    // written to anything.
    if (!changed_) return;
    // Unit and texture are selected again because code within the scope may have bound something
    // else.
    gl_.glActiveTexture(GL_TEXTURE0);
    gl_.glBindTexture(GL_TEXTURE_2D, texture_);
    gl_.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, minFilter_);
    gl_.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, magFilter_);
    gl_.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, wrapS_);
    gl_.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, wrapT_);
}

// ---------------------------------------------------------------- render targets

void destroyRenderTarget(const PresenterGl& gl, RenderTarget& target) {
    if (target.framebuffer && gl.glDeleteFramebuffers) {
        const GLuint fb = target.framebuffer;
        gl.glDeleteFramebuffers(1, &fb);
    }
    if (target.texture && gl.glDeleteTextures) {
        const GLuint tex = target.texture;
        gl.glDeleteTextures(1, &tex);
    }
    target = RenderTarget{};
}

// Existing objects are destroyed first, even when the new size is then rejected. On success the
// new texture stays bound on unit 0 and the new framebuffer stays bound for both drawing and
// reading. maxLevel is ignored without mipmaps.
bool createRenderTarget(const PresenterGl& gl, RenderTarget& target, int width, int height, GLint internalFormat,
                        GLenum format, GLenum type, bool withMipmaps, int maxLevel) {
    destroyRenderTarget(gl, target);
    if (width < 1 || height < 1) return false;
    GLuint tex = 0;
    gl.glGenTextures(1, &tex);
    if (tex == 0) return false;
    // Stored at once so that the failure paths below can free the texture through
    // destroyRenderTarget.
    target.texture = tex;
    gl.glActiveTexture(GL_TEXTURE0);
    gl.glBindTexture(GL_TEXTURE_2D, tex);
    gl.glTexImage2D(GL_TEXTURE_2D, 0, internalFormat, width, height, 0, format, type, nullptr);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, withMipmaps ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    if (withMipmaps) {
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, maxLevel);
        // Allocates the smaller levels, which the mipmap filter needs for a complete texture. A 64
        // by 64 target with maxLevel 2 gets levels of 64, 32 and 16. The base level has no defined
        // content yet, so the levels must be generated again after drawing.
        gl.glGenerateMipmap(GL_TEXTURE_2D);
    }
    GLuint fb = 0;
    gl.glGenFramebuffers(1, &fb);
    if (fb == 0) {
        destroyRenderTarget(gl, target);
        return false;
    }
    target.framebuffer = fb;
    gl.glBindFramebuffer(GL_FRAMEBUFFER, fb);
    gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    if (gl.glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        destroyRenderTarget(gl, target);
        return false;
    }
    // The size is set last, so a nonzero width marks a target whose framebuffer was complete.
    target.width = width;
    target.height = height;
    return true;
}

// ---------------------------------------------------------------- programs

uint32_t compileShader(const PresenterGl& gl, GLenum stage, const char* source, const char* programName) {
    const GLuint shader = gl.glCreateShader(stage);
    if (shader == 0) return 0;
    gl.glShaderSource(shader, 1, &source, nullptr);
    gl.glCompileShader(shader);
    GLint ok = GL_FALSE;
    gl.glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok != GL_TRUE) {
        const std::string log = infoLog(gl, shader, false);
        std::fprintf(stderr, "[frame-interp] GLSL compile error (%s): %s\n", programName ? programName : "",
                     log.c_str());
        gl.glDeleteShader(shader);
        return 0;
    }
    return shader;
}

// The caller owns the returned program. Both shaders are released on each path, so there is
// nothing else to clean up.
uint32_t buildProgram(const PresenterGl& gl, const char* vertexSource, const char* fragmentSource,
                      const char* programName) {
    const GLuint vs = compileShader(gl, GL_VERTEX_SHADER, vertexSource, programName);
    if (vs == 0) return 0;
    const GLuint fs = compileShader(gl, GL_FRAGMENT_SHADER, fragmentSource, programName);
    if (fs == 0) {
        gl.glDeleteShader(vs);
        return 0;
    }
    const GLuint program = gl.glCreateProgram();
    if (program == 0) {
        gl.glDeleteShader(vs);
        gl.glDeleteShader(fs);
        return 0;
    }
    gl.glAttachShader(program, vs);
    gl.glAttachShader(program, fs);
    gl.glLinkProgram(program);
    GLint ok = GL_FALSE;
    gl.glGetProgramiv(program, GL_LINK_STATUS, &ok);
    // Deleting an attached shader merely flags it, so both are detached first and freed right
    // away. The linked program no longer needs them, and its log is kept in the program object, so
    // it can still be read below.
    gl.glDetachShader(program, vs);
    gl.glDetachShader(program, fs);
    gl.glDeleteShader(vs);
    gl.glDeleteShader(fs);
    if (ok != GL_TRUE) {
        const std::string log = infoLog(gl, program, true);
        std::fprintf(stderr, "[frame-interp] GLSL link error (%s): %s\n", programName ? programName : "", log.c_str());
        gl.glDeleteProgram(program);
        return 0;
    }
    return program;
}

// Draws with the program, framebuffer and viewport that are current, and leaves the vertex array
// bound. With no attributes, the vertex shader has to derive the positions from gl_VertexID, which
// runs from 0 to 2. A core profile still requires a nonzero vertex array.
void drawFullscreenTriangle(const PresenterGl& gl, uint32_t vertexArray) {
    gl.glBindVertexArray(vertexArray);
    gl.glDrawArrays(GL_TRIANGLES, 0, 3);
}

}  // namespace ps2_present
