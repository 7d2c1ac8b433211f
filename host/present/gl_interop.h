#pragma once
// The OpenGL side of the shared Vulkan output: the entry points of GL_EXT_memory_object
// and GL_EXT_memory_object_fd, the import of the backend's two slot images as GL
// textures, the per-slot fences that order GL's reads before the backend writes a slot
// again, and the release. Main thread only (the GL context's thread).
//
// Memory goes in as opaque fds: each import takes a dup of the backend's fd, which GL
// then owns; a dup whose import failed is closed here. Memory is imported only when GL's
// device and driver UUIDs equal the Vulkan device's. Semaphores are not used: this form
// relies on the backend handing out finished pictures and on the slot fences.

#include <GL/glcorearb.h>
#include <GL/glext.h>

#include <cstdint>

#include "host/present/present_gl.h"

struct SharedOutputInfo;

namespace ps2_present {

struct GlInteropFunctions {
    PFNGLGETERRORPROC glGetError = nullptr;
    PFNGLGETINTEGERVPROC glGetIntegerv = nullptr;
    PFNGLGETSTRINGIPROC glGetStringi = nullptr;
    PFNGLGENTEXTURESPROC glGenTextures = nullptr;
    PFNGLDELETETEXTURESPROC glDeleteTextures = nullptr;
    PFNGLACTIVETEXTUREPROC glActiveTexture = nullptr;  // optional: unit 0 is assumed
    PFNGLBINDTEXTUREPROC glBindTexture = nullptr;
    PFNGLTEXPARAMETERIPROC glTexParameteri = nullptr;
    PFNGLFLUSHPROC glFlush = nullptr;
    PFNGLFINISHPROC glFinish = nullptr;
    PFNGLFENCESYNCPROC glFenceSync = nullptr;
    PFNGLCLIENTWAITSYNCPROC glClientWaitSync = nullptr;
    PFNGLDELETESYNCPROC glDeleteSync = nullptr;
    PFNGLCREATEMEMORYOBJECTSEXTPROC glCreateMemoryObjectsEXT = nullptr;
    PFNGLDELETEMEMORYOBJECTSEXTPROC glDeleteMemoryObjectsEXT = nullptr;
    PFNGLMEMORYOBJECTPARAMETERIVEXTPROC glMemoryObjectParameterivEXT = nullptr;
    PFNGLIMPORTMEMORYFDEXTPROC glImportMemoryFdEXT = nullptr;
    PFNGLTEXSTORAGEMEM2DEXTPROC glTexStorageMem2DEXT = nullptr;
    PFNGLGETUNSIGNEDBYTEVEXTPROC glGetUnsignedBytevEXT = nullptr;
    PFNGLGETUNSIGNEDBYTEI_VEXTPROC glGetUnsignedBytei_vEXT = nullptr;
};

struct GlInteropSlot {
    GLuint texture = 0, memory = 0;
    GLuint guideTexture = 0, guideMemory = 0;
    GLsync fence = nullptr;
};

struct GlInteropState {
    GlInteropFunctions gl;
    bool tried = false;
    bool loaded = false;
    bool failed = false;  // a set-up failed: the shared path stays off for the run
    bool frameTaken = false;
    bool needsSetup = false;
    int64_t lastVsync = -1;
    uint64_t exportIdentity = 0;  // the backend's slot generation
    uint32_t width = 0, height = 0;
    uint32_t guideWidth = 0, guideHeight = 0;
    bool hasGuide = false;
    uint32_t lastSlot = 0, lastPreviousSlot = 0;
    bool lastHasPrevious = false;
    GlInteropSlot slots[2];
};

// Looks the entry points up once (with `lookup`, e.g. glfwGetProcAddress) and checks
// the extensions and the UUIDs against the Vulkan device's. `disabled` is the
// environment switch. True when the shared path can be used.
bool loadGlInteropFunctionsWith(GlInteropState& state, GlProc (*lookup)(const char*, void*), void* user,
                                const uint8_t vulkanDeviceUuid[16], const uint8_t vulkanDriverUuid[16],
                                bool disabled);
// The same through the current GLFW context; the switch is LUMBREL_VK_NO_GL_INTEROP.
bool loadGlInteropFunctions(GlInteropState& state, const uint8_t vulkanDeviceUuid[16],
                            const uint8_t vulkanDriverUuid[16]);
// The switch LUMBREL_VK_NO_GL_INTEROP: set, non-empty and not starting with "0".
bool glInteropDisabledByEnvironment();

bool isGlInteropLoaded(const GlInteropState& state);
bool isGlInteropReady(const GlInteropState& state);

// Imports both slots of the info (and their guide images when it has them). A failure
// releases everything and turns the shared path off for the run.
bool setupGlInterop(GlInteropState& state, const SharedOutputInfo& info, bool nearest);
void releaseGlInterop(GlInteropState& state);

// The display filter on both slots' picture textures (guide images stay point-sampled).
void glInteropApplyFilter(GlInteropState& state, bool nearest);

void glInteropWaitFence(GlInteropState& state, uint32_t slot);
void glInteropResetFence(GlInteropState& state, uint32_t slot);

}  // namespace ps2_present
