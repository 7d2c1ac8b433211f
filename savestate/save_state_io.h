#pragma once
// The file services the save-state container uses. The host implementation talks to
// the file system; tests put a layer in between that fails chosen calls, counts the
// bytes read or stops the process at a chosen point of a write.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class SaveStateReadStream {
public:
    virtual ~SaveStateReadStream() = default;
    // Reads up to n bytes at the current position; fewer at the end of the file or on
    // an error.
    virtual size_t read(void* buffer, size_t n) = 0;
    // Moves the position forward by n bytes; false on an error.
    virtual bool skip(uint64_t n) = 0;
};

class SaveStateWriteStream {
public:
    virtual ~SaveStateWriteStream() = default;
    // Appends n bytes; false on an error.
    virtual bool write(const void* data, size_t n) = 0;
    // Flushes and closes; false when the stream failed at any point. Closing twice is
    // harmless.
    virtual bool close() = 0;
};

class SaveStateIo {
public:
    virtual ~SaveStateIo() = default;

    // True when the path names an existing regular file (links are followed).
    virtual bool isRegularFile(const std::filesystem::path& path) = 0;
    // The file's size, or false with the system's text for the error.
    virtual bool fileSize(const std::filesystem::path& path, uint64_t& size, std::string& systemText) = 0;
    // Opens for reading without keeping others from reading or replacing the file;
    // null on failure.
    virtual std::unique_ptr<SaveStateReadStream> openRead(const std::filesystem::path& path) = 0;

    // Creates the folder and every missing parent, or false with the system's text.
    virtual bool createDirectories(const std::filesystem::path& folder, std::string& systemText) = 0;
    // Creates or truncates the file for writing; null on failure.
    virtual std::unique_ptr<SaveStateWriteStream> openWrite(const std::filesystem::path& path) = 0;
    // Puts the complete file `temporary` in place of `target` in one step and returns
    // only once that is on the disk. On failure the target is as it was.
    virtual bool replaceFile(const std::filesystem::path& temporary, const std::filesystem::path& target) = 0;
    virtual void removeFile(const std::filesystem::path& path) = 0;

    // Sizes a buffer to n bytes; false when the memory cannot be had.
    virtual bool allocate(std::vector<uint8_t>& buffer, size_t n);
};

// The file system of this host: POSIX descriptors, and for the replace the durable
// rename of platform/ (fsync the temporary, rename it over the target, fsync the folder).
SaveStateIo& hostSaveStateIo();
