/* The sample guest's sound scene on the IOP ("tone"): its start creates a thread and
   stays resident. The thread sets the sound library up, builds a looping VAG tone,
   moves it into sound RAM by DMA and plays it on voice 0 of core 0: a quarter of a
   second at pitch 0x1000 (one source sample an output frame: 1 kHz), a quarter at 0x0800
   (500 Hz), then the key-off. No voice feeds the reverb, which stays unconfigured. */
#include "libsd.h"
#include "tone.h"

typedef struct {
    u32 attr, option;
    void (*entry)(void*);
    u32 stackSize, priority;
} ThreadParam;
int CreateThread(ThreadParam* param);
int StartThread(int thread, void* argument);
int DelayThread(u32 microseconds);

static unsigned char tone[TONE_BLOCKS * 16] __attribute__((aligned(64)));

/* A square wave of TONE_PERIOD samples at +-TONE_LEVEL: filter 0 and shift 0 give
   nibble << 12 exactly, so +-4 is +-16384. The first block marks the loop start, the
   last ends with a repeat back to it. */
static void makeTone(void) {
    for (u32 b = 0; b < TONE_BLOCKS; ++b) {
        unsigned char* block = tone + b * 16;
        block[0] = 0x00;
        block[1] = b == 0 ? 0x04 : b == TONE_BLOCKS - 1 ? 0x03 : 0x00;
        for (u32 k = 0; k < 28; ++k) {
            const u32 i = b * 28 + k;
            const u32 nibble = (i / (TONE_PERIOD / 2)) & 1 ? 0xC : 0x4;
            unsigned char* at = block + 2 + k / 2;
            *at = k & 1 ? (unsigned char)((*at & 0x0F) | nibble << 4) : (unsigned char)nibble;
        }
    }
}

static void play(void* argument) {
    (void)argument;
    const u16 voice = SD_CORE_0 | SD_VOICE(0);
    sceSdInit(0);
    makeTone();
    sceSdVoiceTrans(0, SD_TRANS_WRITE, tone, TONE_SPU_ADDRESS, sizeof tone);
    sceSdVoiceTransStatus(0, SD_TRANS_WAIT);
    sceSdSetParam(voice | SD_VP_VOLL, TONE_VOLUME);
    sceSdSetParam(voice | SD_VP_VOLR, TONE_VOLUME);
    sceSdSetParam(voice | SD_VP_PITCH, TONE_PITCH_HIGH);
    sceSdSetParam(voice | SD_VP_ADSR1, TONE_ADSR1);
    sceSdSetParam(voice | SD_VP_ADSR2, TONE_ADSR2);
    sceSdSetAddr(voice | SD_VA_SSA, TONE_SPU_ADDRESS);
    sceSdSetSwitch(SD_CORE_0 | SD_S_KON, 1);
    DelayThread(TONE_STEP_US);
    sceSdSetParam(voice | SD_VP_PITCH, TONE_PITCH_LOW);
    DelayThread(TONE_STEP_US);
    sceSdSetSwitch(SD_CORE_0 | SD_S_KOFF, 1);
}

static ThreadParam thread = {0x02000000u, 0, play, 0x800, 40};

__attribute__((section(".text.start"))) int _start(int argc, char** argv) {
    (void)argc;
    (void)argv;
    const int id = CreateThread(&thread);
    if (id <= 0 || StartThread(id, 0) < 0) return 1;
    return 0;
}
