/* The shared entry of the routine fixtures (see routines.c). */
#ifndef ROUTINES_H
#define ROUTINES_H
typedef unsigned int u32;

/* Modes of routines_run; any other value does nothing and answers 0 (an IRX load starts
   the module with argc, which is none of these). */
#define ROUTINES_CHECK 0x51 /* one CRC-32 of 4 KiB and one sort of 512 words, combined */
#define ROUTINES_CRC 0x52   /* reps CRC-32 passes over 4 KiB, pass i with byte 0 set to i */
#define ROUTINES_SORT 0x53  /* reps sorts of 512 fresh words */

u32 routines_run(u32 mode, u32 reps);
#endif
