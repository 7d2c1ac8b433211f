// The GL side of the shared Vulkan output (opaque fds, fence form).

#include "host/present/gl_interop.h"

#include <GLFW/glfw3.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "gs/gs_env.h"
#include "gs/vulkan/gs_vulkan_backend.h"

namespace ps2_present {

namespace {

// Limits each fence wait to half a second, so a stalled GPU holds up the calling thread for a
// bounded time.
constexpr GLuint64 kFenceTimeoutNs = 500000000;

// Stores null for an unresolved name, so later code can test the pointer itself. The return value
// says whether the entry point can be called.
template <typename T>
bool take(T& out, GlProc (*lookup)(const char*, void*), void* user, const char* name) {
    GlProc p = lookup(name, user);
    out = isUnresolvedGlProc(p) ? nullptr : reinterpret_cast<T>(p);
    return out != nullptr;
}

// Walks the indexed extension list and compares whole names, so an entry for
// GL_EXT_memory_object_fd does not count as GL_EXT_memory_object. Both gl pointers used here must
// be resolved before the call.
bool hasExtension(const GlInteropFunctions& gl, const char* name) {
    GLint count = 0;
    gl.glGetIntegerv(GL_NUM_EXTENSIONS, &count);
    for (GLint i = 0; i < count; ++i) {
        const auto* e = reinterpret_cast<const char*>(gl.glGetStringi(GL_EXTENSIONS, GLuint(i)));
        if (e != nullptr && std::strcmp(e, name) == 0) return true;
    }
    return false;
}

// A texture with storage in the imported memory of fd (a dup is imported).
bool importImage(const GlInteropFunctions& gl, int fd, uint64_t size, uint32_t width, uint32_t height, bool nearest,
                 GLuint& memory, GLuint& texture) {
    if (fd < 0 || size == 0) return false;
    const int own = ::dup(fd);
    if (own < 0) return false;
    // memory and texture refer to fields of the caller's slot, so whatever was created before a
    // failure stays recorded there and releaseGlInterop can delete it.
    gl.glCreateMemoryObjectsEXT(1, &memory);
    if (memory == 0) {
        ::close(own);
        return false;
    }
    const GLint dedicated = GL_TRUE;
    // The dedicated flag has to be set before the import, because a memory object's parameters can
    // no longer change once memory is attached to it.
    gl.glMemoryObjectParameterivEXT(memory, GL_DEDICATED_MEMORY_OBJECT_EXT, &dedicated);
    gl.glImportMemoryFdEXT(memory, size, GL_HANDLE_TYPE_OPAQUE_FD_EXT, own);
    // One check covers the creation, the parameter and the import. It is meaningful because
    // setupGlInterop drains old errors first; a leftover flag would look like a failed import.
    if (gl.glGetError() != GL_NO_ERROR) {
        // A failed import leaves the fd with us.
        ::close(own);
        return false;
    }
    if (gl.glActiveTexture) gl.glActiveTexture(GL_TEXTURE0);
    gl.glGenTextures(1, &texture);
    gl.glBindTexture(GL_TEXTURE_2D, texture);
    // The tiling is chosen before the storage is defined, since it tells GL how the imported
    // memory is laid out. The storage is a single RGBA8 level starting at offset 0.
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_TILING_EXT, GL_OPTIMAL_TILING_EXT);
    gl.glTexStorageMem2DEXT(GL_TEXTURE_2D, 1, GL_RGBA8, GLsizei(width), GLsizei(height), memory, 0);
    const GLint filter = nearest ? GL_NEAREST : GL_LINEAR;
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    gl.glBindTexture(GL_TEXTURE_2D, 0);
    return texture != 0 && gl.glGetError() == GL_NO_ERROR;
}

}  // namespace

bool glInteropDisabledByEnvironment() {
    return envOn(gs_env::kNoGlInterop);
}

