#pragma once
// The EE kernel's error results, as the guest library sees them in v0.

#include <cstdint>

namespace ee_errors {

// -1 answers several failures: a bad guest address, a bad argument, no free id, no alarm.
inline constexpr int32_t kErrBadAddress = -1;
inline constexpr int32_t kErrBadArgument = -1;
inline constexpr int32_t kErrNoFreeId = -1;
inline constexpr int32_t kErrNoAlarm = -1;

inline constexpr int32_t kErrIllegalPriority = -403;
inline constexpr int32_t kErrIllegalMode = -405;
inline constexpr int32_t kErrIllegalThread = -406;
inline constexpr int32_t kErrNoThread = -407;
inline constexpr int32_t kErrNoSemaphore = -408;
inline constexpr int32_t kErrNoEventFlag = -409;
inline constexpr int32_t kErrDormant = -413;
inline constexpr int32_t kErrNotDormant = -414;
inline constexpr int32_t kErrNotSuspended = -415;
inline constexpr int32_t kErrNotWaiting = -416;
inline constexpr int32_t kErrWaitReleased = -418;
inline constexpr int32_t kErrSemaZero = -419;
inline constexpr int32_t kErrSemaFull = -420;
inline constexpr int32_t kErrPatternMismatch = -421;
inline constexpr int32_t kErrFlagAlreadyWaited = -422;
inline constexpr int32_t kErrZeroPattern = -423;
inline constexpr int32_t kErrWaitDeleted = -425;

}  // namespace ee_errors
