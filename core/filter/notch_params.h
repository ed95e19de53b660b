#pragma once

#include "core/param/param.h"

/// The settings of a fixed notch.
class NotchFilterParams {
public:
    QX_HAS_PARAMS(NotchFilterParams);
    NotchFilterParams();

    bool enabled() const { return _enable != 0; }
    float center_freq_hz() const { return _center_freq_hz; }
    float bandwidth_hz() const { return _bandwidth_hz; }
    float attenuation_db() const { return _attenuation_db; }

protected:
    QX_ParamInt8 _enable;
    QX_ParamFloat _center_freq_hz;
    QX_ParamFloat _bandwidth_hz;
    QX_ParamFloat _attenuation_db;
};

/// The settings of a bank of notches that can follow a changing frequency.
class HarmonicNotchFilterParams : public NotchFilterParams {
public:
    /// Bit numbers in OPTS.
    enum class Option : uint8_t {
        DOUBLE_NOTCH = 0,
        FULL_HARMONIC_SET = 1,
        UPDATE_EVERY_LOOP = 2,
    };

    QX_HAS_PARAMS(HarmonicNotchFilterParams);
    HarmonicNotchFilterParams();

    /// Bit i places a notch at i + 1 times the base frequency.
    uint8_t harmonics() const { return uint8_t(_harmonics.get()); }

    /// How the frequency is tracked and what it is scaled by: for the vehicle to interpret.
    int8_t tracking_mode() const { return _tracking_mode; }
    float reference() const { return _reference; }

    bool has_option(Option option) const { return _options.bit(option); }

private:
    QX_ParamInt8 _harmonics;
    QX_ParamFloat _reference;
    QX_ParamInt8 _tracking_mode;
    QX_ParamInt16 _options;
};
