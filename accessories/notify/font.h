#pragma once

#include <array>
#include <cstdint>

/// Five columns from left to right, each with its top pixel in bit 0.
using Glyph = std::array<uint8_t, 5>;

constexpr uint8_t GLYPH_HEIGHT = 8;

/// A space for anything but printable ASCII.
const Glyph& font_glyph(char character);
