/* Routines run both on our interpreter (as an IRX, routines_irx.c) and under qemu-mipsel
   (as a static Linux program, routines_linux.c), built from the same objects' code: a
   bitwise CRC-32 and an insertion sort over data made by a linear congruential
   generator, so that both sides start from the same bytes without loading any. */
#include "routines.h"

#define CRC_BYTES 4096
#define SORT_WORDS 512

static unsigned char bytes[CRC_BYTES];
static int words[SORT_WORDS];

static u32 lcg(u32* state) {
    *state = *state * 1103515245u + 12345u;
    return *state;
}

__attribute__((noinline)) u32 crc32_bitwise(const unsigned char* p, u32 n) {
    u32 c = 0xFFFFFFFFu;
    while (n--) {
        c ^= *p++;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
}

__attribute__((noinline)) void insertion_sort(int* a, int n) {
    for (int i = 1; i < n; ++i) {
        int v = a[i], j = i - 1;
        while (j >= 0 && a[j] > v) {
            a[j + 1] = a[j];
            --j;
        }
        a[j + 1] = v;
    }
}

static void fill_bytes(u32 seed) {
    for (int i = 0; i < CRC_BYTES; ++i) bytes[i] = (unsigned char)(lcg(&seed) >> 24);
}

static void fill_words(u32 seed) {
    for (int i = 0; i < SORT_WORDS; ++i) words[i] = (int)lcg(&seed) >> 8;
}

/* Sorted or not, the order of the words shows in this sum; an unsorted result adds a flag. */
static u32 words_digest(void) {
    u32 sum = 0, unsorted = 0;
    for (int i = 0; i < SORT_WORDS; ++i) {
        sum = sum * 31u + (u32)words[i];
        if (i && words[i - 1] > words[i]) unsorted = 1;
    }
    return sum ^ (unsorted << 31);
}

u32 routines_run(u32 mode, u32 reps) {
    u32 result = 0;
    switch (mode) {
        case ROUTINES_CHECK:
            fill_bytes(1);
            fill_words(2);
            insertion_sort(words, SORT_WORDS);
            return crc32_bitwise(bytes, CRC_BYTES) ^ words_digest();
        case ROUTINES_CRC:
            fill_bytes(1);
            for (u32 i = 0; i < reps; ++i) {
                bytes[0] = (unsigned char)i; /* a fresh input, so no pass can be folded into another */
                result ^= crc32_bitwise(bytes, CRC_BYTES);
            }
            return result;
        case ROUTINES_SORT:
            for (u32 i = 0; i < reps; ++i) {
                fill_words(3 + i);
                insertion_sort(words, SORT_WORDS);
                result ^= words_digest();
            }
            return result;
        default: return 0;
    }
}
