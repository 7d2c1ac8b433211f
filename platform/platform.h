#pragma once
// The small layer over what the runtime needs from the host operating system.

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>

namespace platform {

// Writes (or overwrites) an environment variable of this process.
void setEnv(const char* name, const std::string& value);
void unsetEnv(const char* name);

// The variable's text when it is set and non-empty, else null.
const char* nonEmptyEnv(const char* name);

// The local application-data folder: LOCALAPPDATA when set and non-empty, else
// $XDG_DATA_HOME, else ~/.local/share; an empty path when none can be found.
std::filesystem::path localAppDataFolder();

// This program's own file, or an empty path when it cannot be read.
std::filesystem::path executablePath();

// Names the calling thread (at most 15 characters are kept).
void setCurrentThreadName(const char* name);

// Timer resolution and power throttling need no set-up here; the calls stay so the
// start-up reads the same on every host.
void beginTimerResolution();
void disablePowerThrottling();

// Replaces `target` with the complete file `temporary`: fsync the temporary, rename it
// over the target in one step, fsync the folder. On failure the old target is left
// untouched, the temporary is kept, and the reason is returned in `error`.
bool atomicReplaceFile(const std::filesystem::path& temporary, const std::filesystem::path& target,
                       std::string* error = nullptr);
// The second half of atomicReplaceFile, for a caller that has already synced `from`
// through its own descriptor: rename `from` over `to` in one step, then fsync the
// destination's folder (and the source's, when it is another one) so that the new name
// survives a crash. On failure nothing was renamed.
bool renameDurably(const std::filesystem::path& from, const std::filesystem::path& to,
                   std::string* error = nullptr);

// Writes `size` bytes to the file descriptor-backed path and fsyncs it.
bool writeFileDurably(const std::filesystem::path& path, const void* data, size_t size,
                      std::string* error = nullptr);

// Opens `path` for reading when it is a regular file (symbolic links followed), as a
// file descriptor in blocking mode; -1 otherwise. The open itself never blocks, so a
// FIFO or a device named as an input file is refused instead of hanging the caller.
int openRegularFileForReading(const std::filesystem::path& path);

// Opens `path` for writing as `std::fopen(path, "wb")` does (created, or emptied when it
// is a regular file; symbolic links followed), but the open never blocks and anything
// other than a regular file (a FIFO, a device) is refused: nullptr.
std::FILE* openRegularFileForWriting(const std::filesystem::path& path);

// True when `p` names a regular file itself: a symbolic link does not count, nor does a
// mount point (a file bind-mounted over the path).
bool isRegularFileNoFollow(const std::filesystem::path& p);

// Asks the kernel to back the 2 MiB-aligned inside of a large buffer with huge pages,
// before its first touch: a fresh 40 MB buffer is otherwise ten thousand page faults,
// which cost several times the copy that fills it. Only advice; the bytes and their
// lifetime are unchanged, and a buffer below 4 MiB is left alone.
void adviseHugePages(void* data, size_t size);

}  // namespace platform
