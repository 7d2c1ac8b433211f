/* The sample guest's sound library on the IOP: the "libsd" export table of libsd.c,
   imported by the modules that make sound (tone.c). It drives the SPU2 through its
   register window and moves sample data with the SPU2's DMA channels.

   An entry names a core (bit 0) and, for voice parameters, a voice (bits 1-5); bits
   8-15 name the parameter. Addresses are sound RAM byte addresses. */
#ifndef SAMPLE_LIBSD_H
#define SAMPLE_LIBSD_H

typedef unsigned int u32;
typedef unsigned short u16;

#define SD_CORE_0 0
#define SD_CORE_1 1
#define SD_VOICE(v) ((v) << 1)

/* Voice parameters: the index of the voice's register. */
#define SD_VP_VOLL (0x00 << 8)
#define SD_VP_VOLR (0x01 << 8)
#define SD_VP_PITCH (0x02 << 8)
#define SD_VP_ADSR1 (0x03 << 8)
#define SD_VP_ADSR2 (0x04 << 8)
/* Core parameters. */
#define SD_P_MMIX (0x10 << 8)
#define SD_P_MVOLL (0x11 << 8)
#define SD_P_MVOLR (0x12 << 8)
#define SD_P_EVOLL (0x13 << 8)
#define SD_P_EVOLR (0x14 << 8)

/* Switches: a 24-bit mask of voices. */
#define SD_S_KON (0x20 << 8)
#define SD_S_KOFF (0x21 << 8)
#define SD_S_VMIXL (0x22 << 8)
#define SD_S_VMIXEL (0x23 << 8)
#define SD_S_VMIXR (0x24 << 8)
#define SD_S_VMIXER (0x25 << 8)

/* Voice addresses. */
#define SD_VA_SSA (0x30 << 8)
#define SD_VA_LSAX (0x31 << 8)

/* Transfers: the channel is the core; the direction, and whether to wait. */
#define SD_TRANS_WRITE 0
#define SD_TRANS_READ 1
#define SD_TRANS_WAIT 1

int sceSdInit(int flag);
void sceSdSetParam(u16 entry, u16 value);
void sceSdSetSwitch(u16 entry, u32 value);
void sceSdSetAddr(u16 entry, u32 value);
int sceSdVoiceTrans(short channel, u16 mode, const void* iopAddress, u32 spuAddress, u32 size);
u32 sceSdVoiceTransStatus(short channel, short flag);

#endif
