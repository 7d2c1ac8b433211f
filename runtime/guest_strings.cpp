/*
 * Copies guest text into host strings and normalises names for path keys. An address goes first
 * through the stub address rule to a host pointer, with PS2Memory as the fallback, and the string
 * reader switches between block copies and single bytes as it advances.
 */
#include "runtime/guest_strings.h"

#include <cstring>
#include <exception>

#include "runtime/ps2_runtime.h"
#include "runtime/stub_address.h"

bool readGuestByte(const uint8_t* rdram, PS2Runtime* runtime, uint32_t address, uint8_t& out) {
    if (const uint8_t* p = stubHostPointer(rdram, address)) {
        out = *p;
        return true;
    }
    if (!runtime) return false;
    try {
        out = runtime->memory().read8OrThrow(address);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string cdvdReadGuestString(const uint8_t* rdram, PS2Runtime* runtime, uint32_t address, uint32_t limit) {
    std::string text;
    if (address == 0 || limit == 0) return text;
    // Held in 64 bits so that stepping past 0xFFFFFFFF ends the loop instead of wrapping to
    // address 0.
    uint64_t at = address;
    // Whole runs first: a string in plain RDRAM or the scratchpad costs one search.
    while (text.size() < limit && at <= 0xFFFFFFFFull) {
        const StubAddress s = stubAddress(static_cast<uint32_t>(at));
        const uint8_t* p = rdram ? stubHostPointer(const_cast<uint8_t*>(rdram), s, 1) : nullptr;
        if (p && s.run > 1) {
            // Clipped to both the remaining limit and the run: with limit 100, 90 bytes read and a
            // run of 64, n is 10.
            uint64_t n = limit - text.size();
            if (n > s.run) n = s.run;
            const uint8_t* host = stubHostPointer(const_cast<uint8_t*>(rdram), s, static_cast<uint32_t>(n));
            const void* nul = std::memchr(host, 0, static_cast<size_t>(n));
            const size_t take = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - host) : static_cast<size_t>(n);
            text.append(reinterpret_cast<const char*>(host), take);
            if (nul) break;
            at += n;
            continue;
        }
        // Handles one byte when there is no host pointer or the run is too short; the next address
        // is translated afresh, so block copies can resume.
        uint8_t b = 0;
        if (!readGuestByte(rdram, runtime, static_cast<uint32_t>(at), b) || b == 0) break;
        text.push_back(static_cast<char>(b));
        ++at;
    }
    return text;
}

std::string cdvdLowerCase(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string cdvdStripVersionSuffix(std::string text) {
    const size_t semi = text.find(';');
    if (semi == std::string::npos || semi + 1 == text.size()) return text;
    // The first ';' decides: "A;B;1" stays whole because 'B' is not a digit.
    for (size_t i = semi + 1; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return text;
    text.resize(semi);
    return text;
}
