/* The routine fixture as an IRX: its entry is the routine itself, (mode, reps). */
#include "routines.h"

__attribute__((section(".text.start"))) u32 _start(u32 mode, u32 reps) { return routines_run(mode, reps); }
