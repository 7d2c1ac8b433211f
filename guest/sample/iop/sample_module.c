/* The sample guest's IOP module (SAMPLE.IRX on the sample disc). Its start creates the
   RPC thread and stays resident; the thread registers the sample service and serves it
   in the SIF RPC loop. The service reads a disc file through the IOP CD library and
   answers its size and CRC-32, computed here on the IOP. */
#include "sample_rpc.h"

typedef unsigned int u32;
typedef unsigned char u8;

struct ThreadParam {
    u32 attr, option;
    void (*entry)(void*);
    u32 stackSize, priority;
};
struct CdFile {
    u32 lsn, size;
    char name[16];
    u8 date[8];
};
struct CdReadMode {
    u8 tries, spin, dataPattern, pad;
};
/* The SIF library's records: only their size matters to the module. */
struct RpcServerData {
    u32 words[17];
};
struct RpcQueueData {
    u32 words[6];
};

int printf(const char* format, ...);
int CreateThread(struct ThreadParam* param);
int StartThread(int thread, void* argument);
int GetThreadId(void);
void sceSifInitRpc(int mode);
void sceSifSetRpcQueue(struct RpcQueueData* queue, int thread);
struct RpcServerData* sceSifRegisterRpc(struct RpcServerData* server, u32 sid, void* (*function)(int, void*, int),
                                        void* buffer, void* cfunction, void* cbuffer, struct RpcQueueData* queue);
void sceSifRpcLoop(struct RpcQueueData* queue);
int sceCdInit(int mode);
int sceCdSearchFile(struct CdFile* file, const char* name);
int sceCdRead(u32 lsn, u32 sectors, void* buffer, struct CdReadMode* mode);
int sceCdSync(int mode);

static struct RpcServerData server;
static struct RpcQueueData queue;
static u32 request[SAMPLE_RPC_REQUEST_BYTES / 4];
static u32 reply[SAMPLE_RPC_REPLY_BYTES / 4];
static u8 sectors[SAMPLE_RPC_MAX_SECTORS * 2048];

static u32 crc32(const u8* p, u32 n) {
    u32 crc = 0xFFFFFFFFu;
    while (n--) {
        crc ^= *p++;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

static void read_file(void) {
    char* path = (char*)request + SAMPLE_RPC_PATH_OFFSET;
    struct CdFile file;
    struct CdReadMode mode = {0, 0, 0, 0};
    path[SAMPLE_RPC_REQUEST_BYTES - SAMPLE_RPC_PATH_OFFSET - 1] = 0;
    reply[0] = request[0] ^ SAMPLE_RPC_COLOUR_FLIP;
    reply[1] = 0;
    reply[2] = 0;
    reply[3] = SAMPLE_RPC_MAGIC;
    if (!sceCdSearchFile(&file, path) || file.size == 0 || file.size > sizeof sectors) return;
    if (!sceCdRead(file.lsn, (file.size + 2047) / 2048, sectors, &mode)) return;
    sceCdSync(0);
    reply[1] = file.size;
    reply[2] = crc32(sectors, file.size);
}

static void* serve(int function, void* data, int size) {
    (void)data;
    (void)size;
    if (function == SAMPLE_RPC_READ_FILE) read_file();
    return reply;
}

static void rpc_thread(void* argument) {
    (void)argument;
    sceSifInitRpc(0);
    sceSifSetRpcQueue(&queue, GetThreadId());
    sceSifRegisterRpc(&server, SAMPLE_RPC_SID, serve, request, 0, 0, &queue);
    sceSifRpcLoop(&queue);
}

__attribute__((section(".text.start"))) int _start(int argc, char** argv) {
    struct ThreadParam param = {0x02000000, 0, rpc_thread, 0x800, 0x28};
    (void)argc;
    (void)argv;
    sceCdInit(1);
    const int thread = CreateThread(&param);
    if (thread <= 0) return 1; /* NO_RESIDENT_END */
    StartThread(thread, 0);
    printf("sample module: serving the sample RPC service\n");
    return 0; /* RESIDENT_END */
}
