/*
 * Runs samples through a chain of notches that share one shape but sit at different centres.
 * allocate_filters() fixes how many may be used, init() works out the shape once, and each
 * update() refills the chain from its first slot through add_notch() and enable_filter(). Slots
 * beyond those filled by the last update take no part in filtering.
 */
#include "core/filter/harmonic_notch_filter.h"

#include "core/math/vector3.h"

#include <bit>

namespace {

constexpr float MIN_CENTRE_HZ = 1;

/// Keeps the lower edge of the first notch above 0 Hz.
constexpr float MIN_CENTRE_PER_BANDWIDTH = 0.52f;

} // namespace

template <typename T>
void HarmonicNotchFilter<T>::allocate_filters(uint8_t harmonics, bool double_notch)
{
    _harmonics = harmonics;
    _double_notch = double_notch;
    // With double notches, 0b101 needs 2 * 2 = 4 filters, while 0xFF needs 16 and is cut to 6.
    _num_allocated = uint8_t(constrain_value(std::popcount(harmonics) * (double_notch ? 2 : 1), 0, MAX_FILTERS));
}

template <typename T>
void HarmonicNotchFilter<T>::init(float sample_hz, float centre_hz, float bandwidth_hz, float attenuation_db)
{
    if (_num_allocated == 0 || !is_positive(sample_hz)) {
        return;
    }
    _sample_hz = sample_hz;
    // A 40 Hz bandwidth needs a centre of at least 20.8 Hz, just above the half width at which Q
    // would become 0.
    centre_hz = constrain_value(centre_hz, MIN_CENTRE_PER_BANDWIDTH * bandwidth_hz, max_centre_hz());
    // A 40 Hz bandwidth at 80 Hz gives 1/64, which puts the pair at 78.75 and 81.25 Hz.
    _spread = bandwidth_hz / (32 * centre_hz);
    NotchFilter<T>::calculate_A_and_Q(centre_hz, _double_notch ? bandwidth_hz / 2 : bandwidth_hz, attenuation_db, _a,
                                      _q);
    _initialised = true;
    update(centre_hz);
}

template <typename T>
void HarmonicNotchFilter<T>::update(float centre_hz)
{
    if (!_initialised) {
        return;
    }
    const float base_hz = constrain_value(centre_hz, MIN_CENTRE_HZ, max_centre_hz());
    _num_enabled = 0;
    for (uint8_t harmonic = 0; harmonic < MAX_HARMONICS; harmonic++) {
        if (_harmonics & (1U << harmonic)) {
            add_notch(base_hz * float(harmonic + 1));
        }
    }
}

template <typename T>
void HarmonicNotchFilter<T>::update(uint8_t count, const float* centres_hz)
{
    if (!_initialised) {
        return;
    }
    _num_enabled = 0;
    for (uint8_t i = 0; i < count && i < MAX_HARMONICS; i++) {
        add_notch(constrain_value(centres_hz[i], MIN_CENTRE_HZ, max_centre_hz()));
    }
}

template <typename T>
void HarmonicNotchFilter<T>::add_notch(float centre_hz)
{
    if (_double_notch) {
        enable_filter(float(centre_hz * (1.0 - _spread)));
        enable_filter(float(centre_hz * (1.0 + _spread)));
    } else {
        enable_filter(centre_hz);
    }
}

template <typename T>
void HarmonicNotchFilter<T>::enable_filter(float centre_hz)
{
    // The strict comparison drops a centre that was clamped to the limit. Only coefficients are
    // set here, so a moving notch keeps its history.
    if (_num_enabled < _num_allocated && centre_hz < max_centre_hz()) {
        _filters[_num_enabled++].init_with_A_and_Q(_sample_hz, centre_hz, _a, _q);
    }
}

template <typename T>
void HarmonicNotchFilter<T>::reset()
{
    for (NotchFilter<T>& filter : _filters) {
        filter.reset();
    }
}

template class HarmonicNotchFilter<float>;
template class HarmonicNotchFilter<Vector3f>;
