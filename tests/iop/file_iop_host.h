#pragma once
// A FakeIopHost with real host files: configuredPath(1) is a CD root folder, resolver
// answers come from a table, and every open handle is a real FILE, so a test can count
// what is open at any time.

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "fake_iop_host.h"

namespace qorv::iop::test {

class FileIopHost : public FakeIopHost {
public:
    std::string cdRoot;
    std::map<std::string, std::string> resolved;  // guest path -> host path
    std::map<uint64_t, std::FILE*> open;
    std::vector<std::string> opened;  // host paths, in order
    uint64_t nextHandle = 100;
    size_t maxOpen = 0;
    size_t reads = 0;  // readHostFile calls

    ~FileIopHost() override {
        for (auto& [h, f] : open) std::fclose(f);
    }
    std::string configuredPath(int kind) override { return kind == kIopPathCdRoot ? cdRoot : std::string(); }
    std::string resolveHostPath(std::string_view guest) override {
        const auto it = resolved.find(std::string(guest));
        return it == resolved.end() ? std::string() : it->second;
    }
    uint64_t openHostFile(std::string_view path) override {
        std::FILE* f = std::fopen(std::string(path).c_str(), "rb");
        if (!f) return 0;
        opened.emplace_back(path);
        open[nextHandle] = f;
        maxOpen = std::max(maxOpen, open.size());
        return nextHandle++;
    }
    bool hostFileSize(uint64_t h, uint64_t& size) override {
        const auto it = open.find(h);
        if (it == open.end()) return false;
        const long at = std::ftell(it->second);
        std::fseek(it->second, 0, SEEK_END);
        size = static_cast<uint64_t>(std::ftell(it->second));
        std::fseek(it->second, at, SEEK_SET);
        return true;
    }
    bool readHostFile(uint64_t h, int64_t offset, void* dst, uint64_t length, uint64_t& n) override {
        n = 0;
        ++reads;
        const auto it = open.find(h);
        if (it == open.end() || offset < 0 || std::fseek(it->second, offset, SEEK_SET) != 0) return false;
        n = std::fread(dst, 1, length, it->second);
        return !std::ferror(it->second);
    }
    void closeHostFile(uint64_t h) override {
        const auto it = open.find(h);
        if (it == open.end()) return;
        std::fclose(it->second);
        open.erase(it);
    }
};

}  // namespace qorv::iop::test
