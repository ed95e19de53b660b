#pragma once

#include <cstdint>

/// How near a power source is to giving out. Ordered: a higher level is worse.
enum class BattFailsafeLevel : uint8_t { NONE = 0, LOW = 1, CRITICAL = 2 };
