#pragma once
// Shared internals of the host layer: the GL entry points it loads through GLFW and the
// hand-offs between the window, drawing and font parts. Not for use outside host/layer.

#define GLFW_INCLUDE_NONE
#include <GL/glcorearb.h>
#include <GLFW/glfw3.h>

#include "host/layer/host_layer.h"
#include "runtime/image_files.h"

namespace hostlayer::detail {

#define HOSTLAYER_GL_FUNCTIONS(X)                                       \
    X(PFNGLGETERRORPROC, glGetError)                                    \
    X(PFNGLGETSTRINGPROC, glGetString)                                  \
    X(PFNGLGETINTEGERVPROC, glGetIntegerv)                              \
    X(PFNGLENABLEPROC, glEnable)                                        \
    X(PFNGLDISABLEPROC, glDisable)                                      \
    X(PFNGLVIEWPORTPROC, glViewport)                                    \
    X(PFNGLSCISSORPROC, glScissor)                                      \
    X(PFNGLCLEARCOLORPROC, glClearColor)                                \
    X(PFNGLCLEARPROC, glClear)                                          \
    X(PFNGLBLENDFUNCPROC, glBlendFunc)                                  \
    X(PFNGLBLENDEQUATIONPROC, glBlendEquation)                          \
    X(PFNGLCULLFACEPROC, glCullFace)                                    \
    X(PFNGLPIXELSTOREIPROC, glPixelStorei)                              \
    X(PFNGLREADPIXELSPROC, glReadPixels)                                \
    X(PFNGLGENTEXTURESPROC, glGenTextures)                              \
    X(PFNGLDELETETEXTURESPROC, glDeleteTextures)                        \
    X(PFNGLBINDTEXTUREPROC, glBindTexture)                              \
    X(PFNGLACTIVETEXTUREPROC, glActiveTexture)                          \
    X(PFNGLTEXIMAGE2DPROC, glTexImage2D)                                \
    X(PFNGLTEXSUBIMAGE2DPROC, glTexSubImage2D)                          \
    X(PFNGLTEXPARAMETERIPROC, glTexParameteri)                          \
    X(PFNGLCREATESHADERPROC, glCreateShader)                            \
    X(PFNGLSHADERSOURCEPROC, glShaderSource)                            \
    X(PFNGLCOMPILESHADERPROC, glCompileShader)                          \
    X(PFNGLGETSHADERIVPROC, glGetShaderiv)                              \
    X(PFNGLGETSHADERINFOLOGPROC, glGetShaderInfoLog)                    \
    X(PFNGLDELETESHADERPROC, glDeleteShader)                            \
    X(PFNGLCREATEPROGRAMPROC, glCreateProgram)                          \
    X(PFNGLATTACHSHADERPROC, glAttachShader)                            \
    X(PFNGLBINDATTRIBLOCATIONPROC, glBindAttribLocation)                \
    X(PFNGLLINKPROGRAMPROC, glLinkProgram)                              \
    X(PFNGLGETPROGRAMIVPROC, glGetProgramiv)                            \
    X(PFNGLGETPROGRAMINFOLOGPROC, glGetProgramInfoLog)                  \
    X(PFNGLDELETEPROGRAMPROC, glDeleteProgram)                          \
    X(PFNGLUSEPROGRAMPROC, glUseProgram)                                \
    X(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)                \
    X(PFNGLGETATTRIBLOCATIONPROC, glGetAttribLocation)                  \
    X(PFNGLUNIFORM1IPROC, glUniform1i)                                  \
    X(PFNGLUNIFORM1FVPROC, glUniform1fv)                                \
    X(PFNGLUNIFORM2FVPROC, glUniform2fv)                                \
    X(PFNGLUNIFORM3FVPROC, glUniform3fv)                                \
    X(PFNGLUNIFORM4FVPROC, glUniform4fv)                                \
    X(PFNGLUNIFORM1IVPROC, glUniform1iv)                                \
    X(PFNGLUNIFORM2IVPROC, glUniform2iv)                                \
    X(PFNGLUNIFORM3IVPROC, glUniform3iv)                                \
    X(PFNGLUNIFORM4IVPROC, glUniform4iv)                                \
    X(PFNGLUNIFORMMATRIX4FVPROC, glUniformMatrix4fv)                    \
    X(PFNGLGENVERTEXARRAYSPROC, glGenVertexArrays)                      \
    X(PFNGLDELETEVERTEXARRAYSPROC, glDeleteVertexArrays)                \
    X(PFNGLBINDVERTEXARRAYPROC, glBindVertexArray)                      \
    X(PFNGLGENBUFFERSPROC, glGenBuffers)                                \
    X(PFNGLDELETEBUFFERSPROC, glDeleteBuffers)                          \
    X(PFNGLBINDBUFFERPROC, glBindBuffer)                                \
    X(PFNGLBUFFERDATAPROC, glBufferData)                                \
    X(PFNGLBUFFERSUBDATAPROC, glBufferSubData)                          \
    X(PFNGLVERTEXATTRIBPOINTERPROC, glVertexAttribPointer)              \
    X(PFNGLENABLEVERTEXATTRIBARRAYPROC, glEnableVertexAttribArray)      \
    X(PFNGLDRAWARRAYSPROC, glDrawArrays)                                \
    X(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer)

struct GlApi {
#define HOSTLAYER_GL_MEMBER(type, name) type name = nullptr;
    HOSTLAYER_GL_FUNCTIONS(HOSTLAYER_GL_MEMBER)
#undef HOSTLAYER_GL_MEMBER
};

// The table of the current context; all null until loadGl succeeded.
extern GlApi gl;
// Loads every entry point with glfwGetProcAddress; false (and an error line) when one
// is missing. Needs a current context.
bool loadGl();

GLFWwindow* window();  // null without a ready window

// Drawing part, called by the window part.
bool drawInit();      // after the context is current; false when the GL objects fail
void drawShutdown();  // before the context goes away
void drawBeginFrame();
void drawFlush();     // same as rlDrawRenderBatchActive

// Images larger than this on either side are refused before any size arithmetic.
inline constexpr int kMaxImageSide = kImageMaxSide;
bool imageSizeOk(int w, int h);

// Appends one untextured, axis-aligned rectangle (already in screen units before the
// 2D camera) to the batch.
void batchRect(float x, float y, float w, float h, Color color);

// Font part: appends the glyph rectangles of `text` to the batch.
void fontDraw(const char* text, float x, float y, float scale, Color color);

}  // namespace hostlayer::detail
