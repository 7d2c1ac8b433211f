/* IRX test module: a CRC-32 over a buffer, a sort, and tables of pointers, so that
   its relocation exercises R_MIPS_32, R_MIPS_26 and HI16/LO16 pairs. */
typedef unsigned int u32;

static u32 crc_table[256];
static int numbers[16] = {9, 3, 15, 1, 12, 7, 0, 4, 11, 2, 14, 6, 13, 5, 10, 8};
static const char message[] = "relocated";
const char* strings[] = {message, message + 4, 0};
int (*operations[2])(int, int);
volatile u32 result_crc;

static int add(int a, int b) { return a + b; }
static int sub(int a, int b) { return a - b; }

__attribute__((noinline)) static void build_table(void) {
    for (u32 i = 0; i < 256; ++i) {
        u32 c = i;
        /* An odd value has the polynomial folded in as its low bit leaves. Entry 128 shifts down
           to 1 in seven rounds, and the eighth makes it 0xEDB88320. */
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crc_table[i] = c;
    }
}

__attribute__((noinline)) u32 crc32(const unsigned char* p, u32 n) {
    u32 c = 0xFFFFFFFFu;
    while (n--) c = crc_table[(c ^ *p++) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

__attribute__((noinline)) void sort(int* a, int n) {
    for (int i = 1; i < n; ++i) {
        int v = a[i], j = i - 1;
        while (j >= 0 && a[j] > v) {
            a[j + 1] = a[j];
            --j;
        }
        /* j stopped at -1 or at the last element not above v, so the free slot is j + 1; equal
           values keep their order. */
        a[j + 1] = v;
    }
}

__attribute__((section(".text.start"))) int _start(int argc, char** argv) {
    operations[0] = add;
    operations[1] = sub;
    /* crc_table is all zero until this runs, so it must come before crc32. */
    build_table();
    sort(numbers, 16);
    /* 9 counts the letters of "relocated" without the final NUL. */
    result_crc = crc32((const unsigned char*)strings[0], 9);
    /* After the sort numbers[15] is 15, so the answer is argc + 15 minus the first character of
       argv[0]. */
    return operations[1](operations[0](argc, numbers[15]), (int)argv[0][0]);
}
