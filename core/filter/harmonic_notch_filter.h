#pragma once

#include "core/filter/notch_filter.h"

#include <array>
#include <span>

/// A bank of notches on the harmonics of a tracked frequency, or on several frequencies, for vibration in the gyros.
/// Built for float and Vector3f.
template <typename T>
class HarmonicNotchFilter {
public:
    static constexpr uint8_t MAX_FILTERS = 6;
    static constexpr uint8_t MAX_HARMONICS = 8;

    /// Call first. Bit i of `harmonics` asks for a notch at i + 1 times the base frequency; a double notch uses two
    /// filters side by side for each.
    void allocate_filters(uint8_t harmonics, bool double_notch);

    /// Call when the sample rate is known. Until then samples pass through.
    void init(float sample_hz, float centre_hz, float bandwidth_hz, float attenuation_db);

    /// Moves the notches to the harmonics of `centre_hz`, leaving out those too near half the sample rate.
    void update(float centre_hz);

    /// Puts a notch on each of the frequencies, as far as the filters go, whatever the harmonics.
    void update(uint8_t count, const float* centres_hz);

    T apply(const T& sample)
    {
        T output = sample;
        for (NotchFilter<T>& filter : std::span(_filters).first(_num_enabled)) {
            output = filter.apply(output);
        }
        return output;
    }

    void reset();

    uint8_t num_allocated() const { return _num_allocated; }
    uint8_t num_enabled() const { return _num_enabled; }

private:
    float max_centre_hz() const { return 0.48f * _sample_hz; }
    void add_notch(float centre_hz);
    void enable_filter(float centre_hz);

    std::array<NotchFilter<T>, MAX_FILTERS> _filters;
    float _sample_hz = 0;
    float _spread = 0; ///< of a double notch to each side, as a fraction of its centre
    float _a = 0;
    float _q = 0;
    uint8_t _harmonics = 0;
    uint8_t _num_allocated = 0;
    uint8_t _num_enabled = 0;
    bool _double_notch = false;
    bool _initialised = false;
};
