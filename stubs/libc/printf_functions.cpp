/*
 * Formats guest text in one pass: the entry points read the format string, set a cursor just past
 * their fixed arguments and pass both to formatGuestPrintf. That engine parses a directive, pulls
 * its values through the cursor, rebuilds a host format and appends the host's output. The cursor
 * is the only state shared along the way and moves forward only, so each directive must consume
 * exactly the slots the guest caller passed for it, or the values after it shift. Cutting to
 * length happens in the entry points, after the whole text is built.
 */
#include "stubs/libc/printf_functions.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "runtime/guest_strings.h"
#include "runtime/guest_stub.h"
#include "stubs/stub_memory.h"

namespace ps2_stubs {
namespace {

constexpr uint32_t kFormatLimit = 1024;
constexpr uint32_t kStringArgLimit = 512;
constexpr size_t kPrintfKeep = 2048;
constexpr size_t kSprintfKeep = 255;
constexpr int32_t kFieldLimit = 4096;

// One parsed directive. Width can be negative only when it came from "*", since parsed digits
// never are; the builders read that as left alignment.
struct Directive {
    std::string flags;
    bool hasWidth = false;
    int32_t width = 0;
    bool hasPrecision = false;
    int32_t precision = 0;
    std::string_view length;
    char conversion = 0;
};

// "%", a "-" for a negative width the flags lack, the flags, |width|, ".precision"
// (negative as 0), the host length text and the conversion.
std::string buildHostFormatSpec(const Directive& d, std::string_view length, char conversion) {
    std::string spec = "%";
    if (d.hasWidth && d.width < 0 && d.flags.find('-') == std::string::npos) spec += '-';
    spec += d.flags;
    if (d.hasWidth) {
        // Widened before negating, because -INT32_MIN does not fit 32 bits. A "*" width of -8 on
        // "%*d" ends up as "%-8lld".
        const int64_t w = d.width < 0 ? -int64_t{d.width} : d.width;
        spec += std::to_string(std::min<int64_t>(w, kFieldLimit));
    }
    if (d.hasPrecision) {
        spec += '.';
        spec += std::to_string(std::clamp<int32_t>(d.precision, 0, kFieldLimit));
    }
    spec += length;
    spec += conversion;
    return spec;
}

// Measures, then formats into exactly that many bytes. False when the host reports an
// error, so the caller prints its plain form.
template <typename T>
bool hostFormat(std::string& out, const std::string& spec, T value) {
    // With a null buffer snprintf only reports the length it needs, without the terminator.
    const int n = std::snprintf(nullptr, 0, spec.c_str(), value);
    if (n < 0) return false;
    // One byte more for the terminator, which the resize below removes again. Because the length
    // is n and not a search for a zero byte, "%c" of 0 still adds one character.
    std::string piece(static_cast<size_t>(n) + 1, '\0');
    if (std::snprintf(piece.data(), piece.size(), spec.c_str(), value) != n) return false;
    piece.resize(static_cast<size_t>(n));
    out += piece;
    return true;
}

// The fallback drops flags, width and precision, so a spec the host rejects still prints its
// value.
template <typename T>
void hostFormatOr(std::string& out, const std::string& spec, T value, const char* plain) {
    if (!hostFormat(out, spec, value)) hostFormat(out, plain, value);
}

// The pointer form: sixteen upper-case digits, padded with spaces to the width.
void formatPointer(std::string& out, const Directive& d, uint64_t value) {
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016" PRIX64, value);
    const bool left = (d.hasWidth && d.width < 0) || d.flags.find('-') != std::string::npos;
    const int64_t w = !d.hasWidth ? 0 : std::min<int64_t>(d.width < 0 ? -int64_t{d.width} : d.width, kFieldLimit);
    // "%20p" gets 20 - 16 = 4 spaces in front, "%-20p" the same 4 behind. A width up to 16 adds
    // nothing, and digits are never cut.
    const size_t pad = w > 16 ? static_cast<size_t>(w - 16) : 0;
    if (!left) out.append(pad, ' ');
    out += digits;
    if (left) out.append(pad, ' ');
}

// Leaves i at the first non-digit. The value saturates at INT32_MAX, so v * 10 + 9 always fits 64
// bits, while the surplus digits are still consumed. With no digits the result is 0.
int32_t parseDigits(std::string_view f, size_t& i) {
    int64_t v = 0;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        v = std::min<int64_t>(v * 10 + (f[i] - '0'), INT32_MAX);
        ++i;
    }
    return static_cast<int32_t>(v);
}

}  // namespace

