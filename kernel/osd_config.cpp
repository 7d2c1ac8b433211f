// The console (OSD) configuration calls: SetOsdConfigParam, GetOsdConfigParam and the
// byte-wise second word, SetOsdConfigParam2 / GetOsdConfigParam2.
#include "kernel/osd_config.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "kernel/kernel_object_ids.h"
#include "kernel/kernel_syscalls.h"
#include "kernel/sif_syscalls.h"
#include "runtime/guest_memory_access.h"

namespace ps2_syscalls {

namespace {

using ee_kernel_detail::setResult;

constexpr uint32_t kDefaultConfigBits = 0x12011;  // bits 0 and 4, version 1, language 1
constexpr uint32_t kDefaultConfig2 = 0x1010000;


void reportBadAddress(const char* call, uint32_t address) {
    std::fprintf(stderr, "PS2 %s error: Invalid parameter address: 0x%x\n", call, address);
}

}  // namespace

// Built on first use and shared by the whole process. Callers lock record.mutex themselves before
// touching the words.
OsdConfigRecord& osdConfigRecord() {
    static OsdConfigRecord record;
    return record;
}

int32_t hostTimeZoneOffsetMinutes() {
    tzset();  // localtime_r need not look at TZ again by itself
    const std::time_t now = std::time(nullptr);
    if (now == static_cast<std::time_t>(-1)) return 0;
    std::tm local{}, utc{};
    if (!localtime_r(&now, &local) || !gmtime_r(&now, &utc)) return 0;
    // Both calendar times go back through the local conversion, so their difference is
    // the local offset from UTC at this moment.
    const std::time_t localBack = std::mktime(&local);
    const std::time_t utcBack = std::mktime(&utc);
    if (localBack == static_cast<std::time_t>(-1) || utcBack == static_cast<std::time_t>(-1)) return 0;
    // Whole minutes, rounded towards zero. A host five and a half hours ahead of UTC, with no
    // summer time, has a difference of 19800 seconds and gets 330.
    const int64_t minutes = static_cast<int64_t>(std::difftime(localBack, utcBack)) / 60;
    return static_cast<int32_t>(minutes < -1024 ? -1024 : minutes > 1023 ? 1023 : minutes);
}

void initOsdDefaults() {
    OsdConfigRecord& record = osdConfigRecord();
    {
        std::lock_guard<std::mutex> lock(record.mutex);
        if (record.initialised) return;
    }
    // Worked out with the mutex free, so the host's time calls do not hold up other users of the
    // record. The flag is tested again afterwards because a Set call may have stored its words
    // meanwhile, and those must not be overwritten.
    const int32_t offset = hostTimeZoneOffsetMinutes();
    std::lock_guard<std::mutex> lock(record.mutex);
    if (record.initialised) return;
    // The shift drops all but the low 11 bits of the offset, which keeps its sign in two's
    // complement. An offset of -300 becomes 0x6D4 and the word 0xDA812011.
    record.config = (static_cast<uint32_t>(offset) << 21) | kDefaultConfigBits;
    record.config2 = kDefaultConfig2;
    record.initialised = 1;
}

uint32_t osdConfig2Image(uint32_t config, uint32_t config2) {
    // Language moves from bits 16-20 to 24-28 and version from 13-15 to 16-18; the upper half of
    // config2 is ignored. The default config 0x12011 gives 0x1010000, the same as the default
    // second word.
    const uint32_t t = ((config & 0x1F0000u) << 8) | ((config & 0xE000u) << 3) | (config2 & 0xFFFFu);
    uint32_t v = (t >> 16) & 0xFFu;
    if (v > 2) v = 1;
    // Bits 8-11 are dropped in both cases. Bits 14-15 form one field whose value 3 becomes 0, so a
    // low half of 0xD234 comes out as 0x1034.
    const uint32_t low = (t & 0xC000u) == 0xC000u ? t & 0x30FFu : t & 0xF0FFu;
    return low | (v << 16) | (t & 0xFF000000u);
}

void resetOsdConfig() {
    OsdConfigRecord& record = osdConfigRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    record.initialised = 0;
    record.config = 0;
    record.config2 = 0;
}

// The whole word is replaced, so no defaults are needed first; setting initialised keeps
// initOsdDefaults from replacing it later.
void SetOsdConfigParam(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    const uint32_t address = arg(ctx, r5900::kRegA0);
    const uint8_t* p = guestToHostPointer(rdram, address, 4);
    if (!p) {
        reportBadAddress("SetOsdConfigParam", address);
        return setResult(ctx, -1);
    }
    uint32_t word;
    std::memcpy(&word, p, 4);
    const uint32_t config = sanitizeOsdConfigParam(word);
    OsdConfigRecord& record = osdConfigRecord();
    {
        std::lock_guard<std::mutex> lock(record.mutex);
        // Version and language follow the new word, while the low half of the old second word is
        // carried over.
        record.config2 = osdConfig2Image(config, record.config2);
        record.config = config;
        record.initialised = 1;
    }
    setResult(ctx, 0);
}

void GetOsdConfigParam(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    initOsdDefaults();
    const uint32_t address = arg(ctx, r5900::kRegA0);
    uint8_t* p = guestToHostPointer(rdram, address, 4);
    if (!p) {
        reportBadAddress("GetOsdConfigParam", address);
        return setResult(ctx, -1);
    }
    uint32_t config;
    {
        OsdConfigRecord& record = osdConfigRecord();
        std::lock_guard<std::mutex> lock(record.mutex);
        config = record.config;
    }
    std::memcpy(p, &config, 4);
    setResult(ctx, 0);
}

void GetOsdConfigParam2(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    initOsdDefaults();
    const uint32_t address = arg(ctx, r5900::kRegA0), count = arg(ctx, r5900::kRegA1);
    if (count == 0) return setResult(ctx, 0);
    uint32_t image;
    {
        OsdConfigRecord& record = osdConfigRecord();
        std::lock_guard<std::mutex> lock(record.mutex);
        image = osdConfig2Image(record.config, record.config2);
    }
    const uint32_t n = count < 4 ? count : 4;
    // Lowest byte first, with each guest address translated separately. If a later byte has a bad
    // address, the earlier ones have already been written.
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t* p = guestToHostPointer(rdram, address + i, 1);
        if (!p) {
            reportBadAddress("GetOsdConfigParam2", address + i);
            return setResult(ctx, -1);
        }
        *p = static_cast<uint8_t>(image >> (8 * i));
    }
    setResult(ctx, 0);
}

