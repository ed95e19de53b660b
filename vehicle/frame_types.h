#pragma once

#include <cstdint>

/// Parameter rows can be limited to kinds of vehicle. Those of other kinds keep their defaults and are never shown.
inline constexpr uint16_t FRAME_TYPE_UNDERWATER = 0x08;
inline constexpr uint16_t OTHER_FRAME_TYPES = 0x07;
