/*
 * EE reads, writes and clears pass one bounds check and then work on a flat byte vector, while
 * write and clear attempts are logged before that check, so refused ones are recorded too.
 * Memory-card requests are copied to a list and then answered by a replaceable function that
 * returns 0 by default. Host files, IOP memory, heap requests and guest functions are refused or
 * answered with zero or an empty string, so a derived fake overrides just what its test needs. The
 * logs are public vectors that nothing in the class empties, so they grow for the life of the
 * object.
 */
#pragma once
// A recording IopHost for the IOP-side tests: 1 MiB of EE memory at EE address 0, and a
// log of every memory-card, sound-library and log call.

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "iop/host/iop_host.h"

namespace qorv::iop::test {

class FakeIopHost : public IopHost {
public:
    static constexpr uint32_t kEeSize = 0x100000;
    struct LibsdCall {
        uint32_t sid, function;
        IopEeBuffer send, receive;
    };
    struct LogLine {
        int level;
        std::string text;
    };

    std::vector<uint8_t> ee = std::vector<uint8_t>(kEeSize, 0);
    std::vector<IopMemcardRequest> memcardCalls;
    std::function<int32_t(const IopMemcardRequest&)> memcardResult = [](const IopMemcardRequest&) { return 0; };
    std::vector<LibsdCall> libsdCalls;
    std::vector<LogLine> logs;
    std::vector<std::pair<uint32_t, uint64_t>> writes;  // (address, length) of writeEeMemory
    std::vector<std::pair<uint32_t, uint64_t>> zeroes;

    // Comparing n with the room left avoids computing a + n, and the first test keeps the
    // subtraction from wrapping. For a = 0xFFFFC, n = 4 passes and n = 5 fails; a = 0x100000
    // passes with n = 0 alone.
    bool inRange(uint32_t a, uint64_t n) const { return a <= kEeSize && n <= kEeSize - a; }
    // Copies four bytes in host byte order, so the address needs no alignment. Neither this nor
    // setWord checks the range: a + 4 must not exceed kEeSize.
    uint32_t word(uint32_t a) const {
        uint32_t v;
        std::memcpy(&v, ee.data() + a, 4);
        return v;
    }
    void setWord(uint32_t a, uint32_t v) { std::memcpy(ee.data() + a, &v, 4); }
    size_t logsAt(int level) const {
        size_t n = 0;
        for (const LogLine& l : logs) n += l.level == level;
        return n;
    }

    bool readEeMemory(uint32_t a, void* dst, uint64_t n) override {
        if (!inRange(a, n) || (!dst && n)) return false;
        if (n) std::memcpy(dst, ee.data() + a, n);
        return true;
    }
    bool writeEeMemory(uint32_t a, const void* src, uint64_t n) override {
        writes.emplace_back(a, n);
        if (!inRange(a, n) || (!src && n)) return false;
        if (n) std::memcpy(ee.data() + a, src, n);
        return true;
    }
    bool zeroEeMemory(uint32_t a, uint64_t n) override {
        zeroes.emplace_back(a, n);
        if (!inRange(a, n)) return false;
        if (n) std::memset(ee.data() + a, 0, n);
        return true;
    }
    // An identity mapping without a range check: addresses beyond kEeSize are answered with true
    // as well, and the memory calls do the refusing.
    bool translateEeAddress(uint32_t a, uint32_t& out) override {
        out = a;
        return true;
    }
    bool readIopMemory(uint32_t, void*, uint64_t) override { return false; }
    bool writeIopMemory(uint32_t, const void*, uint64_t) override { return false; }
    bool zeroIopMemory(uint32_t, uint64_t) override { return false; }
    bool checkIopAddress(uint32_t, uint32_t& p) override {
        p = 0;
        return false;
    }
    uint32_t allocRpcScratch(uint32_t) override { return 0; }
    uint32_t allocEeHeap(uint32_t, uint32_t) override { return 0; }
    void freeEeHeap(uint32_t) override {}
    void libsdCall(uint32_t sid, uint32_t function, IopEeBuffer send, IopEeBuffer receive) override {
        libsdCalls.push_back({sid, function, send, receive});
    }
    std::string configuredPath(int) override { return {}; }
    std::string resolveHostPath(std::string_view) override { return {}; }
    uint64_t openHostFile(std::string_view) override { return 0; }
    bool hostFileSize(uint64_t, uint64_t& s) override {
        s = 0;
        return false;
    }
    bool readHostFile(uint64_t, int64_t, void*, uint64_t, uint64_t& n) override {
        n = 0;
        return false;
    }
    void closeHostFile(uint64_t) override {}
    int32_t memcardCall(const IopMemcardRequest& r) override {
        // Recorded before the answer is computed, so a memcardResult that looks at memcardCalls
        // finds the current request as the last element.
        memcardCalls.push_back(r);
        return memcardResult(r);
    }
    bool hasGuestFunction(uint32_t) override { return false; }
    bool reservedCall(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, int32_t* out) override {
        if (out) *out = 0;
        return false;
    }
    bool postSifCommand(uint32_t, const void*, uint64_t) override { return false; }
    void log(int level, std::string_view text) override { logs.push_back({level, std::string(text)}); }
};

}  // namespace qorv::iop::test
