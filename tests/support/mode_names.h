#pragma once

#include "vehicle/modes.h"

#include <algorithm>
#include <array>
#include <ostream>
#include <string_view>
#include <utility>

/// A failed comparison of modes names them, where GoogleTest would show their bytes. Found by argument-dependent
/// lookup, so it lives beside the type, in the global namespace.
inline void PrintTo(control_mode_t mode, std::ostream* out)
{
    using enum control_mode_t;
    constexpr std::array<std::pair<control_mode_t, std::string_view>, 10> NAMES{{
        {STABILIZE, "STABILIZE"},
        {ACRO, "ACRO"},
        {ALT_HOLD, "ALT_HOLD"},
        {AUTO, "AUTO"},
        {GUIDED, "GUIDED"},
        {CIRCLE, "CIRCLE"},
        {SURFACE, "SURFACE"},
        {POSHOLD, "POSHOLD"},
        {MANUAL, "MANUAL"},
        {MOTOR_DETECT, "MOTOR_DETECT"},
    }};
    const auto* const found = std::ranges::find(NAMES, mode, &std::pair<control_mode_t, std::string_view>::first);
    if (found != NAMES.end()) {
        *out << found->second;
    } else {
        *out << "mode " << unsigned(mode);
    }
}
