#pragma once
// Scene 5, IOP: where its code, read-only data and bss lie in the sample guest's EE
// executable (included by tools/sample_elf_layout.h).
//
// vu_setup ends in a jump to iop_setup, which creates the scene's semaphore, a
// vertical-blank handler that signals it, and the IOP thread. The thread (on an IOP that
// sound_setup reset before the first module load) loads cdrom0:\IOP\SAMPLE.IRX;1 from the disc over SIF, binds the module's RPC service
// (retrying once a frame while the module's own thread registers it) and calls it: the
// module reads \DATA\SAMPLE.BIN;1 with the IOP CD library and answers its size, its
// CRC-32 and the request's colour turned round. The thread then finds the same file
// with sceCdSearchFile, reads it by LBN with sceCdRead and takes its CRC-32 itself, and
// logs both to "host0:IOP.LOG". On memory card 0 it reads /SAMPLE/SAVE.DAT (the save of
// the previous start), and saves it again with the count one higher. Three marks then
// show on screen, redrawn every frame: the module's answered colour, and green for a
// disc read whose two CRC-32s are the known one and for a save that closed without
// error. A mark whose step failed keeps the background's colour; with no module on the
// disc the thread logs that and ends, before it touches the card.

#include <cstdint>

#include "guest/sample/iop/sample_rpc.h"

