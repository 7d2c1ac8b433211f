#pragma once
// File layers for the save-state tests: one over the host's that fails chosen calls and
// counts what is read, and one that serves a single file from memory (for the fuzzer).

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "savestate/save_state_io.h"

namespace savestate_test {

class TestIo : public SaveStateIo {
public:
    // Failures to inject (system texts are what the host would report).
    bool failStat = false;
    bool failOpenRead = false;
    bool failCreateDirectories = false;
    bool failOpenWrite = false;
    long failWriteAfterBytes = -1;  // the write that would pass this many bytes fails
    bool failClose = false;
    bool failReplace = false;
    int failAllocateCall = -1;  // the allocation with this number (from 0) fails
    bool shortRead = false;     // every read returns one byte less than asked
    // Called before each piece of every write and around the replace, with a running
    // step number: the kill test stops the process from here.
    std::function<void(int step)> onStep;

    // What happened.
    uint64_t bytesRead = 0;
    int readCalls = 0;
    int allocateCalls = 0;
    std::vector<std::string> removed;

    SaveStateIo& host = hostSaveStateIo();

    bool isRegularFile(const std::filesystem::path& p) override { return host.isRegularFile(p); }
    bool fileSize(const std::filesystem::path& p, uint64_t& size, std::string& text) override {
        if (failStat) {
            text = "Permission denied";
            return false;
        }
        return host.fileSize(p, size, text);
    }
    std::unique_ptr<SaveStateReadStream> openRead(const std::filesystem::path& p) override {
        if (failOpenRead) return nullptr;
        auto inner = host.openRead(p);
        if (!inner) return nullptr;
        return std::make_unique<CountingRead>(std::move(inner), *this);
    }
    bool createDirectories(const std::filesystem::path& p, std::string& text) override {
        if (failCreateDirectories) {
            text = "Read-only file system";
            return false;
        }
        return host.createDirectories(p, text);
    }
    std::unique_ptr<SaveStateWriteStream> openWrite(const std::filesystem::path& p) override {
        if (failOpenWrite) return nullptr;
        auto inner = host.openWrite(p);
        if (!inner) return nullptr;
        return std::make_unique<SteppedWrite>(std::move(inner), *this);
    }
    bool replaceFile(const std::filesystem::path& t, const std::filesystem::path& target) override {
        step();
        if (failReplace) return false;
        bool ok = host.replaceFile(t, target);
        step();
        return ok;
    }
    void removeFile(const std::filesystem::path& p) override {
        removed.push_back(p.string());
        host.removeFile(p);
    }
    bool allocate(std::vector<uint8_t>& buffer, size_t n) override {
        if (allocateCalls++ == failAllocateCall) return false;
        return SaveStateIo::allocate(buffer, n);
    }

private:
    void step() {
        if (onStep) onStep(steps_);
        ++steps_;
    }

    class CountingRead final : public SaveStateReadStream {
    public:
        CountingRead(std::unique_ptr<SaveStateReadStream> inner, TestIo& io) : inner_(std::move(inner)), io_(io) {}
        size_t read(void* b, size_t n) override {
            size_t got = inner_->read(b, io_.shortRead && n > 0 ? n - 1 : n);
            io_.bytesRead += got;
            ++io_.readCalls;
            return got;
        }
        bool skip(uint64_t n) override { return inner_->skip(n); }

    private:
        std::unique_ptr<SaveStateReadStream> inner_;
        TestIo& io_;
    };

    // Writes in pieces of at most 64 KiB so a stop can fall between any two of them.
    class SteppedWrite final : public SaveStateWriteStream {
    public:
        SteppedWrite(std::unique_ptr<SaveStateWriteStream> inner, TestIo& io) : inner_(std::move(inner)), io_(io) {}
        bool write(const void* d, size_t n) override {
            const auto* p = static_cast<const uint8_t*>(d);
            while (n > 0) {
                size_t piece = std::min<size_t>(n, 64 << 10);
                io_.step();
                if (io_.failWriteAfterBytes >= 0 && written_ + piece > size_t(io_.failWriteAfterBytes)) return false;
                if (!inner_->write(p, piece)) return false;
                written_ += piece;
                p += piece;
                n -= piece;
            }
            return true;
        }
        bool close() override {
            bool ok = inner_->close();
            return !io_.failClose && ok;
        }

    private:
        std::unique_ptr<SaveStateWriteStream> inner_;
        TestIo& io_;
        size_t written_ = 0;
    };

    int steps_ = 0;
};

// One read-only file held in memory, for the fuzzer's peek.
class MemoryFileIo final : public SaveStateIo {
public:
    MemoryFileIo(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool isRegularFile(const std::filesystem::path&) override { return true; }
    bool fileSize(const std::filesystem::path&, uint64_t& size, std::string&) override {
        size = size_;
        return true;
    }
    std::unique_ptr<SaveStateReadStream> openRead(const std::filesystem::path&) override {
        return std::make_unique<Reader>(data_, size_);
    }
    bool createDirectories(const std::filesystem::path&, std::string& text) override {
        text = "read-only";
        return false;
    }
    std::unique_ptr<SaveStateWriteStream> openWrite(const std::filesystem::path&) override { return nullptr; }
    bool replaceFile(const std::filesystem::path&, const std::filesystem::path&) override { return false; }
    void removeFile(const std::filesystem::path&) override {}

private:
    class Reader final : public SaveStateReadStream {
    public:
        Reader(const uint8_t* d, size_t n) : d_(d), n_(n) {}
        size_t read(void* b, size_t n) override {
            size_t take = pos_ < n_ ? std::min(n, n_ - pos_) : 0;
            if (take) std::memcpy(b, d_ + pos_, take);
            pos_ += take;
            return take;
        }
        bool skip(uint64_t n) override {
            if (n > UINT64_MAX - pos_) return false;
            pos_ += static_cast<size_t>(n);
            return true;
        }

    private:
        const uint8_t* d_;
        size_t n_;
        size_t pos_ = 0;
    };
    const uint8_t* data_;
    size_t size_;
};

}  // namespace savestate_test
