#pragma once
// sceMcGetDir (io/memcard_stubs.h): a card folder, or the entries of a folder that match a
// wildcard pattern, as 64-byte libmc directory-entry records:
//   0  8  creation time       (date-time record)
//   8  8  modification time   (date-time record)
//   16 4  size in bytes (0 for folders)
//   20 2  attributes: 0x8093 file, 0x80A3 folder
//   22 10 zero
//   32 32 name: at most 31 bytes, zero-filled
// Date-time record: u8 0, u8 second, u8 minute, u8 hour, u8 day, u8 month 1..12, u16 year,
// in host local time (all zero when the time cannot be converted).
// "." and ".." come first when the pattern matches them; then the folder's entries in
// case-insensitive order; reserved names (.backups, *.ps2tmp) never appear.

#include <array>
#include <cstdint>
#include <ctime>
#include <string_view>

inline constexpr uint32_t kMemcardDirEntryBytes = 64;
inline constexpr uint16_t kMemcardFileAttributes = 0x8093;
inline constexpr uint16_t kMemcardFolderAttributes = 0x80A3;

// Order of host entries: ASCII lower-cased names in byte order.
bool memcardDirEntryLess(std::string_view a, std::string_view b);
// '?' one byte, '*' any run (backtracking to the last star); case-sensitive.
bool memcardWildcardMatch(std::string_view pattern, std::string_view name);
std::array<uint8_t, 8> memcardDateTimeFromTime(std::time_t seconds);
