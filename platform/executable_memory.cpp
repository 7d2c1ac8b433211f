#include "platform/executable_memory.h"

#include <sys/mman.h>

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

}  // namespace platform