// Works in stages: the two query functions, the extension list, the remaining entry points, then
// the UUIDs. An early return leaves loaded false, and because tried is already set, later calls
// repeat that answer and ignore their arguments, the disabled switch included.
bool loadGlInteropFunctionsWith(GlInteropState& s, GlProc (*lookup)(const char*, void*), void* user,
                                const uint8_t deviceUuid[16], const uint8_t driverUuid[16], bool disabled) {
    if (s.tried) return s.loaded && !s.failed;
    s.tried = true;
    if (disabled) return false;
    GlInteropFunctions& gl = s.gl;
    // These two come first because hasExtension calls them. The non-short-circuit & looks both up
    // even when the first is missing.
    bool ok = take(gl.glGetIntegerv, lookup, user, "glGetIntegerv") & take(gl.glGetStringi, lookup, user, "glGetStringi");
    if (!ok || !hasExtension(gl, "GL_EXT_memory_object") || !hasExtension(gl, "GL_EXT_memory_object_fd")) return false;
    ok = take(gl.glGetError, lookup, user, "glGetError");
    ok &= take(gl.glGenTextures, lookup, user, "glGenTextures");
    ok &= take(gl.glDeleteTextures, lookup, user, "glDeleteTextures");
    // The result is dropped on purpose: importImage skips the unit selection when this pointer is
    // null.
    take(gl.glActiveTexture, lookup, user, "glActiveTexture");
    ok &= take(gl.glBindTexture, lookup, user, "glBindTexture");
    ok &= take(gl.glTexParameteri, lookup, user, "glTexParameteri");
    ok &= take(gl.glFlush, lookup, user, "glFlush");
    ok &= take(gl.glFinish, lookup, user, "glFinish");
    ok &= take(gl.glFenceSync, lookup, user, "glFenceSync");
    ok &= take(gl.glClientWaitSync, lookup, user, "glClientWaitSync");
    ok &= take(gl.glDeleteSync, lookup, user, "glDeleteSync");
    ok &= take(gl.glCreateMemoryObjectsEXT, lookup, user, "glCreateMemoryObjectsEXT");
    ok &= take(gl.glDeleteMemoryObjectsEXT, lookup, user, "glDeleteMemoryObjectsEXT");
    ok &= take(gl.glMemoryObjectParameterivEXT, lookup, user, "glMemoryObjectParameterivEXT");
    ok &= take(gl.glImportMemoryFdEXT, lookup, user, "glImportMemoryFdEXT");
    ok &= take(gl.glTexStorageMem2DEXT, lookup, user, "glTexStorageMem2DEXT");
    ok &= take(gl.glGetUnsignedBytevEXT, lookup, user, "glGetUnsignedBytevEXT");
    ok &= take(gl.glGetUnsignedBytei_vEXT, lookup, user, "glGetUnsignedBytei_vEXT");
    if (!ok) return false;
    // The memory must come from the very device GL draws with.
    uint8_t glDriver[16] = {};
    gl.glGetUnsignedBytevEXT(GL_DRIVER_UUID_EXT, glDriver);
    GLint devices = 0;
    gl.glGetIntegerv(GL_NUM_DEVICE_UUIDS_EXT, &devices);
    bool sameDevice = false;
    // GL can report several devices for one context, and a match with one of them is enough. The
    // driver UUID is a single value and is compared once, after the loop.
    for (GLint i = 0; i < devices && !sameDevice; ++i) {
        uint8_t glDevice[16] = {};
        gl.glGetUnsignedBytei_vEXT(GL_DEVICE_UUID_EXT, GLuint(i), glDevice);
        sameDevice = std::memcmp(glDevice, deviceUuid, 16) == 0;
    }
    // Clears errors the UUID queries may have raised, so that they are not blamed on later GL
    // work.
    while (gl.glGetError() != GL_NO_ERROR) {
    }
    s.loaded = sameDevice && std::memcmp(glDriver, driverUuid, 16) == 0;
    return s.loaded;
}

bool loadGlInteropFunctions(GlInteropState& s, const uint8_t deviceUuid[16], const uint8_t driverUuid[16]) {
    return loadGlInteropFunctionsWith(s, glfwGlLookup, nullptr, deviceUuid, driverUuid, glInteropDisabledByEnvironment());
}

bool isGlInteropLoaded(const GlInteropState& s) { return s.loaded && !s.failed; }

// Guide textures do not count here: a state with both picture textures is ready with or without
// them.
bool isGlInteropReady(const GlInteropState& s) {
    return isGlInteropLoaded(s) && s.slots[0].texture != 0 && s.slots[1].texture != 0;
}