// The slot advances even when the value cannot be read, so a failed read yields 0 without shifting
// the arguments after it.
uint32_t nextGuestVarArg32(GuestVarArgCursor& c) {
    const uint32_t slot = c.slot++;
    if (slot < 8) return c.ctx ? argU32(*c.ctx, static_cast<int>(slot)) : 0;
    uint32_t v = 0;
    // Slot 8 reads at stackBase and slot 9 at stackBase + 4.
    return readGuestWord(c.rdram, c.runtime, c.stackBase + 4u * (slot - 8), v) ? v : 0;
}

uint64_t nextGuestVarArg64(GuestVarArgCursor& c) {
    // Skips the odd slot a pair cannot start on: after an int in slot 2 the cursor stands at 3, so
    // a double takes slots 4 and 5. From slot 7 the pair moves wholly to the stack, slots 8 and 9.
    if (c.slot & 1) ++c.slot;
    // Two separate statements fix the order; within one expression C++ could read the high word
    // first.
    const uint64_t lo = nextGuestVarArg32(c);
    const uint64_t hi = nextGuestVarArg32(c);
    return lo | hi << 32;
}

// The cursor stays where the last directive left it, so the caller's copy changes. Values are
// taken in the order "*" width, "*" precision, then the converted argument, as in C.
std::string formatGuestPrintf(const std::string& format, GuestVarArgCursor& c) {
    std::string out;
    const std::string_view f = format;
    size_t i = 0;
    while (i < f.size()) {
        if (f[i] != '%') {
            out += f[i++];
            continue;
        }
        const size_t start = i++;
        if (i < f.size() && f[i] == '%') {
            out += '%';
            ++i;
            continue;
        }
        // Zeros in front of a width are taken by the flag loop: "%08d" gives the flag 0 and the
        // width 8.
        Directive d;
        while (i < f.size() && std::string_view("-+ #0").find(f[i]) != std::string_view::npos) d.flags += f[i++];
        if (i < f.size() && f[i] == '*') {
            d.hasWidth = true;
            d.width = static_cast<int32_t>(nextGuestVarArg32(c));
            ++i;
        } else if (i < f.size() && f[i] >= '0' && f[i] <= '9') {
            d.hasWidth = true;
            d.width = parseDigits(f, i);
        }
        if (i < f.size() && f[i] == '.') {
            ++i;
            // Set even when no digits follow, so "%.f" means precision 0 and not the default of 6.
            d.hasPrecision = true;
            if (i < f.size() && f[i] == '*') {
                d.precision = static_cast<int32_t>(nextGuestVarArg32(c));
                ++i;
            } else {
                d.precision = parseDigits(f, i);
            }
            if (d.precision < 0) d.precision = -1;
        }
        // The two-letter modifiers must come before their one-letter prefixes; otherwise "%lld"
        // would match "l" and take the second "l" as the conversion.
        for (std::string_view m : {"hh", "h", "ll", "l", "j", "z", "t", "L"}) {
            if (f.substr(i, m.size()) == m) {
                d.length = m;
                i += m.size();
                break;
            }
        }
        // The format ended inside a directive: its text is copied as it stands, so "100%" prints
        // "100%".
        if (i >= f.size()) {
            out.append(f.substr(start));
            break;
        }
        const char conv = f[i++];
        d.conversion = conv;
        const bool wide = d.length == "ll" || d.length == "j";
        switch (conv) {
        case 'a': case 'A': case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': {
            // The guest's long double is a double: "L" changes nothing, and widening the
            // value would change the hexadecimal forms' digits.
            const double v = std::bit_cast<double>(nextGuestVarArg64(c));
            hostFormatOr(out, buildHostFormatSpec(d, "", conv), v, "%f");
            break;
        }
        case 'd': case 'i': {
            // A one-slot value is sign-extended, so 0xFFFFFFFF prints as -1. Everything then goes
            // to the host as a long long, which is why the spec always carries "ll".
            const auto v = static_cast<long long>(
                wide ? static_cast<int64_t>(nextGuestVarArg64(c))
                     : int64_t{static_cast<int32_t>(nextGuestVarArg32(c))});
            hostFormatOr(out, buildHostFormatSpec(d, "ll", conv), v, "%lld");
            break;
        }
        case 'o': case 'u': case 'x': case 'X': {
            // Zero-extended here, unlike the signed case: "%x" of 0xFFFFFFFF prints eight f
            // digits, not sixteen.
            const auto v = static_cast<unsigned long long>(wide ? nextGuestVarArg64(c) : uint64_t{nextGuestVarArg32(c)});
            const char* plain = conv == 'o' ? "%llo" : conv == 'u' ? "%llu" : conv == 'x' ? "%llx" : "%llX";
            hostFormatOr(out, buildHostFormatSpec(d, "ll", conv), v, plain);
            break;
        }
        case 'c': {
            const int v = static_cast<int>(nextGuestVarArg32(c) & 0xFF);
            if (!hostFormat(out, buildHostFormatSpec(d, "", 'c'), v)) out += static_cast<char>(v);
            break;
        }
        case 's': {
            const uint32_t address = nextGuestVarArg32(c);
            // Address 0 is replaced before any guest read. The replacement passes through the same
            // spec, so "%.3s" of a null pointer prints "(nu".
            const std::string s =
                address == 0 ? std::string("(null)") : cdvdReadGuestString(c.rdram, c.runtime, address, kStringArgLimit);
            if (!hostFormat(out, buildHostFormatSpec(d, "", 's'), s.c_str())) out += s;
            break;
        }
        case 'p':
            formatPointer(out, d, nextGuestVarArg32(c));
            break;
        case 'n':
            nextGuestVarArg32(c);  // consumed; nothing is stored
            break;
        default:
            // An unknown conversion is echoed from its "%" on and takes no value slot; only a "*"
            // in it has moved the cursor.
            out.append(f.substr(start, i - start));
            break;
        }
    }
    return out;
}

