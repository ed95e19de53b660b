#pragma once

#include <cstdint>

namespace gps_time {

inline constexpr uint32_t WEEK_MS = 604'800'000;

/// The start of GPS time, 6 January 1980, as UNIX time less the 18 leap seconds since then.
inline constexpr uint64_t UNIX_OFFSET_MS = 315'964'782'000;

} // namespace gps_time
