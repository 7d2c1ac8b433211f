#pragma once
// Memory for generated host code. Pages are never writable and executable at once:
// a mapping starts writable; code runs only after it is switched to read-execute, and
// goes back to writable while the generator changes it.

#include <cstddef>

namespace platform {

// A private anonymous read-write mapping of `size` bytes; null when none can be had.
void* mapCodeMemory(size_t size);
// Switches the mapping between read-write (writable) and read-execute; false when the
// host refuses (the caller must then not run the code).
bool protectCodeMemory(void* base, size_t size, bool writable);
void unmapCodeMemory(void* base, size_t size);

}  // namespace platform