namespace {

std::string readFormat(uint8_t* rdram, PS2Runtime& runtime, uint32_t address) {
    return cdvdReadGuestString(rdram, &runtime, address, kFormatLimit);
}

// firstSlot equals the number of fixed arguments: 1 for printf starts at a1, 2 for sprintf at a2.
// The stack base is taken from the current sp, so it holds only while the guest's sp is still the
// one at the call.
GuestVarArgCursor cursorFor(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime, uint32_t firstSlot) {
    return GuestVarArgCursor{rdram, &ctx, &runtime, static_cast<uint32_t>(ctx.gpr[r5900::kRegSp].lo) + 16u, firstSlot};
}

}  // namespace

void printf(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint32_t format = argU32(ctx, 0);
    if (format == 0) {
        std::cerr << "printf error: Invalid format string address provided: 0x" << std::hex << format << std::dec
                  << std::endl;
        return setResultS32(ctx, -1);
    }
    GuestVarArgCursor c = cursorFor(rdram, ctx, runtime, 1);
    std::string text = formatGuestPrintf(readFormat(rdram, runtime, format), c);
    // Cut before the length is taken, so a text of 3000 characters answers 2048.
    if (text.size() > kPrintfKeep) text.resize(kPrintfKeep);
    setResultS32(ctx, static_cast<int32_t>(text.size()));
}

void scePrintf(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint32_t format = argU32(ctx, 0);
    // Unlike printf, a null format returns without a message.
    if (format == 0) return;
    GuestVarArgCursor c = cursorFor(rdram, ctx, runtime, 1);
    formatGuestPrintf(readFormat(rdram, runtime, format), c);
}

void sprintf(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint32_t dest = argU32(ctx, 0), format = argU32(ctx, 1);
    if (format == 0) {
        std::cerr << "sprintf error: Invalid format address provided. Dest: 0x" << std::hex << dest << ", Format: 0x"
                  << format << std::dec << std::endl;
        return setResultS32(ctx, -1);
    }
    GuestVarArgCursor c = cursorFor(rdram, ctx, runtime, 2);
    // The text is complete in host memory before the guest buffer is touched, so a destination
    // that overlaps the format or a "%s" source does not disturb the result.
    std::string text = formatGuestPrintf(readFormat(rdram, runtime, format), c);
    if (text.size() > kSprintfKeep) text.resize(kSprintfKeep);
    // The extra byte is the terminator, so at most 256 bytes are written: 255 characters and the
    // zero.
    if (!writeGuestBytes(rdram, &runtime, dest, text.c_str(), static_cast<uint32_t>(text.size() + 1))) {
        std::cerr << "sprintf error: Failed to write destination buffer at 0x" << std::hex << dest << std::dec
                  << std::endl;
        return setResultS32(ctx, -1);
    }
    setResultS32(ctx, static_cast<int32_t>(text.size()));
}

}  // namespace ps2_stubs
