#pragma once
// The table of guest files behind the file-descriptor I/O: numbered descriptors over host
// files below three root folders and over the in-memory rom0: files.
//
// Devices: host0:/host: below the host root, cdrom0:/cdrom: and paths without a prefix
// below the CD root (a disc: read-only; create, truncate and append are refused and
// write access opens the file read-only), mc0: below the memory-card root, rom0: from the
// RomProfileRegistry (read-only). Host drive paths ("C:\...") are refused: guest text
// never names a host path outside its root.
//
// Descriptors start at 3, go up by one per successful open and are never reused; only a
// state load sets the counter again. One mutex, held across each descriptor's file work;
// open does its host work outside it. list may run on the main thread, the rest on
// GameThread.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class RomProfileRegistry;
struct IoPathConfig;

// One open guest file.
class IPS2OpenFile {
public:
    virtual ~IPS2OpenFile() = default;
    virtual int64_t read(void* destination, uint64_t length) = 0;
    virtual int64_t write(const void* source, uint64_t length) = 0;
    // whence 0 start, 1 current, 2 end; the new position or -1.
    virtual int64_t seek(int64_t offset, int whence) = 0;
    virtual int64_t tell() = 0;
};

class HostOpenFile final : public IPS2OpenFile {
public:
    // Takes ownership of `stream`; a read-only file refuses writes.
    HostOpenFile(std::FILE* stream, bool readOnly) : stream_(stream), readOnly_(readOnly) {}
    ~HostOpenFile() override;
    HostOpenFile(const HostOpenFile&) = delete;
    HostOpenFile& operator=(const HostOpenFile&) = delete;
    int64_t read(void* destination, uint64_t length) override;
    int64_t write(const void* source, uint64_t length) override;
    // The offset must fit a signed 32-bit host seek; otherwise -1 and the position stays.
    int64_t seek(int64_t offset, int whence) override;
    int64_t tell() override;

private:
    // A stream opened for update must be repositioned between reads and writes.
    enum class LastOp { None, Read, Write };
    void switchTo(LastOp op);
    std::FILE* stream_;
    bool readOnly_;
    LastOp last_ = LastOp::None;
};

class MemoryOpenFile final : public IPS2OpenFile {
public:
    explicit MemoryOpenFile(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    int64_t read(void* destination, uint64_t length) override;
    int64_t write(const void*, uint64_t) override { return -1; }
    // 0..size (the size itself allowed); anything else -1.
    int64_t seek(int64_t offset, int whence) override;
    int64_t tell() override { return static_cast<int64_t>(position_); }

private:
    std::vector<uint8_t> bytes_;
    uint64_t position_ = 0;
};

struct OpenFileEntry {
    std::unique_ptr<IPS2OpenFile> file;
    std::string device;     // as parseModulePath named it
    std::string guestPath;  // as the guest passed it
    uint32_t flags = 0;     // as passed; bit 0x2 marks a writer
};

struct OpenFileInfo {
    int32_t descriptor;
    std::string device;
    std::string guestPath;
};

// The host, CD and memory-card roots, in that order.
struct GuestFileRoots {
    std::filesystem::path host;
    std::filesystem::path cd;
    std::filesystem::path mc;
};
GuestFileRoots guestFileRoots(const IoPathConfig& paths);

namespace guest_open_flags {
constexpr uint32_t kAccessMask = 0x3;
constexpr uint32_t kReadOnly = 0x1;
constexpr uint32_t kWriteOnly = 0x2;
constexpr uint32_t kReadWrite = 0x3;
constexpr uint32_t kWritable = 0x2;
constexpr uint32_t kAppend = 0x100;
constexpr uint32_t kCreate = 0x200;
constexpr uint32_t kTruncate = 0x400;
constexpr uint32_t kExclusive = 0x800;
}  // namespace guest_open_flags

class GuestFileTable {
public:
    using Entry = OpenFileInfo;

    GuestFileTable() = default;

    // The rule for a path below a root folder: the relative part, normalised lexically
    // (single dots dropped, each name folded with a following ".."), must not be
    // absolute, name a drive, or still climb out with "..".
    static bool isRelativePathSafe(const std::string& relative);

    // The lexical host path of a guest path under its root (no file-system access); false
    // for rom0:, unknown devices, host drive paths, empty roots and paths leaving the root.
    static bool resolveHostPath(std::string_view guestPath, const GuestFileRoots& roots,
                                std::filesystem::path& out);
    // resolveHostPath, then, when that path does not exist, the case-insensitive match:
    // existing components are matched by ASCII case, the rest keep the guest's case.
    static bool locateHostPath(std::string_view guestPath, const GuestFileRoots& roots,
                               std::filesystem::path& out);

    // The new descriptor (3 or more, never one in use) or -1. A path above 4096 bytes,
    // or a 4097th open descriptor, gives -1: a saved table holds no more.
    int32_t open(std::string_view guestPath, uint32_t flags, const GuestFileRoots& roots,
                 const RomProfileRegistry& romFiles);
    int32_t close(int32_t fd);
    int64_t read(int32_t fd, void* destination, uint64_t length);
    int64_t write(int32_t fd, const void* source, uint64_t length);
    int64_t seek(int32_t fd, int64_t offset, int whence);

    std::vector<OpenFileInfo> list() const;
    void list(std::vector<OpenFileInfo>& out) const { out = list(); }
    // True while any descriptor was opened write-only or read-write.
    bool hasOpenWriter() const;
    int32_t nextHandle() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return nextFd_;
    }

    // The "VFS0" save-state payload: the open descriptors' paths, flags and positions.
    void saveState(std::vector<uint8_t>& out) const;
    // Reopens every saved descriptor, then replaces the whole table; on any fault false
    // with the table and `offset` unchanged. Prints nothing.
    bool loadState(const uint8_t* data, size_t size, size_t& offset, const GuestFileRoots& roots,
                   const RomProfileRegistry& romFiles);

private:
    mutable std::mutex mutex_;
    std::unordered_map<int32_t, OpenFileEntry> entries_;
    int32_t nextFd_ = 3;
};
