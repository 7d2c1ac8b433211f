#pragma once
// The debugger's text dumps (the runtime log and the GS state with its event history),
// the naming of their files, and the name tables and formatters its panels share.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "gs/gs_history.h"
#include "runtime/gs_priv_regs.h"
#include "kernel/ee_scheduler.h"
#include "platform/runtime_log.h"

struct ImGuiTextFilter;

// "<cwd>/ps2_debug_dumps/<name>_frame_%08X_%04u.txt". Creates the folder with its
// parents; every call takes the next number of the process-wide dump counter, shared by
// both dump kinds, so no name is used twice in a run. Returns false with the file
// system's message when the folder cannot be made (the counter is then not advanced).
bool debugDumpPath(std::string_view name, uint64_t frame, std::string& path, std::string& error);

// The debugger's log dump of the entries that pass the Logs tab's filter (Dear ImGui's
// text filter: comma-separated terms, a leading "-" excludes).
bool writeLogDump(const std::string& path, const std::vector<RuntimeLogEntry>& entries, const ImGuiTextFilter& filter,
                  std::string& error);

// The registers of the GS dump's private-register section, read once from the live set.
struct GSDumpPrivRegs {
    uint64_t pmode = 0, smode2 = 0, dispfb1 = 0, display1 = 0, dispfb2 = 0, display2 = 0, bgcolor = 0;
    uint64_t csr = 0, imr = 0, busdir = 0, siglblid = 0;
};
GSDumpPrivRegs readGsDumpPrivRegs(const GSPrivRegs& regs);

bool writeGsDump(const std::string& path, const GSDumpPrivRegs& priv, const GSDebugSnapshot& snapshot,
                 const std::vector<GSHistoryEntry>& history, bool currentFrameOnly, bool drawsOnly,
                 uint64_t latestFrame, std::string& error);

// The history filters of the GS tab and dump.
bool gsHistoryEntryShown(const GSHistoryEntry& e, bool currentFrameOnly, bool drawsOnly, uint64_t latestFrame);

// One context's block of the GS dump and of the GS tab.
std::string writeGsContextText(const char* title, const GSDrawContext& c);

const char* threadStatusName(EeThreadStatus status);
const char* threadStatusName(int status);
const char* waitKindName(EeWaitKind kind);
const char* waitKindName(int kind);
const char* gsPrimName(uint32_t type);
const char* gsRegisterName(uint32_t address);
std::string padPressedNames(uint16_t buttons);
std::string rpcFlagNames(uint32_t flags);
std::string hexBytes(const uint8_t* bytes, size_t count);
std::string showPathLine(std::string_view label, std::string_view path);
// The "PS2 path resolver" lines: guest paths name their device (a bare path opens
// nothing), host0 is the device the runtime writes its own files to, and each device's
// paths resolve from its configured root, which is therefore also its current folder.
std::vector<std::string> pathResolverLines(const std::filesystem::path& hostRoot, const std::filesystem::path& cdRoot);
