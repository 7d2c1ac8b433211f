#pragma once
// The process-wide host path configuration: where the boot executable, the host and
// CD roots, memory card 0 and the disc image are, and the per-user data folder.

#include <filesystem>
#include <string>

struct IoPathConfig {
    std::filesystem::path bootExecutable;  // 0
    std::filesystem::path baseFolder;      // 1
    std::filesystem::path hostRoot;        // 2 host0:
    std::filesystem::path cdRoot;          // 3 cdrom0: loose files
    std::filesystem::path mc0Folder;       // 4
    std::filesystem::path discImage;       // 5
};

// Built on first use with working-folder defaults; written on the main thread before
// the game thread starts and only read afterwards, so it takes no lock.
IoPathConfig& ioPathConfig();
const IoPathConfig& getIoPathConfig();

// Derives every path from the boot executable's location.
void configureIoPaths(const std::string& elfPath);
// Normalises and stores the six paths, filling empty ones from the others.
void setIoPathConfig(const IoPathConfig& paths);

// "lumbrel-recomp" under the local application-data folder, or "." when there is none.
std::filesystem::path userDataDirectory();

// Port 0: the configured card-0 folder (else <base folder>/mc0, else <current folder>/mc0),
// lexically normal. Port 1 from it: .../mc0 -> .../mc1, .../C -> .../C_slot1, and a root
// ending in a separator -> <root>/mc1. Recomputed on every call.
std::filesystem::path memoryCardRootDir(int port);
