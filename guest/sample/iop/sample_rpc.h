/* The sample guest's one RPC service, as the EE program and the IOP module both see it
   (plain C: the module is built by the mipsel cross compiler).

   Function 1, "read a disc file": the request names a file; the module finds it with
   the IOP CD library, reads it whole by sector, and answers its size, its CRC-32 and
   the request's colour turned round (every bit of red, green and blue flipped), which
   the EE program draws. */
#ifndef SAMPLE_RPC_H
#define SAMPLE_RPC_H

#define SAMPLE_RPC_SID 0x5A3E0005u
#define SAMPLE_RPC_READ_FILE 1

/* Request, 64 bytes: +0 u32 colour (R | G << 8 | B << 16), +4 the NUL-terminated path. */
#define SAMPLE_RPC_REQUEST_BYTES 64
#define SAMPLE_RPC_PATH_OFFSET 4
/* Reply, 16 bytes: +0 u32 answered colour, +4 u32 size (0: not found or not read),
   +8 u32 CRC-32, +12 u32 the module's magic. */
#define SAMPLE_RPC_REPLY_BYTES 16
#define SAMPLE_RPC_MAGIC 0x31504F49u /* "IOP1" */
#define SAMPLE_RPC_COLOUR_FLIP 0x00FFFFFFu

/* The largest file the module reads: 8 sectors. */
#define SAMPLE_RPC_MAX_SECTORS 8

#endif
