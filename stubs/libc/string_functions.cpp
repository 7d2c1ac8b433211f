#include "stubs/libc/string_functions.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iostream>
#include <string_view>

#include "runtime/guest_stub.h"
#include "stubs/stub_memory.h"

namespace ps2_stubs {
namespace {

// A guest string, translated once: `length` bytes before the terminator, or the whole
// `room` when the region ends first (terminated is then false).
struct GuestString {
    uint8_t* p = nullptr;
    uint32_t room = 0;
    uint32_t length = 0;
    bool terminated = false;
    explicit operator bool() const { return p != nullptr; }
};

GuestString guestString(uint8_t* rdram, uint32_t address) {
    GuestString s;
    const StubAddress a = stubAddress(address);
    s.p = stubHostPointer(rdram, a, a.regionLeft);
    if (!s.p) return s;
    s.room = a.regionLeft;
    const void* nul = std::memchr(s.p, 0, s.room);
    s.terminated = nul != nullptr;
    s.length = nul ? static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - s.p) : s.room;
    return s;
}

// A destination: its host pointer and the bytes to its region end.
struct GuestSpan {
    uint8_t* p = nullptr;
    uint32_t room = 0;
};
GuestSpan guestSpan(uint8_t* rdram, uint32_t address) {
    const StubAddress a = stubAddress(address);
    return {stubHostPointer(rdram, a, a.regionLeft), a.regionLeft};
}

void reportPair(const char* fn, const char* first, uint32_t a, bool aOk, const char* second, uint32_t b, bool bOk) {
    std::cerr << fn << " error: Invalid address provided. " << first << ": 0x" << std::hex << a
              << " (host ptr valid: " << std::dec << (aOk ? 1 : 0) << "), " << second << ": 0x" << std::hex << b
              << " (host ptr valid: " << std::dec << (bOk ? 1 : 0) << ")" << std::endl;
}
void reportOne(const char* fn, uint32_t a) {
    std::cerr << fn << " error: Invalid address provided: 0x" << std::hex << a << std::dec << std::endl;
}

// Writes `n` bytes of src and then a terminator into dst while room lasts.
void putString(GuestSpan dst, const uint8_t* src, uint32_t n) {
    const uint32_t copy = std::min(n, dst.room);
    std::memmove(dst.p, src, copy);
    if (copy < dst.room) dst.p[copy] = 0;
}

// strcmp over at most `limit` characters; a string cut by its region end compares as if
// it ended there.
int32_t compareStrings(const GuestString& a, const GuestString& b, uint32_t limit) {
    const uint64_t spanA = uint64_t{a.length} + (a.terminated ? 1 : 0);
    const uint64_t spanB = uint64_t{b.length} + (b.terminated ? 1 : 0);
    const size_t n = static_cast<size_t>(std::min<uint64_t>({limit, spanA, spanB}));
    const int r = std::strncmp(reinterpret_cast<const char*>(a.p), reinterpret_cast<const char*>(b.p), n);
    if (r != 0 || n == limit) return r;
    // Equal over n bytes: either a terminator was compared (equal strings), or one string
    // reached its region end first and is the shorter one.
    const uint8_t ca = n < a.length ? a.p[n] : 0;
    const uint8_t cb = n < b.length ? b.p[n] : 0;
    return int32_t{ca} - int32_t{cb};
}

// strcmp and strncmp: bad strings never compare equal.
void compareStub(uint8_t* rdram, R5900Context& ctx, const char* fn, uint32_t limit) {
    const uint32_t a = argU32(ctx, 0), b = argU32(ctx, 1);
    const GuestString s1 = guestString(rdram, a);
    const GuestString s2 = guestString(rdram, b);
    if (!s1 || !s2) {
        reportPair(fn, "Str1", a, s1.p, "Str2", b, s2.p);
        setResultS32(ctx, s1 ? -1 : 1);
        return;
    }
    setResultS32(ctx, compareStrings(s1, s2, limit));
}

}  // namespace

void strlen(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    const uint32_t a = argU32(ctx, 0);
    const GuestString s = guestString(rdram, a);
    if (!s) {
        reportOne("strlen", a);
        setResultS32(ctx, 0);
        return;
    }
    setResultU32(ctx, s.length);
}

void strcpy(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    const uint32_t d = argU32(ctx, 0), s = argU32(ctx, 1);
    const GuestSpan dst = guestSpan(rdram, d);
    const GuestString src = guestString(rdram, s);
    if (!dst.p || !src) reportPair("strcpy", "Dest", d, dst.p, "Src", s, src.p);
    else putString(dst, src.p, src.length);
    setResultArg0(ctx);
}

void strncpy(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    const uint32_t d = argU32(ctx, 0), s = argU32(ctx, 1), count = argU32(ctx, 2);
    const GuestSpan dst = guestSpan(rdram, d);
    const GuestString src = guestString(rdram, s);
    if (!dst.p || !src) {
        reportPair("strncpy", "Dest", d, dst.p, "Src", s, src.p);
    } else {
        // Up to count bytes: the string, then zeros to fill count.
        const uint32_t total = std::min(count, dst.room);
        const uint32_t copy = std::min(src.length, total);
        std::memmove(dst.p, src.p, copy);
        std::memset(dst.p + copy, 0, total - copy);
    }
    setResultArg0(ctx);
}

void strcat(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    const uint32_t d = argU32(ctx, 0), s = argU32(ctx, 1);
    const GuestString dst = guestString(rdram, d);
    const GuestString src = guestString(rdram, s);
    if (!dst || !src) reportPair("strcat", "Dest", d, dst.p, "Src", s, src.p);
    else if (dst.terminated) putString({dst.p + dst.length, dst.room - dst.length}, src.p, src.length);
    setResultArg0(ctx);
}

void strcmp(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    compareStub(rdram, ctx, "strcmp", 0xFFFFFFFFu);
}

void strncmp(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) { compareStub(rdram, ctx, "strncmp", argU32(ctx, 2)); }

void strchr(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    const uint32_t a = argU32(ctx, 0);
    const uint8_t c = static_cast<uint8_t>(argU32(ctx, 1));
    const GuestString s = guestString(rdram, a);
    if (!s) {
        reportOne("strchr", a);
        setResultS32(ctx, 0);
        return;
    }
    // The terminator is part of the string: strchr(s, 0) finds it.
    const uint32_t span = s.length + (s.terminated ? 1 : 0);
    const void* hit = std::memchr(s.p, c, span);
    setResultU32(ctx, hit ? a + static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - s.p) : 0);
}

void strstr(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    const uint32_t h = argU32(ctx, 0), n = argU32(ctx, 1);
    const GuestString hay = guestString(rdram, h);
    const GuestString needle = guestString(rdram, n);
    if (!hay || !needle) {
        reportPair("strstr", "Haystack", h, hay.p, "Needle", n, needle.p);
        setResultS32(ctx, 0);
        return;
    }
    const std::string_view hv(reinterpret_cast<const char*>(hay.p), hay.length);
    const std::string_view nv(reinterpret_cast<const char*>(needle.p), needle.length);
    const size_t at = hv.find(nv);
    setResultU32(ctx, at == std::string_view::npos ? 0 : h + static_cast<uint32_t>(at));
}

}  // namespace ps2_stubs
