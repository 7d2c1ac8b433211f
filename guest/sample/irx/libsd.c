/* The sample guest's sound library, an IOP module of its own ("libsd"): registers its
   export table with loadcore and stays resident. Each call is a few SPU2 register
   writes; a voice transfer is one DMA block list on the core's channel (4 or 7). */
#include "libsd.h"

int RegisterLibraryEntries(void* table);

#define SPU2_BASE 0xBF900000u
#define SPU2(off) (*(volatile u16*)(SPU2_BASE + (off)))
#define CORE(c) ((c) * 0x400u)
#define COMMON(c) (0x760u + (c) * 0x28u)

#define REG_MASK_BASE 0x188u /* VMIXL, VMIXEL, VMIXR, VMIXER: two halves each */
#define REG_MMIX 0x198u
#define REG_ATTR 0x19Au
#define REG_KON 0x1A0u
#define REG_KOFF 0x1A4u
#define REG_TSA 0x1A8u
#define REG_VOICE_ADDR 0x1C0u
#define ATTR_DMA_MASK 0x30u
#define ATTR_DMA_WRITE 0x20u
#define ATTR_DMA_READ 0x30u

/* The channel of core 0 (4) and core 1 (7). */
static volatile u32* dmaChannel(int core) { return (volatile u32*)(core ? 0xBF801500u : 0xBF8010C0u); }
#define DMA_START 0x01000000u
#define DMA_TO_DEVICE 0x1u
#define DMA_BLOCKS 0x200u
#define DMA_BLOCK_WORDS 16u

static void setMask(u32 core, u32 reg, u32 mask) {
    SPU2(CORE(core) + reg) = (u16)mask;
    SPU2(CORE(core) + reg + 2) = (u16)((mask >> 16) & 0xFF);
}

int sceSdInit(int flag) {
    (void)flag;
    for (u32 c = 0; c < 2; ++c) {
        setMask(c, REG_KOFF, 0xFFFFFF);
        SPU2(CORE(c) + REG_ATTR) = 0;
        setMask(c, REG_MASK_BASE + 0x0, 0xFFFFFF); /* every voice dry */
        setMask(c, REG_MASK_BASE + 0x8, 0xFFFFFF);
        setMask(c, REG_MASK_BASE + 0x4, 0); /* and none into the reverb */
        setMask(c, REG_MASK_BASE + 0xC, 0);
        SPU2(CORE(c) + REG_MMIX) = 0x0FF0; /* voices and stream dry and wet; no core 0 input */
        SPU2(COMMON(c) + 0x0) = 0x3FFF;   /* master volumes */
        SPU2(COMMON(c) + 0x2) = 0x3FFF;
        SPU2(COMMON(c) + 0x4) = 0;        /* no reverb return */
        SPU2(COMMON(c) + 0x6) = 0;
    }
    return 0;
}

void sceSdSetParam(u16 entry, u16 value) {
    const u32 core = entry & 1, voice = (entry >> 1) & 0x1F, param = entry >> 8;
    if (param < 0x10) {
        if (voice < 24 && param < 8) SPU2(CORE(core) + voice * 0x10 + param * 2) = value;
        return;
    }
    switch (param) {
        case SD_P_MMIX >> 8: SPU2(CORE(core) + REG_MMIX) = value; break;
        case SD_P_MVOLL >> 8: SPU2(COMMON(core) + 0x0) = value; break;
        case SD_P_MVOLR >> 8: SPU2(COMMON(core) + 0x2) = value; break;
        case SD_P_EVOLL >> 8: SPU2(COMMON(core) + 0x4) = value; break;
        case SD_P_EVOLR >> 8: SPU2(COMMON(core) + 0x6) = value; break;
        default: break;
    }
}

void sceSdSetSwitch(u16 entry, u32 value) {
    const u32 core = entry & 1;
    switch (entry >> 8) {
        case SD_S_KON >> 8: setMask(core, REG_KON, value); break;
        case SD_S_KOFF >> 8: setMask(core, REG_KOFF, value); break;
        case SD_S_VMIXL >> 8: setMask(core, REG_MASK_BASE + 0x0, value); break;
        case SD_S_VMIXEL >> 8: setMask(core, REG_MASK_BASE + 0x4, value); break;
        case SD_S_VMIXR >> 8: setMask(core, REG_MASK_BASE + 0x8, value); break;
        case SD_S_VMIXER >> 8: setMask(core, REG_MASK_BASE + 0xC, value); break;
        default: break;
    }
}

