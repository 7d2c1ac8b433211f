// The generated-code seam: the boot executable's dense function table with its
// constant descriptor. A translated game links its own table here instead.
#include "runtime/function_tables.h"

// The boot executable's code range, as the translator emitted it.
const MainTableDescriptor kGuestMainTableDescriptor = {0x100008, 0x27CAD4, 389811};
GuestFunction gGuestMainTable[389811] = {};
