#pragma once

#include "core/filter/low_pass_filter.h"
#include "core/param/param.h"

#include <array>

/// Watches a controller's output for oscillation faster than the actuator can follow, and says how far to turn the
/// gains down. A single large step does not count: the limit must be passed again and again, in both directions.
class SlewLimiter {
public:
    /// Keeps references to both, so that it follows changes. A limit that is not positive turns it off.
    SlewLimiter(const QX_ParamFloat& slew_rate_max, const float& time_constant_s);

    /// Takes the next output sample and gives the gain multiplier, in (0, 1].
    float modifier(float sample, float dt_s);

    /// The smoothed peak slew rate, for the log.
    float get_slew_rate() const { return _output_slew_rate; }

private:
    /// The history of the slew rate in one direction.
    struct Direction {
        void note_exceedance(uint32_t now_ms);
        void track_peak(float rate, float ceiling, float decay, uint32_t now_ms);

        /// The age of the older of the last two exceedances.
        uint32_t history_age_ms(uint32_t now_ms) const { return now_ms - exceedance_ms[0]; }

        float peak = 0;
        uint32_t peak_ms = 0;
        std::array<uint32_t, 2> exceedance_ms{};
    };

    void note_exceedances(float rate, float limit, uint32_t now_ms);

    /// 1 while the exceedances keep coming, then falling toward 0.
    float persistence(uint32_t now_ms) const;

    const QX_ParamFloat& _slew_rate_max;
    const float& _time_constant_s;
    LowPassFilter<float> _rate_filter;
    Direction _rising;
    Direction _falling;
    int8_t _last_exceedance_sign = 0;
    float _last_sample = 0;
    float _modifier_slew_rate = 0;
    float _output_slew_rate = 0;
};