// The info is checked before anything is released, so an unusable one returns false with the
// current import kept and a later attempt still possible. A failed import is what sets failed and
// ends all further attempts.
bool setupGlInterop(GlInteropState& s, const SharedOutputInfo& info, bool nearest) {
    if (!isGlInteropLoaded(s) || !info.valid || info.width == 0 || info.height == 0) return false;
    for (int i = 0; i < 2; ++i)
        if (info.memoryFdA[i] < 0 || info.allocationSizeA[i] == 0) return false;
    bool guide = info.layerPresent && info.layerWidth != 0 && info.layerHeight != 0;
    // Guide images are taken for both slots or for neither. With a valid layer size but
    // memoryFdB[1] at -1, guide ends up false and both slots get the picture texture alone.
    for (int i = 0; i < 2 && guide; ++i) guide = info.memoryFdB[i] >= 0 && info.allocationSizeB[i] != 0;
    releaseGlInterop(s);
    const GlInteropFunctions& gl = s.gl;
    while (gl.glGetError() != GL_NO_ERROR) {
    }
    bool ok = true;
    for (int i = 0; i < 2 && ok; ++i) {
        GlInteropSlot& slot = s.slots[i];
        ok = importImage(gl, info.memoryFdA[i], info.allocationSizeA[i], info.width, info.height, nearest, slot.memory,
                         slot.texture);
        if (ok && guide)
            ok = importImage(gl, info.memoryFdB[i], info.allocationSizeB[i], info.layerWidth, info.layerHeight, true,
                             slot.guideMemory, slot.guideTexture);
    }
    if (!ok) {
        s.failed = true;
        releaseGlInterop(s);
        return false;
    }
    s.exportIdentity = info.generation;
    s.width = info.width;
    s.height = info.height;
    s.hasGuide = guide;
    s.guideWidth = guide ? info.layerWidth : 0;
    s.guideHeight = guide ? info.layerHeight : 0;
    return true;
}

// Also works on a state that never loaded: with empty slots no GL pointer is called. tried,
// loaded, failed and needsSetup keep their values, so a later setupGlInterop can reuse the
// function table.
void releaseGlInterop(GlInteropState& s) {
    const GlInteropFunctions& gl = s.gl;
    bool any = false;
    for (GlInteropSlot& slot : s.slots) {
        if (slot.fence != nullptr) {
            gl.glClientWaitSync(slot.fence, GL_SYNC_FLUSH_COMMANDS_BIT, kFenceTimeoutNs);
            gl.glDeleteSync(slot.fence);
            slot.fence = nullptr;
        }
        any = any || slot.texture || slot.memory || slot.guideTexture || slot.guideMemory;
    }
    // A fence covers just the commands issued before it, so glFinish waits for the rest before
    // textures and their memory are deleted.
    if (any && gl.glFinish) gl.glFinish();
    for (GlInteropSlot& slot : s.slots) {
        if (slot.texture) gl.glDeleteTextures(1, &slot.texture);
        if (slot.memory) gl.glDeleteMemoryObjectsEXT(1, &slot.memory);
        if (slot.guideTexture) gl.glDeleteTextures(1, &slot.guideTexture);
        if (slot.guideMemory) gl.glDeleteMemoryObjectsEXT(1, &slot.guideMemory);
        slot = GlInteropSlot{};
    }
    s.exportIdentity = 0;
    s.width = s.height = s.guideWidth = s.guideHeight = 0;
    s.hasGuide = false;
    s.lastSlot = s.lastPreviousSlot = 0;
    s.lastHasPrevious = false;
    s.frameTaken = false;
    s.lastVsync = -1;
}

void glInteropApplyFilter(GlInteropState& s, bool nearest) {
    if (!isGlInteropReady(s)) return;
    const GlInteropFunctions& gl = s.gl;
    const GLint filter = nearest ? GL_NEAREST : GL_LINEAR;
    for (const GlInteropSlot& slot : s.slots) {
        gl.glBindTexture(GL_TEXTURE_2D, slot.texture);
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    }
    // No unit is selected in this function, so the unit that happens to be active ends up with
    // texture 0 bound.
    gl.glBindTexture(GL_TEXTURE_2D, 0);
}

void glInteropWaitFence(GlInteropState& s, uint32_t index) {
    if (index > 1) return;
    GlInteropSlot& slot = s.slots[index];
    if (slot.fence == nullptr) return;
    // The flush bit submits pending commands, the fence among them. Without it an unsubmitted
    // fence could not signal and the wait would run into its timeout.
    s.gl.glClientWaitSync(slot.fence, GL_SYNC_FLUSH_COMMANDS_BIT, kFenceTimeoutNs);
    s.gl.glDeleteSync(slot.fence);
    slot.fence = nullptr;
}

// Replaces the slot's fence without waiting for the old one. The new fence covers commands issued
// up to this call, so the call belongs after the draws that sample the slot; glInteropWaitFence
// then waits on the fence and deletes it.
void glInteropResetFence(GlInteropState& s, uint32_t index) {
    if (index > 1 || s.gl.glFenceSync == nullptr) return;
    GlInteropSlot& slot = s.slots[index];
    if (slot.fence != nullptr && s.gl.glDeleteSync) s.gl.glDeleteSync(slot.fence);
    slot.fence = s.gl.glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
}

}  // namespace ps2_present
