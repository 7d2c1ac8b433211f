#pragma once
// Memory for generated host code. Pages are never writable and executable at once:
// a mapping starts writable; code runs only after it is switched to read-execute, and
// goes back to writable while the generator changes it.

#include <cstddef>
#include <cstdint>

namespace platform {

// A private anonymous read-write mapping of `size` bytes; null when none can be had.
void* mapCodeMemory(size_t size);
// Switches the mapping between read-write (writable) and read-execute; false when the
// host refuses (the caller must then not run the code).
bool protectCodeMemory(void* base, size_t size, bool writable);
void unmapCodeMemory(void* base, size_t size);

// One block of memory seen twice: a read-write view the generator writes through and a
// read-execute view the code runs from, so that code can be added while other code in
// the same block stays runnable, without switching any protection. Offsets are the same
// in both views, so relative jumps written through one are right in the other.
struct DualCodeMapping {
    uint8_t* writable = nullptr;
    const uint8_t* executable = nullptr;
    size_t size = 0;
};
// False (and nothing mapped) when the host gives no such pair of views.
bool mapDualCodeMemory(size_t size, DualCodeMapping& out);
void unmapDualCodeMemory(DualCodeMapping& mapping);

}  // namespace platform
