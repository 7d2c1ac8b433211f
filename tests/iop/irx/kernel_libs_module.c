/* IRX test module: calls into sysmem, sysclib, stdio, ioman and intrman through import
   stubs (kernel_libs_imports.S) and leaves what each call answered in results[]. */
typedef unsigned int u32;

void* AllocSysMemory(int mode, int size, void* address);
int FreeSysMemory(void* address);
int memcmp(const void* a, const void* b, u32 n);
char* strcat(char* d, const char* s);
char* strcpy(char* d, const char* s);
u32 strlen(const char* s);
u32 strtoul(const char* s, char** end, int base);
int printf(const char* format, ...);
int open(const char* path, int flags, ...);
int close(int fd);
int read(int fd, void* buffer, int length);
int lseek(int fd, int offset, int origin);
int RegisterIntrHandler(int line, int mode, int (*handler)(void*), void* argument);
int EnableIntr(int line);
int CpuSuspendIntr(int* state);
int CpuResumeIntr(int state);

/* Each index belongs to one check; slot 10 is filled only when the interrupt handler runs. */
volatile u32 results[16];
static char text[64];
static const char number[] = "-4294967295";

static int on_spu2_dma(void* argument) {
    results[10] = (u32)argument;
    return 1;
}

__attribute__((section(".text.start"))) int _start(int argc, char** argv) {
    char* p = AllocSysMemory(0, 64, 0);
    results[0] = (u32)p;
    strcpy(p, "kernel");
    strcat(p, " libs");
    /* "kernel" and " libs" join to 11 characters, which with the NUL fit the 64 bytes asked for. */
    results[1] = strlen(p);
    char* end = 0;
    /* C's strtoul negates after converting, so in 32 bits -4294967295 wraps to 1; end then lies 11
       characters on. */
    results[2] = strtoul(number, &end, 10);
    results[3] = (u32)(end - number);
    const int fd = open("cdrom0:\\DATA\\FILE.TXT;1", 1);
    results[4] = (u32)fd;
    results[5] = (u32)read(fd, text, sizeof text);
    results[6] = (u32)memcmp(text, "disc text", 9);
    /* Origin 2 counts from the end of the file, so offset 0 answers its size. */
    results[7] = (u32)lseek(fd, 0, 2);
    results[8] = (u32)close(fd);
    results[9] = (u32)FreeSysMemory(p);
    printf("module %s done\n");
    /* The handler is registered before its line is enabled; 0xC0DE is the argument it stores in
       results[10]. */
    RegisterIntrHandler(36, 1, on_spu2_dma, (void*)0xC0DE);
    EnableIntr(36);
    /* 7 is a marker: it stays in results[11] if CpuSuspendIntr writes nothing through the pointer. */
    int state = 7;
    CpuSuspendIntr(&state);
    results[11] = (u32)state;
    CpuResumeIntr(state);
    return 0;
}