// The guest's bytes are laid over the current image, so bytes beyond count keep their values. The
// changes stay in a local copy until the end, and a bad address therefore leaves the record
// untouched.
void SetOsdConfigParam2(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    initOsdDefaults();
    const uint32_t address = arg(ctx, r5900::kRegA0), count = arg(ctx, r5900::kRegA1);
    if (count == 0) return setResult(ctx, 0);
    OsdConfigRecord& record = osdConfigRecord();
    uint32_t image, config;
    {
        std::lock_guard<std::mutex> lock(record.mutex);
        image = osdConfig2Image(record.config, record.config2);
        config = record.config;
    }
    const uint32_t n = count < 4 ? count : 4;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* p = guestToHostPointer(rdram, address + i, 1);
        if (!p) {
            reportBadAddress("SetOsdConfigParam2", address + i);
            return setResult(ctx, -1);
        }
        image = (image & ~(0xFFu << (8 * i))) | (uint32_t{*p} << (8 * i));
    }
    // The same field rules as in osdConfig2Image, applied to the guest's bytes: 0xD5 in b1 keeps
    // bit 12, and its top field of 3 becomes 0, leaving 0x1000.
    const uint32_t b0 = image & 0xFF, b1 = (image >> 8) & 0xFF, b2 = (image >> 16) & 0xFF, b3 = image >> 24;
    const uint32_t second = b0 | (((b1 >> 4) & 1u) << 12) | (((b1 >> 5) & 1u) << 13) |
                            ((b1 >> 6) <= 2 ? (b1 >> 6) : 0u) << 14 | (b2 <= 2 ? b2 : 1u) << 16 | b3 << 24;
    // Version is taken from the third byte and language from the fourth, each only if count
    // reaches it. With count 2 both come from the old configuration word.
    const uint32_t version = count >= 3 ? (second >> 16) & 0xFFu : (config >> 13) & 0x7u;
    const uint32_t language = count >= 4 ? (second >> 24) & 0xFFu : (config >> 16) & 0x1Fu;
    const uint32_t updated =
        sanitizeOsdConfigParam((config & ~0x1FE000u) | ((version & 0x7u) << 13) | ((language & 0x1Fu) << 16));
    {
        std::lock_guard<std::mutex> lock(record.mutex);
        record.config2 = second;
        record.config = updated;
        record.initialised = 1;
    }
    setResult(ctx, 0);
}

}  // namespace ps2_syscalls
