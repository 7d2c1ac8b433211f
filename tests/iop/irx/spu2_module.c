/* IRX test module: sets up core 0 of the SPU2 through its register window, moves two
   ADPCM blocks into sound RAM by DMA channel 4 and keys on voice 1; returns what the
   status register reads afterwards. */
typedef unsigned int u32;
typedef unsigned short u16;

#define SPU2_REG(off) (*(volatile u16*)(0xBF900000u + (off)))
#define SPU2_REG32(off) (*(volatile u32*)(0xBF900000u + (off)))
#define DMA4_MADR (*(volatile u32*)0xBF8010C0u)
#define DMA4_BCR (*(volatile u32*)0xBF8010C4u)
#define DMA4_CHCR (*(volatile u32*)0xBF8010C8u)

/* Block 0: filter 0, shift 12, nibbles 1..7; block 1: the end with repeat. */
static unsigned char samples[32] __attribute__((aligned(16))) = {
    0x0C, 0x04, 0x21, 0x43, 0x65, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0x0C, 0x03, 0x77, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

__attribute__((section(".text.start"))) int _start(int argc, char** argv) {
    SPU2_REG(0x1A8) = 0x0000; /* transfer address 0x02000 */
    SPU2_REG(0x1AA) = 0x2000;
    DMA4_MADR = (u32)samples;
    DMA4_BCR = (1u << 16) | 8u; /* one block of 8 words: 32 bytes */
    DMA4_CHCR = 0x01000201u;    /* start, to the SPU2 */

    SPU2_REG(0x010) = 0x3FFF;          /* voice 1: left volume */
    SPU2_REG(0x012) = 0x4000;          /* right volume -1.0 */
    SPU2_REG32(0x014) = 0x00FF1000u;   /* pitch 0x1000 and ADSR1 0x00FF in one word */
    SPU2_REG(0x1CC) = 0x0000;          /* voice 1 start address 0x02000 */
    SPU2_REG(0x1CE) = 0x2007;          /* low bits masked to a block */
    SPU2_REG(0x19A) = 0x0030;          /* attributes: status bit 7 */
    SPU2_REG(0x1A0) = 0x0002;          /* key on voice 1 */
    return SPU2_REG(0x344);
}