namespace sample_elf {

// --- code -----------------------------------------------------------------------------
inline constexpr uint32_t kIopSceneCode = 0x101800;
// Library functions bound to the runtime's stubs, 8 bytes each.
inline constexpr uint32_t kLibSifInitRpc = kIopSceneCode + 0x00;
inline constexpr uint32_t kLibSifResetIop = kIopSceneCode + 0x08;
// kIopSceneCode + 0x10 is free: sceSifLoadModule is the sound scene's kLibSifLoadModule.
inline constexpr uint32_t kLibSifBindRpc = kIopSceneCode + 0x18;
inline constexpr uint32_t kLibSifCallRpc = kIopSceneCode + 0x20;
inline constexpr uint32_t kLibCdRead = kIopSceneCode + 0x28;
inline constexpr uint32_t kLibMcInit = kIopSceneCode + 0x30;
inline constexpr uint32_t kLibMcMkdir = kIopSceneCode + 0x38;
inline constexpr uint32_t kLibMcOpen = kIopSceneCode + 0x40;
inline constexpr uint32_t kLibMcRead = kIopSceneCode + 0x48;
inline constexpr uint32_t kLibMcWrite = kIopSceneCode + 0x50;
inline constexpr uint32_t kLibMcClose = kIopSceneCode + 0x58;
inline constexpr uint32_t kLibMcSync = kIopSceneCode + 0x60;
inline constexpr uint32_t kIopSetup = 0x101870;
inline constexpr uint32_t kIopVblankHandler = 0x1018D0;  // iSignalSema(the scene's semaphore)
inline constexpr uint32_t kIopMcWait = 0x1018F0;         // sceMcSync(0, ...): v0 the command's result
inline constexpr uint32_t kIopWriteLine = 0x101920;      // (a0 = length): the line buffer to the log
inline constexpr uint32_t kIopSetMark = 0x101940;        // (a0 = mark's first RGBAQ, a1 = colour)
// (a0 = open mode, a1 = sceMcRead or sceMcWrite, a2 = buffer): /SAMPLE/SAVE.DAT opened, 16
// bytes moved, closed; v0 the close's result, or the open's error.
inline constexpr uint32_t kIopCardTransfer = 0x101970;
inline constexpr uint32_t kIopThread = 0x1019E0;
inline constexpr uint32_t kIopThreadEnd = 0x101CD0;  // exclusive

// --- read-only data (in the code segment) ------------------------------------------------
inline constexpr uint32_t kIopRodata = 0x101CD0;
inline constexpr uint32_t kIopSemaParamAddr = kIopRodata + 0x00;    // SDK semaphore parameters, 6 words
inline constexpr uint32_t kIopThreadParamAddr = kIopRodata + 0x18;  // SDK thread parameters, 9 words
inline constexpr uint32_t kIopModulePathAddr = kIopRodata + 0x40;
inline constexpr uint32_t kIopDataPathAddr = kIopRodata + 0x60;
inline constexpr uint32_t kIopLogPathAddr = kIopRodata + 0x80;
inline constexpr uint32_t kIopCardDirAddr = kIopRodata + 0x90;
inline constexpr uint32_t kIopCardFileAddr = kIopRodata + 0xA0;
inline constexpr uint32_t kIopLineFormatAddr = kIopRodata + 0xC0;
inline constexpr uint32_t kIopLoadedFormatAddr = kIopRodata + 0x120;
inline constexpr uint32_t kIopNoSaveTextAddr = kIopRodata + 0x140;
inline constexpr uint32_t kIopSavedFormatAddr = kIopRodata + 0x160;
inline constexpr uint32_t kIopNoModuleTextAddr = kIopRodata + 0x190;
inline constexpr uint32_t kIopPacketTemplateAddr = kIopRodata + 0x1C0;  // 16-byte aligned

// --- bss (offsets from kIopSceneBss, which the thread keeps in s1) -----------------------
inline constexpr uint32_t kIopClient = 0x000;  // sceSifClientData, 40 bytes
inline constexpr uint32_t kIopReply = 0x040;   // the module's reply, 16 bytes
inline constexpr uint32_t kIopCardBuffer = 0x050;  // what the card read gave, 16 bytes
inline constexpr uint32_t kIopSaveRecord = 0x060;  // what the save writes, 16 bytes
inline constexpr uint32_t kIopFileRecord = 0x070;  // sceCdlFILE, 32 bytes
inline constexpr uint32_t kIopSema = 0x090;
inline constexpr uint32_t kIopLogFd = 0x094;
inline constexpr uint32_t kIopModuleId = 0x098;
inline constexpr uint32_t kIopEeCrc = 0x09C;
inline constexpr uint32_t kIopCardFd = 0x0A0;
inline constexpr uint32_t kIopLoadedCount = 0x0A4;
inline constexpr uint32_t kIopCardResult = 0x0A8;
inline constexpr uint32_t kIopMcFunction = 0x0AC;
inline constexpr uint32_t kIopMcResult = 0x0B0;
inline constexpr uint32_t kIopRequest = 0x0C0;  // SAMPLE_RPC_REQUEST_BYTES
inline constexpr uint32_t kIopLine = 0x100;     // one formatted log line, 256 bytes
inline constexpr uint32_t kIopPacket = 0x200;   // the marks packet, patched and drawn every frame
inline constexpr uint32_t kIopStack = 0x400;
inline constexpr uint32_t kIopStackSize = 0x800;
inline constexpr uint32_t kIopSectors = 0x1000;  // the disc file as sceCdRead gave it
inline constexpr uint32_t kIopBssSize = 0x5000;
static_assert(kIopSectors + SAMPLE_RPC_MAX_SECTORS * 2048 <= kIopBssSize, "the sector buffer overflows the bss");
static_assert(kIopSceneBss + kIopBssSize <= kImageEnd, "the scene's bss lies outside the image");
inline constexpr ThreadScene kIopThreadScene = {kIopSetup, kIopSemaParamAddr, kIopSceneBss + kIopSema,
                                                kIopVblankHandler, kIopThreadParamAddr};

// --- values -------------------------------------------------------------------------------
inline constexpr uint32_t kIopPriority = 0x70;  // after the other threads: the marks go over the picture
inline constexpr uint32_t kIopBindTries = 60;   // a second of frames
inline constexpr uint32_t kIopLogFlags = 0x602;  // write only, create, truncate
inline constexpr uint32_t kIopCardOpenRead = 0x1;
inline constexpr uint32_t kIopCardOpenSave = 0x602;  // write, create, truncate
inline constexpr uint32_t kIopRequestColour = 0x3F7FBF;  // R 0xBF, G 0x7F, B 0x3F
inline constexpr uint32_t kIopAnswerColour = kIopRequestColour ^ SAMPLE_RPC_COLOUR_FLIP;
inline constexpr uint32_t kIopGreen = 0x30E030;
inline constexpr uint32_t kIopSaveMagic = 0x31564153;  // "SAV1"
inline constexpr uint32_t kIopSaveBytes = 16;          // magic, count, disc CRC-32, answered colour
inline constexpr uint32_t kIopDataSize = 5000;
inline constexpr uint32_t kIopDataCrc = 0x5262FE68;  // of tools/make_sample_disc.py's SAMPLE.BIN
inline constexpr char kIopModulePath[] = "cdrom0:\\IOP\\SAMPLE.IRX;1";
inline constexpr char kIopDataPath[] = "\\DATA\\SAMPLE.BIN;1";
inline constexpr char kIopLogPath[] = "host0:IOP.LOG";
inline constexpr char kIopLogName[] = "IOP.LOG";
inline constexpr char kIopCardDir[] = "/SAMPLE";
inline constexpr char kIopCardFile[] = "/SAMPLE/SAVE.DAT";
inline constexpr char kIopLineFormat[] =
    "iop: module=%d answer=%06x iop_size=%u iop_crc=%08x ee_size=%u ee_crc=%08x\n";
inline constexpr char kIopLoadedFormat[] = "card: loaded save %d\n";
inline constexpr char kIopNoSaveText[] = "card: no earlier save\n";
inline constexpr char kIopSavedFormat[] = "card: saved save %d result=%d\n";
inline constexpr char kIopNoModuleText[] = "iop: no sample module on the disc\n";
static_assert(kIopModulePathAddr + sizeof(kIopModulePath) <= kIopDataPathAddr);
static_assert(kIopDataPathAddr + sizeof(kIopDataPath) <= kIopLogPathAddr);
static_assert(SAMPLE_RPC_PATH_OFFSET + sizeof(kIopDataPath) <= SAMPLE_RPC_REQUEST_BYTES);
static_assert(kIopLogPathAddr + sizeof(kIopLogPath) <= kIopCardDirAddr);
static_assert(kIopCardDirAddr + sizeof(kIopCardDir) <= kIopCardFileAddr);
static_assert(kIopCardFileAddr + sizeof(kIopCardFile) <= kIopLineFormatAddr);
static_assert(kIopLineFormatAddr + sizeof(kIopLineFormat) <= kIopLoadedFormatAddr);
static_assert(kIopLoadedFormatAddr + sizeof(kIopLoadedFormat) <= kIopNoSaveTextAddr);
static_assert(kIopNoSaveTextAddr + sizeof(kIopNoSaveText) <= kIopSavedFormatAddr);
static_assert(kIopSavedFormatAddr + sizeof(kIopSavedFormat) <= kIopNoModuleTextAddr);
static_assert(kIopNoModuleTextAddr + sizeof(kIopNoModuleText) <= kIopPacketTemplateAddr);

// The marks: the same register set-up as the input scene's, then one 16x16 sprite a mark
// in the background's colour until the thread patches it, below the VU scene's square.
inline constexpr int32_t kIopMarkX0 = 236, kIopMarkStep = 24, kIopMarkY0 = 183, kIopMarkSize = 16;
inline constexpr uint32_t kIopMarkCount = 3;
inline constexpr MarkStrip<kIopMarkCount> kIopMarks =
    makeMarkStrip<kIopMarkCount>(kIopMarkX0, kIopMarkStep, kIopMarkY0, kIopMarkSize);
inline constexpr uint32_t kIopPacketQwc = packetQwc(kInputSetupWrites, kIopMarks.p, 0);
inline constexpr uint32_t kIopPacketBytes = kIopPacketQwc * 16;
// Offset in the packet of mark i's first RGBAQ (the second vertex's is 32 bytes on).
constexpr uint32_t iopMarkColourOffset(uint32_t i) {
    return 16 * (1 + uint32_t(std::size(kInputSetupWrites)) + 5 * i + 1);
}
static_assert(kIopPacketTemplateAddr % 16 == 0 && kIopPacketTemplateAddr + kIopPacketBytes <= kCodeEnd,
              "the marks packet overflows the code segment");
static_assert(kIopPacket + kIopPacketBytes <= kIopStack, "the marks packet runs into the stack");

}  // namespace sample_elf
