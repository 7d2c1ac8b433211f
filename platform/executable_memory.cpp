/*
 * Gets memory for generated code from mmap in two ways: one private mapping whose protection is
 * switched between writing and running, or one in-memory file mapped twice. The two shared views
 * use the same pages, so bytes stored through the writable one appear in the executable one.
 */
#include "platform/executable_memory.h"

#include <sys/mman.h>
#include <unistd.h>

namespace platform {

void* mapCodeMemory(size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

bool protectCodeMemory(void* base, size_t size, bool writable) {
    return mprotect(base, size, writable ? (PROT_READ | PROT_WRITE) : (PROT_READ | PROT_EXEC)) == 0;
}

void unmapCodeMemory(void* base, size_t size) {
    if (base) munmap(base, size);
}

bool mapDualCodeMemory(size_t size, DualCodeMapping& out) {
    out = DualCodeMapping{};
    // An anonymous file only this process holds (closed once both views exist).
    const int fd = memfd_create("lq-code", MFD_CLOEXEC);
    if (fd < 0) return false;
    void* rw = MAP_FAILED;
    void* rx = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(size)) == 0) {
        rw = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        rx = mmap(nullptr, size, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
    }
    // The mappings keep the file's memory alive after the descriptor is gone, until both views are
    // unmapped.
    close(fd);
    // One view can succeed without the other; it is released here so that failure leaves nothing
    // mapped.
    if (rw == MAP_FAILED || rx == MAP_FAILED) {
        if (rw != MAP_FAILED) munmap(rw, size);
        if (rx != MAP_FAILED) munmap(rx, size);
        return false;
    }
    out.writable = static_cast<uint8_t*>(rw);
    out.executable = static_cast<const uint8_t*>(rx);
    out.size = size;
    return true;
}

void unmapDualCodeMemory(DualCodeMapping& mapping) {
    if (mapping.writable) munmap(mapping.writable, mapping.size);
    if (mapping.executable) munmap(const_cast<uint8_t*>(mapping.executable), mapping.size);
    // Clearing the struct makes a repeated call do nothing.
    mapping = DualCodeMapping{};
}

}  // namespace platform
