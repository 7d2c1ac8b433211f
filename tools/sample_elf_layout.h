#pragma once
// Where things are in the sample guest's EE executable. make_sample_elf writes the
// file from these numbers, and the sample guest's functions (guest/sample/) are
// registered at these pcs and read these data words, so the two cannot drift apart.

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace sample_elf {

// Code: one PT_LOAD segment (R+X) inside the main function table's range.
inline constexpr uint32_t kCodeBase = 0x100008;
inline constexpr uint32_t kEntry = 0x100008;       // _start: main (message), then Exit (its result)
inline constexpr uint32_t kGuestMain = 0x100040;   // sets the scenes up, draws and waits frames, waits the flag
inline constexpr uint32_t kWorkerThread = 0x100100;  // thread 2: waits its frames, sets its flag bit, ExitThread
inline constexpr uint32_t kWaitVblank = 0x100140;  // WaitSema on the vertical-blank semaphore
inline constexpr uint32_t kVblankHandler = 0x100160;  // INTC handler: iSignalSema, once a frame
// Scene 2, kernel: the event flag both threads meet at and the alarm that sets a bit.
inline constexpr uint32_t kKernelSceneStart = 0x100180;   // CreateEventFlag, SetAlarm
inline constexpr uint32_t kKernelSceneFinish = 0x1001C0;  // WaitEventFlag for every bit
inline constexpr uint32_t kAlarmHandler = 0x1001E0;       // alarm handler: iSetEventFlag
// Scene 3, picture: the display through the GS privileged registers, packets on PATH3.
inline constexpr uint32_t kPictureSetup = 0x100200;  // PMODE, SMODE2, DISPFB1, DISPLAY1
inline constexpr uint32_t kDrawPacket = 0x100240;    // sceDmaSendN on the GIF channel of (a0 = packet, a1 = qwc)
// Scene 4, library calls: picture_setup ends in a jump to library_scene, which copies the
// message with strcpy and checks the copy with strcmp and strlen; then library_text
// formats the caption with sprintf, checks it, sets the display with sceGsPutDispEnv and
// only then copies the scene packet with memcpy to where the frame loop draws it from
// (draw_packet sends it with sceDmaSendN). The library functions are bound to the
// runtime's stubs in place of their translated code.
inline constexpr uint32_t kLibraryScene = 0x100260;
inline constexpr uint32_t kLibStrcpy = 0x1002D0;
inline constexpr uint32_t kLibStrcmp = 0x1002D8;
inline constexpr uint32_t kLibStrlen = 0x1002E0;
inline constexpr uint32_t kLibMemcpy = 0x1002E8;
inline constexpr uint32_t kLibSprintf = 0x1002F0;
inline constexpr uint32_t kLibDmaSendN = 0x1002F8;
inline constexpr uint32_t kLibGsPutDispEnv = 0x100300;
inline constexpr uint32_t kLibraryText = 0x100308;  // (a0 = dest, a1 = src, a2 = bytes): memcpy once checked
// Scene 7, input: library_scene ends in a jump to input_setup, which creates the input
// thread's semaphore, a vertical-blank handler of its own that signals it, and the input
// thread. That thread opens pad port 0 and then, every frame, reads it and draws one
// mark per pressed button. The pad-library functions are bound to the runtime's stubs.
inline constexpr uint32_t kLibPadInit = 0x1003A0;
inline constexpr uint32_t kLibPadPortOpen = 0x1003A8;
inline constexpr uint32_t kLibPadRead = 0x1003B0;
inline constexpr uint32_t kInputSetup = 0x1003B8;
inline constexpr uint32_t kInputVblankHandler = 0x100410;  // iSignalSema(input semaphore)
inline constexpr uint32_t kInputThread = 0x100430;
// Scene 7, movie: input_setup ends in a jump to movie_setup, which creates the movie
// thread's semaphore, a vertical-blank handler that counts frames and signals it, and the
// movie thread. That thread finds the movie on the disc, streams it with the CD library's
// stream calls into the movie library, and writes one line a picture it receives (its
// number, the CRC-32 of the picture's bytes and the frame count) to "host0:MOVIE.LOG",
// then uploads it to GS memory with movie_upload; movie_setup also starts the movie's
// show thread, which draws the last uploaded picture every frame (their code follows
// scene 8's). The CD, movie and file library functions are bound to the runtime's stubs.
inline constexpr uint32_t kLibCdInit = 0x100660;
inline constexpr uint32_t kLibCdSearchFile = 0x100668;
inline constexpr uint32_t kLibCdStInit = 0x100670;
inline constexpr uint32_t kLibCdStStart = 0x100678;
inline constexpr uint32_t kLibCdStStop = 0x100680;
inline constexpr uint32_t kLibMpegInit = 0x100688;
inline constexpr uint32_t kLibMpegCreate = 0x100690;
inline constexpr uint32_t kLibMpegGetPicture = 0x100698;
inline constexpr uint32_t kLibMpegIsEnd = 0x1006A0;
inline constexpr uint32_t kLibMpegDelete = 0x1006A8;
inline constexpr uint32_t kLibSceOpen = 0x1006B0;
inline constexpr uint32_t kLibSceWrite = 0x1006B8;
inline constexpr uint32_t kLibSceClose = 0x1006C0;
inline constexpr uint32_t kMovieVblankHandler = 0x1006D0;  // counts the frame, iSignalSema(movie semaphore)
inline constexpr uint32_t kCrc32 = 0x100700;               // (a0 = bytes, a1 = length): v0 the CRC-32
inline constexpr uint32_t kMovieWriteLine = 0x100760;      // (a0 = length): the line buffer to the log
inline constexpr uint32_t kMovieSetup = 0x100780;
inline constexpr uint32_t kMovieThread = 0x1007D0;
// Scene 7, sound: movie_setup ends in a jump to sound_setup, which loads the sample's
// sound library and then its tone module from the disc onto the IOP (sceSifLoadModule,
// bound to the runtime's stub), and ends in a jump to vu_setup; the tone module plays on
// the SPU2 by itself.
inline constexpr uint32_t kLibSifLoadModule = 0x100940;
inline constexpr uint32_t kSoundSetup = 0x100948;
// Scene 8, save states: iop_setup ends in a jump to state_setup, which creates the
// state thread's semaphore, a vertical-blank handler that signals it, and the thread.
// Every frame that thread counts the frame; once START and SELECT were seen held
// together in the input scene's pad reply it latches that, and from then on draws a
// sprite whose green steps with the count. A picture that differs from run to run only
// through the latch shows whether a loaded state carried guest memory.
inline constexpr uint32_t kStateSetup = 0x100A00;
inline constexpr uint32_t kStateVblankHandler = 0x100A50;  // iSignalSema(state semaphore)
inline constexpr uint32_t kStateThread = 0x100A70;
// Scene 7, movie: movie_upload raises the shown flag and sends the picture's GIF DMA
// chain with sceDmaSend; movie_show_setup (movie_setup's tail call) starts the show
// thread and ends in a jump to sound_setup. Their data lies beyond gp's reach.
inline constexpr uint32_t kMovieUpload = 0x100B00;
inline constexpr uint32_t kMovieShowSetup = 0x100B20;
inline constexpr uint32_t kMovieShowVblankHandler = 0x100B80;  // iSignalSema(show semaphore)
inline constexpr uint32_t kMovieShowThread = 0x100BA0;
// Scene 6, VU: sound_setup ends in a jump to vu_setup, which creates the VU thread's
// semaphore, a vertical-blank handler that signals it, and the VU thread. Every frame the
// thread sends the VU chain on the VIF1 DMA channel (sceDmaSend, bound to its stub): MPG
// loads the VU1 program, UNPACKs fill VU1 data memory (STCYCL, STMOD, STROW) and MSCAL
// starts it; the program transforms the vertices and XGKICKs two triangles to the GS.
// Its code sits at the top of the code range, away from the scenes before it, and uses
// absolute addresses: its read-only data lies beyond gp's reach.
inline constexpr uint32_t kLibDmaSend = 0x100D40;
inline constexpr uint32_t kVuSetup = 0x100D48;
inline constexpr uint32_t kVuVblankHandler = 0x100DA0;  // iSignalSema(VU semaphore)
inline constexpr uint32_t kVuThread = 0x100DC0;
// Scene 5, IOP (tools/sample_elf_iop_layout.h): vu_setup ends in a jump to iop_setup, whose
// code and read-only data lie at 0x101800-0x101FFF.
inline constexpr uint32_t kCodeEnd = 0x102000;       // exclusive
// Read-only data (.rodata) in the code segment, after the code.
inline constexpr uint32_t kRodataBase = kCodeEnd;
inline constexpr uint32_t kVuSemaParamAddr = kRodataBase + 0x00;    // SDK semaphore parameter block, 6 words
inline constexpr uint32_t kVuThreadParamAddr = kRodataBase + 0x18;  // SDK thread parameter block, 9 words
inline constexpr uint32_t kVuChainAddr = kRodataBase + 0x40;        // the VIF1 DMA chain (16-byte aligned)
inline constexpr uint32_t kMovieShowChainAddr = kRodataBase + 0x200;  // scene 7: the movie picture's GIF chain
inline constexpr uint32_t kMovieSpritePacketAddr = kRodataBase + 0x480;    // scene 7: the sprite that shows it
inline constexpr uint32_t kMovieShowSemaParamAddr = kRodataBase + 0x520;   // SDK semaphore parameter block
inline constexpr uint32_t kMovieShowThreadParamAddr = kRodataBase + 0x538; // SDK thread parameter block
inline constexpr uint32_t kRodataEnd = 0x102600;                      // exclusive: the code segment's end
static_assert(kLibraryText + 0x98 <= kLibPadInit, "scene 4's code runs into scene 7's");
inline constexpr uint32_t kVblankStartCause = 2;   // INTC cause of the vertical-blank start

// Data: one PT_LOAD segment (R+W), initialised words followed by bss.
inline constexpr uint32_t kDataBase = 0x280000;  // also the guest's gp
inline constexpr uint32_t kFrameCountAddr = kDataBase + 0x00;        // u32 frames thread 1 waits
inline constexpr uint32_t kWorkerFrameCountAddr = kDataBase + 0x04;  // u32 frames thread 2 waits
inline constexpr uint32_t kExitCodeAddr = kDataBase + 0x08;          // u32 the program's exit code
inline constexpr uint32_t kVblankSemaAddr = kDataBase + 0x0C;        // u32 semaphore id, -1 until created
inline constexpr uint32_t kSemaParamAddr = kDataBase + 0x10;         // SDK semaphore parameter block, 6 words
inline constexpr uint32_t kThreadParamAddr = kDataBase + 0x28;       // SDK thread parameter block, 9 words
inline constexpr uint32_t kMessageAddr = kDataBase + 0x50;           // NUL-terminated text
// Scene 2.
inline constexpr uint32_t kEventFlagIdAddr = kDataBase + 0x70;     // u32 event flag id, -1 until created
inline constexpr uint32_t kAlarmIdAddr = kDataBase + 0x74;         // u32 alarm id, -1 until set
inline constexpr uint32_t kEventBitsAddr = kDataBase + 0x78;       // u32 the bits WaitEventFlag saw
inline constexpr uint32_t kEventFlagParamAddr = kDataBase + 0x80;  // SDK event flag parameter block, 3 words
// Scene 3: the privileged register values (u64 each), then the GIF packets (16-byte aligned).
inline constexpr uint32_t kPmodeValueAddr = kDataBase + 0x90;
inline constexpr uint32_t kSmode2ValueAddr = kDataBase + 0x98;
inline constexpr uint32_t kDispfb1ValueAddr = kDataBase + 0xA0;
inline constexpr uint32_t kDisplay1ValueAddr = kDataBase + 0xA8;
// Scene 7.
inline constexpr uint32_t kInputSemaAddr = kDataBase + 0xB0;         // u32 semaphore id, -1 until created
inline constexpr uint32_t kInputSemaParamAddr = kDataBase + 0xB4;    // SDK semaphore parameter block, 6 words
inline constexpr uint32_t kInputThreadParamAddr = kDataBase + 0xCC;  // SDK thread parameter block, 9 words
inline constexpr uint32_t kScenePacketAddr = kDataBase + 0x100;  // drawn every frame, context 1
// Scene 7, movie (after the caption text; see the asserts below).
inline constexpr uint32_t kMovieSemaAddr = kDataBase + 0xF00;         // u32 semaphore id, -1 until created
inline constexpr uint32_t kMovieVsyncCountAddr = kDataBase + 0xF04;   // u32 frames the handler counted
inline constexpr uint32_t kMovieLogFdAddr = kDataBase + 0xF08;        // u32 the log's descriptor
inline constexpr uint32_t kMovieStreamModeAddr = kDataBase + 0xF0C;   // sceCdRMode: 4 bytes
inline constexpr uint32_t kMovieSemaParamAddr = kDataBase + 0xF10;    // SDK semaphore parameter block, 6 words
inline constexpr uint32_t kMovieThreadParamAddr = kDataBase + 0xF28;  // SDK thread parameter block, 9 words
inline constexpr uint32_t kMovieFileRecordAddr = kDataBase + 0xF4C;   // sceCdlFILE: lsn, size, name, date
inline constexpr uint32_t kMoviePathAddr = kDataBase + 0xF6C;
inline constexpr uint32_t kMovieLogPathAddr = kDataBase + 0xF80;
inline constexpr uint32_t kMoviePictureFormatAddr = kDataBase + 0xF90;
inline constexpr uint32_t kMovieDoneFormatAddr = kDataBase + 0xFB0;
inline constexpr uint32_t kMovieNoDiscTextAddr = kDataBase + 0xFC8;
inline constexpr uint32_t kDataFileSize = 0x1000;
inline constexpr uint32_t kBssBase = kDataBase + kDataFileSize;
inline constexpr uint32_t kMessageCopyAddr = kBssBase;            // scene 4: strcpy's copy of the message
inline constexpr uint32_t kCaptionAddr = kBssBase + 0x40;         // scene 4: sprintf's caption, 64 bytes
inline constexpr uint32_t kWorkerStackAddr = kDataBase + 0x1100;  // bss
inline constexpr uint32_t kWorkerStackSize = 0x800;
inline constexpr uint32_t kScenePacketCopyAddr = kDataBase + 0x1900;  // scene 4: memcpy's copy, drawn every frame
inline constexpr uint32_t kInputStackAddr = kDataBase + 0x2000;       // scene 7: the input thread's stack
inline constexpr uint32_t kInputStackSize = 0x800;
inline constexpr uint32_t kPadDmaBufferAddr = kDataBase + 0x2800;  // scene 7: the port's DMA buffer (256 bytes)
inline constexpr uint32_t kPadReplyAddr = kDataBase + 0x2900;      // scene 7: the 32-byte pad reply
inline constexpr uint32_t kMovieStackAddr = kDataBase + 0x2A00;   // scene 7: the movie thread's stack
inline constexpr uint32_t kMovieStackSize = 0x800;
inline constexpr uint32_t kMpegHandleAddr = kDataBase + 0x3200;   // scene 7: the sceMpeg handle
inline constexpr uint32_t kMpegWorkAddr = kDataBase + 0x3300;     // scene 7: the decoder's work area
inline constexpr uint32_t kMpegWorkSize = 0x2000;
inline constexpr uint32_t kMovieLineAddr = kDataBase + 0x5300;    // scene 7: one formatted log line
inline constexpr uint32_t kMovieLineSize = 0x100;
inline constexpr uint32_t kMovieImageAddr = kDataBase + 0x5400;   // scene 7: the picture, 16x16 macroblocks
inline constexpr uint32_t kVuSemaAddr = kDataBase + 0x2940;       // scene 6: u32 semaphore id, 0 until created
inline constexpr uint32_t kMovieShowSemaAddr = kDataBase + 0x2944;  // scene 7: u32 semaphore id, 0 until created
inline constexpr uint32_t kMovieShownAddr = kDataBase + 0x2948;     // scene 7: u32 1 once a picture is uploaded
inline constexpr uint32_t kVuStackAddr = kDataBase + 0xB400;      // scene 6: the VU thread's stack
inline constexpr uint32_t kVuStackSize = 0x400;
inline constexpr uint32_t kIopSceneBss = kDataBase + 0xB800;  // scene 5: 0x5000 bytes
inline constexpr uint32_t kStateStackAddr = kDataBase + 0x10800;  // scene 8: the state thread's stack
inline constexpr uint32_t kStateStackSize = 0x800;
inline constexpr uint32_t kMovieShowStackAddr = kDataBase + 0x11000;  // scene 7: the show thread's stack
inline constexpr uint32_t kMovieShowStackSize = 0x400;
inline constexpr uint32_t kDataMemSize = 0x11400;
inline constexpr uint32_t kImageEnd = kDataBase + kDataMemSize;

// Initial values of the data words.
inline constexpr uint32_t kFrameCount = 8;
inline constexpr uint32_t kWorkerFrameCount = 4;
inline constexpr uint32_t kExitCode = 0;
inline constexpr uint32_t kWorkerPriority = 0x40;
inline constexpr uint32_t kInputPriority = 0x50;
inline constexpr char kMessage[] = "Hello from the sample guest";
// Scene 4: sprintf(caption, kCaptionFormat, message copy, kSceneNumber) must give kCaption.
inline constexpr char kCaptionFormat[] = "%s: scene %d";
inline constexpr char kCaption[] = "Hello from the sample guest: scene 4";
inline constexpr uint32_t kSceneNumber = 4;
// After scene 7's marks packet: the display environment sceGsPutDispEnv is given (PMODE,
// SMODE2, DISPFB, DISPLAY, BGCOLOR: 40 bytes), the caption's format and the text it must give.
inline constexpr uint32_t kDispEnvAddr = kDataBase + 0xE00;
inline constexpr uint32_t kCaptionFormatAddr = kDataBase + 0xE40;
inline constexpr uint32_t kCaptionTextAddr = kDataBase + 0xE60;
// Scene 7, sound: the two module paths, between the caption and the movie's data.
inline constexpr uint32_t kSoundLibsdPathAddr = kDataBase + 0xE90;
inline constexpr uint32_t kSoundTonePathAddr = kDataBase + 0xEB0;

// --- scene 2, kernel ---------------------------------------------------------------------
inline constexpr uint32_t kWorkerDoneBit = 0x1;  // set by the worker before it exits
inline constexpr uint32_t kAlarmBit = 0x2;       // set by the alarm handler
inline constexpr uint32_t kAllKernelBits = kWorkerDoneBit | kAlarmBit;
// About ten frames of alarm units (64 us each): after thread 1's own frame waits, so
// it really waits for the flag.
inline constexpr uint32_t kAlarmTicks = 2600;

// --- scene 3, picture --------------------------------------------------------------------
// A 320x224 CT32 frame at page 0, shown by read circuit 1 at four clocks a pixel.
inline constexpr uint32_t kScreenWidth = 320;
inline constexpr uint32_t kScreenHeight = 224;
inline constexpr uint64_t kPmode = 0x1 | (1u << 2) | (1u << 5) | (0xFFu << 8);  // EN1, CRTMD, MMOD, ALP 0xFF
inline constexpr uint64_t kSmode2 = 0;                                          // progressive
inline constexpr uint64_t kDispfb1 = uint64_t(kScreenWidth / 64) << 9;           // FBP 0, FBW 5, PSMCT32
inline constexpr uint64_t kDisplay1 = 656u | (36u << 12) | (3u << 23) | (uint64_t(kScreenWidth * 4 - 1) << 32) |
                                      (uint64_t(kScreenHeight - 1) << 44);

// GS registers written through A+D.
inline constexpr uint8_t kGsAlpha1 = 0x42;
inline constexpr uint8_t kGsTex0_1 = 0x06, kGsBitbltbuf = 0x50, kGsTrxpos = 0x51, kGsTrxreg = 0x52,
                         kGsTrxdir = 0x53;
inline constexpr uint8_t kGsXyoffset1 = 0x18, kGsXyoffset2 = 0x19, kGsPrmodecont = 0x1A, kGsScissor1 = 0x40,
                         kGsScissor2 = 0x41, kGsTest1 = 0x47, kGsTest2 = 0x48, kGsFrame1 = 0x4C, kGsFrame2 = 0x4D,
                         kGsZbuf1 = 0x4E, kGsZbuf2 = 0x4F;
inline constexpr uint32_t kOffset = 2048;  // XYOFFSET in pixels: the drawing area's origin
inline constexpr uint64_t kFrameReg = uint64_t(kScreenWidth / 64) << 16;  // FBP 0, FBW 5, PSMCT32, no mask
inline constexpr uint64_t kZbufReg = 70u | (uint64_t(1) << 32);           // after the frame, ZMSK: never written
inline constexpr uint64_t kXyoffsetReg = uint64_t(kOffset << 4) | (uint64_t(kOffset << 4) << 32);
inline constexpr uint64_t kTestReg = (1u << 16) | (1u << 17);  // ZTE, ZTST always
inline constexpr uint64_t scissorReg(uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
    return uint64_t(x0) | (uint64_t(x1) << 16) | (uint64_t(y0) << 32) | (uint64_t(y1) << 48);
}
inline constexpr uint64_t kScissor1 = scissorReg(0, kScreenWidth - 1, 0, kScreenHeight - 1);
// Context 2 draws the "kernel scene done" mark, clipped by its own scissor.
inline constexpr uint32_t kMarkX0 = 280, kMarkX1 = 311, kMarkY0 = 8, kMarkY1 = 39;  // inclusive
inline constexpr uint64_t kScissor2 = scissorReg(kMarkX0, kMarkX1, kMarkY0, kMarkY1);

// The texture: 8x8 CT32, a checkerboard of two colours (texel = R | G << 8 | B << 16 |
// A << 24), uploaded by an IMAGE transfer every frame to a buffer after the Z buffer.
inline constexpr uint32_t kTextureSize = 8;
inline constexpr uint32_t kTextureBlock = 110 * 32;  // page 110, in 64-word blocks
inline constexpr uint32_t kTextureColourA = 0x80F09010u, kTextureColourB = 0x80F0F0F0u;
inline constexpr uint32_t textureTexel(uint32_t x, uint32_t y) {
    return ((x ^ y) & 1) ? kTextureColourB : kTextureColourA;
}
inline constexpr uint32_t kTextureQwc = kTextureSize * kTextureSize * 4 / 16;
inline constexpr uint64_t kBitbltbuf = (uint64_t(kTextureBlock) << 32) | (uint64_t(1) << 48);  // DBW 1, PSMCT32
inline constexpr uint64_t kTrxreg = kTextureSize | (uint64_t(kTextureSize) << 32);
// TBP0, TBW 1, PSMCT32, TW = TH = log2(8), TCC 0 (alpha from the vertex), TFX decal.
inline constexpr uint64_t kTex0 = kTextureBlock | (uint64_t(1) << 14) | (uint64_t(3) << 26) | (uint64_t(3) << 30) |
                                  (uint64_t(1) << 35);

// Blending (Cs - Cd) * As / 128 + Cd: A = Cs, B = Cd, C = As, D = Cd.
inline constexpr uint64_t kAlpha = (1u << 2) | (1u << 6);

struct AdWrite {
    uint8_t reg;
    uint64_t value;
};
inline constexpr AdWrite kSceneSetup[] = {{kGsFrame1, kFrameReg},   {kGsZbuf1, kZbufReg},
                                          {kGsScissor1, kScissor1}, {kGsXyoffset1, kXyoffsetReg},
                                          {kGsTest1, kTestReg},     {kGsPrmodecont, 1},
                                          {kGsTex0_1, kTex0},       {kGsBitbltbuf, kBitbltbuf},
                                          {kGsTrxpos, 0},           {kGsTrxreg, kTrxreg},
                                          {kGsAlpha1, kAlpha},      {kGsTrxdir, 0}};  // IMAGE data follows
inline constexpr AdWrite kDoneSetup[] = {{kGsFrame2, kFrameReg},
                                         {kGsZbuf2, kZbufReg},
                                         {kGsScissor2, kScissor2},
                                         {kGsXyoffset2, kXyoffsetReg},
                                         {kGsTest2, kTestReg}};

// PRIM values.
inline constexpr uint32_t kPrimPoint = 0, kPrimLine = 1, kPrimTriangle = 3, kPrimSprite = 6;
inline constexpr uint32_t kPrimGouraud = 1u << 3, kPrimTextured = 1u << 4, kPrimBlended = 1u << 6, kPrimUv = 1u << 8,
                          kPrimContext2 = 1u << 9;

// One primitive as the packet sends it: PRIM, then RGBAQ and XYZ2 for each vertex
// (pixel coordinates in the drawing area; a point primitive draws one point a vertex),
// with UV (texels) before XYZ2 when the primitive is textured.
struct SampleVertex {
    int32_t x, y;
    uint8_t r, g, b;
    int32_t u = 0, v = 0;
    uint8_t a = 0x80;
};
struct SamplePrimitive {
    uint32_t prim;
    uint32_t vertexCount;
    SampleVertex v[4];
};
inline constexpr SamplePrimitive kScenePrimitives[] = {
    {kPrimSprite, 2, {{0, 0, 0x20, 0x28, 0x50}, {int32_t(kScreenWidth), int32_t(kScreenHeight), 0x20, 0x28, 0x50}}},
    {kPrimTriangle, 3, {{30, 30, 0xE0, 0x40, 0x30}, {140, 40, 0xE0, 0x40, 0x30}, {60, 150, 0xE0, 0x40, 0x30}}},
    {kPrimTriangle | kPrimGouraud, 3, {{170, 30, 0xFF, 0, 0}, {300, 60, 0, 0xFF, 0}, {200, 170, 0, 0, 0xFF}}},
    {kPrimLine, 2, {{20, 200, 0xFF, 0xFF, 0}, {300, 200, 0xFF, 0xFF, 0}}},
    {kPrimPoint, 4, {{100, 180, 0xFF, 0xFF, 0xFF}, {110, 182, 0, 0xFF, 0xFF}, {120, 184, 0xFF, 0, 0xFF},
                     {130, 186, 0x80, 0xFF, 0x80}}},
    // Half-transparent white over the background and the flat triangle's corner.
    {kPrimSprite | kPrimBlended, 2, {{90, 90, 0xFF, 0xFF, 0xFF, 0, 0, 0x40}, {150, 130, 0xFF, 0xFF, 0xFF, 0, 0, 0x40}}},
    // The texture four times its size.
    {kPrimSprite | kPrimTextured | kPrimUv, 2,
     {{40, 160, 0x80, 0x80, 0x80, 0, 0}, {72, 192, 0x80, 0x80, 0x80, int32_t(kTextureSize), int32_t(kTextureSize)}}},
};
inline constexpr SamplePrimitive kDonePrimitives[] = {
    {kPrimSprite | kPrimContext2, 2, {{260, 0, 0x30, 0xE0, 0x30}, {320, 50, 0x30, 0xE0, 0x30}}},
};

constexpr uint32_t registersPerVertex(const SamplePrimitive& p) { return (p.prim & kPrimTextured) ? 3 : 2; }

// Quadwords of a packet: one PACKED A+D tag with its writes, then (when imageQwc is not
// 0) an IMAGE tag with its data, then one PACKED tag per primitive (PRIM in the tag,
// RGBAQ, UV when textured, and XYZ2 a vertex).
template <size_t NS, size_t NP>
constexpr uint32_t packetQwc(const AdWrite (&)[NS], const SamplePrimitive (&prims)[NP], uint32_t imageQwc) {
    uint32_t q = 1 + uint32_t(NS) + (imageQwc ? 1 + imageQwc : 0);
    for (const SamplePrimitive& p : prims) q += 1 + registersPerVertex(p) * p.vertexCount;
    return q;
}
inline constexpr uint32_t kScenePacketQwc = packetQwc(kSceneSetup, kScenePrimitives, kTextureQwc);
inline constexpr uint32_t kDonePacketAddr = kScenePacketAddr + kScenePacketQwc * 16;  // once, after the flag
inline constexpr uint32_t kDonePacketQwc = packetQwc(kDoneSetup, kDonePrimitives, 0);

// --- scene 7, input ----------------------------------------------------------------------
// One 12x12 mark a button, in reply bit order, on the plain background below the line.
// A released button's mark has the background's colour, so with no button pressed the
// picture is the one of scenes 3 and 4; a pressed one differs in red only.
inline constexpr int32_t kInputMarkX0 = 8, kInputMarkStep = 19, kInputMarkY0 = 206, kInputMarkSize = 12;
inline constexpr uint8_t kInputMarkRed = 0xFF, kInputBackgroundRed = 0x20;
inline constexpr uint8_t kInputMarkGreen = 0x28, kInputMarkBlue = 0x50;  // the background's
inline constexpr AdWrite kInputSetupWrites[] = {{kGsFrame1, kFrameReg},     {kGsZbuf1, kZbufReg},
                                                {kGsScissor1, kScissor1},   {kGsXyoffset1, kXyoffsetReg},
                                                {kGsTest1, kTestReg},       {kGsPrmodecont, 1}};
// A row of square sprites in the background's colour, `step` pixels apart: marks that a
// scene's thread recolours.
template <size_t N>
struct MarkStrip {
    SamplePrimitive p[N];
};
template <size_t N>
constexpr MarkStrip<N> makeMarkStrip(int32_t x0, int32_t step, int32_t y0, int32_t size) {
    MarkStrip<N> m{};
    for (size_t i = 0; i < N; ++i) {
        const int32_t x = x0 + step * static_cast<int32_t>(i);
        m.p[i] = {kPrimSprite,
                  2,
                  {{x, y0, kInputBackgroundRed, kInputMarkGreen, kInputMarkBlue},
                   {x + size, y0 + size, kInputBackgroundRed, kInputMarkGreen, kInputMarkBlue}}};
    }
    return m;
}
using InputMarks = MarkStrip<16>;
inline constexpr InputMarks kInputMarks =
    makeMarkStrip<16>(kInputMarkX0, kInputMarkStep, kInputMarkY0, kInputMarkSize);
inline constexpr uint32_t kInputPacketAddr = kDonePacketAddr + kDonePacketQwc * 16;
inline constexpr uint32_t kInputPacketQwc = packetQwc(kInputSetupWrites, kInputMarks.p, 0);
// The red word of mark i's RGBAQ for vertex 0 or 1: what the input thread rewrites.
constexpr uint32_t inputMarkRedAddr(uint32_t i, uint32_t vertex) {
    return kInputPacketAddr + 16 * (1 + uint32_t(std::size(kInputSetupWrites)) + 5 * i + 1 + 2 * vertex);
}
static_assert(kInputPacketAddr + kInputPacketQwc * 16 <= kDispEnvAddr, "packets overflow into the display environment");
static_assert(kDispEnvAddr + 40 <= kCaptionFormatAddr, "the display environment overflows its room");
static_assert(kCaptionFormatAddr + sizeof(kCaptionFormat) <= kCaptionTextAddr, "the format overflows its room");
static_assert(kCaptionTextAddr + sizeof(kCaption) <= kDataBase + kDataFileSize, "the caption overflows the data");
static_assert(kCaptionAddr + 64 <= kWorkerStackAddr && kMessageCopyAddr + sizeof(kMessage) <= kCaptionAddr,
              "the caption buffer overlaps its neighbours");
static_assert(kScenePacketCopyAddr + kScenePacketQwc * 16 <= kImageEnd, "the packet copy overflows the bss");
static_assert(kScenePacketCopyAddr + kScenePacketQwc * 16 <= kInputStackAddr, "the packet copy runs into a stack");
static_assert(sizeof(kMessage) <= kWorkerStackAddr - kMessageCopyAddr, "the message copy overflows its room");

// --- scene 7, movie ------------------------------------------------------------------------
// The sample movie is 96x64: 24 macroblocks of 16x16 RGBA pixels, 1024 bytes each.
inline constexpr uint32_t kMovieMacroblocks = 24;
inline constexpr uint32_t kMovieImageBytes = kMovieMacroblocks * 1024;
inline constexpr uint32_t kMoviePriority = 0x60;
inline constexpr uint32_t kMovieStreamSectors = 0x40, kMovieStreamBanks = 4;
inline constexpr uint32_t kMovieIopBuffer = 0x100000;  // the IOP-side ring the stream calls name
inline constexpr uint32_t kMovieLogFlags = 0x602;      // write only, create, truncate
inline constexpr char kMoviePath[] = "\\MOVIE\\SAMPLE.PSS;1";
inline constexpr char kMovieLogPath[] = "host0:MOVIE.LOG";
inline constexpr char kMovieLogName[] = "MOVIE.LOG";
inline constexpr char kMoviePictureFormat[] = "picture=%d crc=%08x vsync=%u\n";
inline constexpr char kMovieDoneFormat[] = "done pictures=%d\n";
inline constexpr char kMovieNoDiscText[] = "no movie on the disc\n";
static_assert(kCaptionTextAddr + sizeof(kCaption) <= kMovieSemaAddr, "the caption runs into the movie's data");
static_assert(kMoviePathAddr + sizeof(kMoviePath) <= kMovieLogPathAddr, "the movie path overflows its room");
static_assert(kMovieLogPathAddr + sizeof(kMovieLogPath) <= kMoviePictureFormatAddr, "the log path overflows");
static_assert(kMoviePictureFormatAddr + sizeof(kMoviePictureFormat) <= kMovieDoneFormatAddr, "format overflow");
static_assert(kMovieDoneFormatAddr + sizeof(kMovieDoneFormat) <= kMovieNoDiscTextAddr, "format overflow");
static_assert(kMovieNoDiscTextAddr + sizeof(kMovieNoDiscText) <= kDataBase + kDataFileSize, "text overflow");
static_assert(kInputStackAddr + kInputStackSize <= kMovieStackAddr, "the input stack runs into the movie's");
static_assert(kMovieImageAddr % 16 == 0 && kMovieImageAddr + kMovieImageBytes <= kImageEnd, "picture room");
static_assert(kMovieImageAddr - kDataBase < 0x8000, "the picture must be reachable from gp");
// The picture on screen: movie_upload sends it to GS memory that no other scene uses
// (the frame takes pages 0-34, the Z buffer 70-104, the texture 110) as a 128x64 CT32
// texture, one 16x64 column of macroblocks per IMAGE transfer. Once one is there, the
// show thread draws it 1:1 in the top-left corner as a textured sprite every frame, after
// thread 1's background: the last picture stays after the movie ends.
inline constexpr uint32_t kMovieWidth = 96, kMovieHeight = 64;
inline constexpr uint32_t kMovieColumns = kMovieWidth / 16;
inline constexpr uint32_t kMovieColumnQwc = 16 * kMovieHeight * 4 / 16;
inline constexpr uint32_t kMovieTextureBlock = 120 * 32;  // page 120, in 64-word blocks
inline constexpr int32_t kMovieX0 = 0, kMovieY0 = 0;      // the picture's corner on screen
inline constexpr uint64_t kMovieBitbltbuf = (uint64_t(kMovieTextureBlock) << 32) | (uint64_t(2) << 48);  // DBW 2
inline constexpr uint64_t kMovieTrxreg = 16 | (uint64_t(kMovieHeight) << 32);
constexpr uint64_t movieTrxpos(uint32_t column) { return uint64_t(16 * column) << 32; }  // DSAX
// TBP0, TBW 2, PSMCT32, TW = log2(128), TH = log2(64), TCC 0 (alpha from the vertex), decal.
inline constexpr uint64_t kMovieTex0 = kMovieTextureBlock | (uint64_t(2) << 14) | (uint64_t(7) << 26) |
                                       (uint64_t(6) << 30) | (uint64_t(1) << 35);
inline constexpr AdWrite kMovieSpriteSetup[] = {{kGsTex0_1, kMovieTex0}};
inline constexpr SamplePrimitive kMovieSprite[] = {
    {kPrimSprite | kPrimTextured | kPrimUv, 2,
     {{kMovieX0, kMovieY0, 0x80, 0x80, 0x80, 0, 0},
      {kMovieX0 + int32_t(kMovieWidth), kMovieY0 + int32_t(kMovieHeight), 0x80, 0x80, 0x80, int32_t(kMovieWidth),
       int32_t(kMovieHeight)}}},
};
inline constexpr uint32_t kMovieSpritePacketQwc = packetQwc(kMovieSpriteSetup, kMovieSprite, 0);
inline constexpr uint32_t kMovieShowPriority = 0x68;  // after the movie thread's upload
// The chain: per column a CNT tag with its A+D writes (BITBLTBUF and TRXREG the first
// time, TRXPOS and TRXDIR every time) and the IMAGE tag, then a REF tag to the column's
// bytes; an END tag last.
inline constexpr uint32_t kMovieShowChainQwc = kMovieColumns * (1 + 1 + 2 + 1 + 1) + 2 + 1;
static_assert(kMovieColumns * 16 == kMovieWidth && kMovieColumns * (kMovieHeight / 16) == kMovieMacroblocks,
              "the picture's size and its macroblocks disagree");
static_assert(kMovieShowChainAddr + kMovieShowChainQwc * 16 <= kMovieSpritePacketAddr &&
                  kMovieSpritePacketAddr + kMovieSpritePacketQwc * 16 <= kMovieShowSemaParamAddr &&
                  kMovieShowSemaParamAddr + 24 <= kMovieShowThreadParamAddr &&
                  kMovieShowThreadParamAddr + 36 <= kRodataEnd,
              "the movie's read-only data overlaps");

// --- scene 7, sound ------------------------------------------------------------------------
inline constexpr char kSoundLibsdPath[] = "cdrom0:\\SOUND\\LIBSD.IRX;1";
inline constexpr char kSoundTonePath[] = "cdrom0:\\SOUND\\TONE.IRX;1";
static_assert(kCaptionTextAddr + sizeof(kCaption) <= kSoundLibsdPathAddr, "the caption runs into the sound paths");
static_assert(kSoundLibsdPathAddr + sizeof(kSoundLibsdPath) <= kSoundTonePathAddr, "the library path overflows");
static_assert(kSoundTonePathAddr + sizeof(kSoundTonePath) <= kMovieSemaAddr, "the tone path overflows");

// --- scene 6, VU -----------------------------------------------------------------------------
// Six vertices (two flat triangles, A B C and A C D) go to VU1 as V2-16 positions and V4-8
// colours. The positions are model coordinates less kVuRow: STMOD 1 adds ROW back as
// UNPACK writes them, which also gives z = 0 and w = 1. The program multiplies each by
// the 4x4 matrix kVuMatrix (columns, the fourth the translation to the drawing area's
// origin) and converts it to 12.4 fixed point for XYZ2. The matrix entries are halves and
// the coordinates even, so every product is exact and every corner a whole pixel.
struct VuVertex {
    int16_t x, y;  // as sent: model coordinates less kVuRow
    uint8_t r, g, b;
};
inline constexpr int32_t kVuRow[4] = {4, -2, 0, 1};
inline constexpr float kVuMatrix[4][4] = {{1.5f, 0.5f, 0.0f, 0.0f},
                                          {-0.5f, 1.5f, 0.0f, 0.0f},
                                          {0.0f, 0.0f, 1.0f, 0.0f},
                                          {float(kOffset + 280), float(kOffset + 150), 0.0f, 0.0f}};
// Model corners A (-16,-16), B (16,-16), C (16,16), D (-16,16), each less kVuRow.
inline constexpr VuVertex kVuVertices[6] = {
    {-20, -14, 0xF0, 0xA0, 0x20}, {12, -14, 0xF0, 0xA0, 0x20}, {12, 18, 0xF0, 0xA0, 0x20},
    {-20, -14, 0x20, 0xC0, 0xB0}, {12, 18, 0x20, 0xC0, 0xB0},  {-20, 18, 0x20, 0xC0, 0xB0}};
inline constexpr uint32_t kVuVertexCount = 6;
// VU1 data memory, in quadwords: the matrix, the GIF packet the program kicks (its tag,
// then RGBAQ and XYZ2 a vertex: the colours are unpacked into every other quadword by
// STCYCL CL 2 WL 1, the program writes the XYZ2 between them) and the positions.
inline constexpr uint32_t kVuMatrixQw = 0, kVuPacketQw = 4, kVuPositionsQw = 20;
// The triangles' tag: NLOOP 6, EOP, PRE with PRIM triangle, PACKED, NREG 2 (RGBAQ, XYZ2).
inline constexpr uint64_t kVuGifTag = 6u | (uint64_t(1) << 15) | (uint64_t(1) << 46) | (uint64_t(kPrimTriangle) << 47) |
                                      (uint64_t(2) << 60);
inline constexpr uint64_t kVuGifRegs = 0x1 | (0x5 << 4);
inline constexpr uint32_t kVuThreadPriority = 0x58;
static_assert(kVuThread + 0x28 <= kCodeEnd, "scene 6's code runs past the code range");
static_assert(kStateThread + 0x88 <= kMovieUpload && kMovieUpload + 0x1C <= kMovieShowSetup &&
                  kMovieShowSetup + 0x58 <= kMovieShowVblankHandler && kMovieShowVblankHandler + 0x1C <= kMovieShowThread &&
                  kMovieShowThread + 0x38 <= kLibDmaSend,
              "scene 8's code, the movie's show code and scene 6's code overlap");
static_assert(kVuSemaAddr >= kPadReplyAddr + 32 && kVuSemaAddr + 4 <= kMovieStackAddr, "the VU semaphore's room");
static_assert(kVuStackAddr >= kMovieImageAddr + kMovieImageBytes && kVuStackAddr + kVuStackSize <= kImageEnd,
              "the VU thread's stack overlaps");

// --- scene 8, save states -------------------------------------------------------------------
// In the initialised data after scene 7's marks packet.
inline constexpr uint32_t kStateSemaAddr = kDataBase + 0xC00;         // u32 semaphore id, -1 until created
inline constexpr uint32_t kStateCounterAddr = kDataBase + 0xC04;      // u32 frames the thread counted
inline constexpr uint32_t kStateLatchAddr = kDataBase + 0xC08;        // u32 1 once START+SELECT were held
inline constexpr uint32_t kStateSemaParamAddr = kDataBase + 0xC10;    // SDK semaphore parameter block, 6 words
inline constexpr uint32_t kStateThreadParamAddr = kDataBase + 0xC28;  // SDK thread parameter block, 9 words
inline constexpr uint32_t kStatePacketAddr = kDataBase + 0xC50;
inline constexpr uint32_t kStatePriority = 0x70;
// START (bit 3) and SELECT (bit 0) of the reply's button halfword, 0 = pressed.
inline constexpr uint32_t kStateLatchButtons = 0x9;
inline constexpr uint8_t kStateSpriteRed = 0xE0, kStateSpriteBlue = 0x40, kStateGreenLow = 0x10;
inline constexpr SamplePrimitive kStatePrimitives[] = {
    {kPrimSprite, 2, {{160, 4, kStateSpriteRed, kStateGreenLow, kStateSpriteBlue},
                      {240, 26, kStateSpriteRed, kStateGreenLow, kStateSpriteBlue}}},
};
inline constexpr uint32_t kStatePacketQwc = packetQwc(kInputSetupWrites, kStatePrimitives, 0);
// The green word of the sprite's RGBAQ for vertex 0 or 1: what the state thread rewrites.
constexpr uint32_t stateSpriteGreenAddr(uint32_t vertex) {
    return kStatePacketAddr + 16 * (1 + uint32_t(std::size(kInputSetupWrites)) + 1 + 2 * vertex) + 4;
}
// The sprite's green for a frame count: eight steps, each held sixteen frames, changing
// half-way between multiples of sixteen.
constexpr uint8_t stateSpriteGreen(uint32_t count) {
    return static_cast<uint8_t>(((((count + 8) >> 4) & 7) << 5) | kStateGreenLow);
}
static_assert(kInputPacketAddr + kInputPacketQwc * 16 <= kStateSemaAddr, "scene 7's packet runs into scene 8's data");
static_assert(kStatePacketAddr % 16 == 0 && kStatePacketAddr + kStatePacketQwc * 16 <= kDispEnvAddr,
              "scene 8's packet overflows its room");
static_assert(kMovieImageAddr + kMovieImageBytes <= kStateStackAddr, "the movie picture runs into scene 8's stack");

// A scene with a thread of its own (input, movie, state): its set-up function creates the
// semaphore, adds the vertical-blank handler that signals it and starts the thread.
struct ThreadScene {
    uint32_t setup, semaParam, sema, handler, threadParam;
};
inline constexpr ThreadScene kInputThreadScene = {kInputSetup, kInputSemaParamAddr, kInputSemaAddr,
                                                  kInputVblankHandler, kInputThreadParamAddr};
inline constexpr ThreadScene kMovieThreadScene = {kMovieSetup, kMovieSemaParamAddr, kMovieSemaAddr,
                                                  kMovieVblankHandler, kMovieThreadParamAddr};
inline constexpr ThreadScene kStateThreadScene = {kStateSetup, kStateSemaParamAddr, kStateSemaAddr,
                                                  kStateVblankHandler, kStateThreadParamAddr};
// Scenes whose data lies beyond gp's reach (VU, IOP, the movie's show thread) build every
// address with lui.
inline constexpr ThreadScene kMovieShowThreadScene = {kMovieShowSetup, kMovieShowSemaParamAddr, kMovieShowSemaAddr,
                                                      kMovieShowVblankHandler, kMovieShowThreadParamAddr};
inline constexpr ThreadScene kVuThreadScene = {kVuSetup, kVuSemaParamAddr, kVuSemaAddr, kVuVblankHandler,
                                               kVuThreadParamAddr};

// File offsets: congruent with the addresses modulo the 4 KiB segment alignment.
inline constexpr uint32_t kCodeFileOffset = 0x1008;
inline constexpr uint32_t kDataFileOffset = 0x4000;

}  // namespace sample_elf

#include "tools/sample_elf_iop_layout.h"
