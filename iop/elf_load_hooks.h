#pragma once
// ELF-load hooks: title-specific fix-ups run once the boot executable is in guest
// memory. The registry starts empty; the runtime registers no hook of its own.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class PS2Runtime;

struct ElfLoadHook {
    std::string moduleName;  // executable file name, compared case-insensitively; empty = any
    uint32_t entry = 0;      // 0 = any
    uint32_t crc = 0;        // 0 = any; otherwise the file's CRC-32 must be known and equal
    std::function<void(PS2Runtime&)> callback;  // empty = the hook is ignored
};

struct ElfLoadHookRegistry {
    std::mutex mutex;
    std::vector<ElfLoadHook> hooks;
};

// Created on first use, kept for the whole run.
ElfLoadHookRegistry& elfLoadHookRegistry();
void registerElfLoadHook(ElfLoadHook hook);

// Calls, in registration order, every hook that matches the executable. The list is
// copied under the registry mutex and the callbacks run without it, so a hook added
// meanwhile takes effect at the next call.
void runElfLoadHooks(PS2Runtime& runtime, const std::string& elfPath, uint32_t entry, uint32_t crc,
                     bool crcValid);

// The part after the last '/' or '\' that follows the path's root name and root
// separators; the whole path when that part is empty.
std::string pathFileName(const std::string& path);
