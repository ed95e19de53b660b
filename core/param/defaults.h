#pragma once

#include <cstdint>

#include "core/param/param.h"

/// Room in the program image that a packaging tool finds by its two markers and fills with defaults-file lines.
struct EmbeddedDefaults {
    static constexpr uint16_t CAPACITY = 8192;

    char marker_text[8] = "PARMDEF";
    uint8_t marker_bytes[8] = {0x55, 0x37, 0xF4, 0xA0, 0x38, 0x5D, 0x48, 0x5B};
    uint16_t max_length = CAPACITY;
    volatile uint16_t length = 0; ///< volatile because the compiler must not assume the shipped 0
    char data[CAPACITY] = {};
};
static_assert(sizeof(EmbeddedDefaults) == 8212);

extern constinit EmbeddedDefaults param_defaults_data;

/// Loads the embedded defaults or, when there are none, the files named on the command line.
void load_default_overrides();
/// The override's value if the parameter has one, else the table's default.
float default_of(const QX_Param& param, const QX_ParamRow& row);
/// Gives a scalar, or an element of a vector, that default.
void restore_default(QX_Param& param, qx_var_type type, const QX_ParamRow& row);
bool has_override(const QX_Param& param);
