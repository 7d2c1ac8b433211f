/* What the tone module plays; the sound scene's test reads the same numbers. */
#ifndef SAMPLE_TONE_H
#define SAMPLE_TONE_H

#define TONE_PERIOD 48         /* samples: 1 kHz at one sample a 48 kHz frame */
#define TONE_BLOCKS 12         /* 336 samples, seven periods, in whole ADPCM blocks */
#define TONE_LEVEL 16384       /* the square's two levels are +-TONE_LEVEL */
#define TONE_SPU_ADDRESS 0x10000
#define TONE_VOLUME 0x3FFF
#define TONE_PITCH_HIGH 0x1000
#define TONE_PITCH_LOW 0x0800
#define TONE_ADSR1 0x030F      /* attack in four frames, sustain at full level */
#define TONE_ADSR2 0x1F00      /* sustain held, release in two frames */
#define TONE_STEP_US 250000    /* each pitch lasts a quarter of a second */

#endif