/* Sound RAM addresses are halfwords on the SPU2: the high register takes bits 16-19. */
static void setAddress(u32 offset, u32 byteAddress) {
    const u32 half = byteAddress >> 1;
    SPU2(offset) = (u16)((half >> 16) & 0xF);
    SPU2(offset + 2) = (u16)half;
}

void sceSdSetAddr(u16 entry, u32 value) {
    const u32 core = entry & 1, voice = (entry >> 1) & 0x1F, param = entry >> 8;
    if (voice >= 24) return;
    const u32 voiceRegs = CORE(core) + REG_VOICE_ADDR + voice * 12;
    if (param == (SD_VA_SSA >> 8)) setAddress(voiceRegs + 0, value);
    if (param == (SD_VA_LSAX >> 8)) setAddress(voiceRegs + 4, value);
}

/* Moves size bytes (whole 64-byte blocks) between IOP RAM and sound RAM; returns the
   bytes started, or -1. */
int sceSdVoiceTrans(short channel, u16 mode, const void* iopAddress, u32 spuAddress, u32 size) {
    const u32 core = channel & 1, blocks = size / (DMA_BLOCK_WORDS * 4);
    volatile u32* dma = dmaChannel(core);
    if (blocks == 0 || (dma[2] & DMA_START)) return -1;
    const u16 attr = SPU2(CORE(core) + REG_ATTR) & ~ATTR_DMA_MASK;
    SPU2(CORE(core) + REG_ATTR) = attr | (mode & SD_TRANS_READ ? ATTR_DMA_READ : ATTR_DMA_WRITE);
    setAddress(CORE(core) + REG_TSA, spuAddress);
    dma[0] = (u32)iopAddress;
    dma[1] = (blocks << 16) | DMA_BLOCK_WORDS;
    dma[2] = DMA_START | DMA_BLOCKS | (mode & SD_TRANS_READ ? 0 : DMA_TO_DEVICE);
    return (int)(blocks * DMA_BLOCK_WORDS * 4);
}

/* 1 once the channel is idle; with SD_TRANS_WAIT it waits for that. */
u32 sceSdVoiceTransStatus(short channel, short flag) {
    const u32 core = channel & 1;
    volatile u32* dma = dmaChannel(core);
    while (flag == SD_TRANS_WAIT && (dma[2] & DMA_START)) {
    }
    if (dma[2] & DMA_START) return 0;
    SPU2(CORE(core) + REG_ATTR) &= ~ATTR_DMA_MASK;
    return 1;
}

static int notProvided(void) { return -1; }
int _start(int argc, char** argv);

/* The export table: magic, link word, version 1.1, mode, name, then the functions by
   number (0 to 3 are the module's own entry points), ended by a zero word. */
static struct {
    u32 magic, next;
    u16 version, mode;
    char name[8];
    void* functions[21];
} exports = {0x41C00000u, 0, 0x0101, 0, "libsd",
             {(void*)_start, (void*)notProvided, (void*)notProvided, (void*)notProvided,
              (void*)sceSdInit, (void*)sceSdSetParam, (void*)notProvided, (void*)sceSdSetSwitch,
              (void*)notProvided, (void*)sceSdSetAddr, (void*)notProvided, (void*)notProvided,
              (void*)notProvided, (void*)notProvided, (void*)notProvided, (void*)notProvided,
              (void*)notProvided, (void*)sceSdVoiceTrans, (void*)notProvided, (void*)sceSdVoiceTransStatus, 0}};

__attribute__((section(".text.start"))) int _start(int argc, char** argv) {
    (void)argc;
    (void)argv;
    /* 0 keeps the module resident; 1 would have it unloaded. */
    return RegisterLibraryEntries(&exports) == 0 ? 0 : 1;
}
