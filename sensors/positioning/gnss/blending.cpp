// The blended instance: both receivers, weighted by the inverse of the variances that they report.

#include "sensors/positioning/gnss/gnss.h"

#include <algorithm>

namespace {

using State = QX_GPS::GPS_State;
using Weights = std::array<float, QX_GPS::MAX_RECEIVERS>;
using Receivers = std::span<const State, QX_GPS::MAX_RECEIVERS>;

/// One of the accuracies that a receiver may report.
struct Accuracy {
    GPS_Settings::BlendInput input;
    GPS_FixStatus needs;
    float State::*value;
    bool State::*available;
};

constexpr Accuracy ACCURACIES[] = {
    {GPS_Settings::BlendInput::HORIZONTAL_ACCURACY, GPS_OK_FIX_2D, &State::horizontal_accuracy,
     &State::have_horizontal_accuracy},
    {GPS_Settings::BlendInput::VERTICAL_ACCURACY, GPS_OK_FIX_3D, &State::vertical_accuracy,
     &State::have_vertical_accuracy},
    {GPS_Settings::BlendInput::SPEED_ACCURACY, GPS_OK_FIX_3D, &State::speed_accuracy, &State::have_speed_accuracy},
};

bool is_reported(const State& fix, const Accuracy& accuracy)
{
    return fix.*accuracy.available && fix.*accuracy.value > 0;
}

bool can_blend(const State& fix)
{
    return fix.status > NO_FIX && std::none_of(std::begin(ACCURACIES), std::end(ACCURACIES),
                                               [&](const Accuracy& kind) { return std::isinf(fix.*kind.value); });
}

/// Weights that sum to 1. Nothing when a receiver whose fix is good enough does not report this accuracy.
std::optional<Weights> weights_by(const Accuracy& accuracy, Receivers fixes)
{
    constexpr float SMALLEST_ACCURACY = 0.001f;

    std::array<double, QX_GPS::MAX_RECEIVERS> information{};
    for (size_t i = 0; i < fixes.size(); i++) {
        if (fixes[i].status < accuracy.needs) {
            continue;
        }
        if (!is_reported(fixes[i], accuracy)) {
            return std::nullopt;
        }
        const float value = fixes[i].*accuracy.value;
        information[i] = value >= SMALLEST_ACCURACY ? 1 / sq(value) : 0;
    }
    const double total = information[0] + information[1];
    if (total <= 0) {
        return std::nullopt;
    }
    return Weights{float(information[0] / total), float(information[1] / total)};
}

/// The smaller of two values of which 0 means "unknown".
template <typename T>
T smallest_known(T first, T second)
{
    return second != 0 && (first == 0 || second < first) ? second : first;
}

/// Measured from the first value, because the weights are floats: their sum misses 1 by enough to shift a time of week
/// by tens of milliseconds.
uint32_t weighted_time(uint32_t first, uint32_t second, const Weights& weights)
{
    if (weights[0] <= 0) {
        return second;
    }
    return saturate_cast<uint32_t>(first + (double(second) - first) * weights[1]);
}

} // namespace

bool QX_GPS::calc_blend_weights()
{
    _blend_weights = {};
    if (!can_blend(_state[0]) || !can_blend(_state[1])) {
        return false;
    }
    const uint32_t newest_ms = std::max(_state[0].last_gps_time_ms, _state[1].last_gps_time_ms);
    const uint32_t oldest_ms = smallest_known(_state[0].last_gps_time_ms, _state[1].last_gps_time_ms);
    if (newest_ms - oldest_ms >= 2U * std::max(get_rate_ms(0), get_rate_ms(1))) {
        return false;
    }

    Weights sum{};
    int kinds_used = 0;
    for (const Accuracy& accuracy : ACCURACIES) {
        const std::optional<Weights> weights = weights_by(accuracy, std::span(_state).first<MAX_RECEIVERS>());
        if (weights && _settings.blend_mask.bit(accuracy.input)) {
            sum = {sum[0] + (*weights)[0], sum[1] + (*weights)[1]};
            kinds_used++;
        }
    }
    if (kinds_used == 0) {
        return false;
    }
    _blend_weights = {sum[0] / kinds_used, sum[1] / kinds_used};
    _state[BLENDED_INSTANCE].last_gps_time_ms = oldest_ms;
    return true;
}

void QX_GPS::calc_blended_state()
{
    const uint32_t previous_message_ms = _timing[BLENDED_INSTANCE].last_message_time_ms;
    const uint8_t reference = _blend_weights[1] > _blend_weights[0] ? 1 : 0;

    blend_quality();
    blend_motion(reference);
    blend_times(reference);

    if (_timing[BLENDED_INSTANCE].last_message_time_ms > previous_message_ms) {
        write_log(BLENDED_INSTANCE);
    }
}

/// The blend is at least as good as the better receiver, so it reports the best of each figure.
void QX_GPS::blend_quality()
{
    constexpr float NO_ACCURACY = 1e6f;

    State& blend = _state[BLENDED_INSTANCE];
    blend.status = std::max(_state[0].status, _state[1].status);
    blend.num_sats = std::max(_state[0].num_sats, _state[1].num_sats);
    blend.hdop = smallest_known(UNKNOWN_DOP, smallest_known(_state[0].hdop, _state[1].hdop));
    blend.vdop = smallest_known(UNKNOWN_DOP, smallest_known(_state[0].vdop, _state[1].vdop));
    blend.have_vertical_velocity = _state[0].have_vertical_velocity || _state[1].have_vertical_velocity;

    for (const Accuracy& accuracy : ACCURACIES) {
        blend.*accuracy.value = NO_ACCURACY;
        for (const State& fix : std::span(_state).first<MAX_RECEIVERS>()) {
            if (is_reported(fix, accuracy) && fix.*accuracy.value < blend.*accuracy.value) {
                blend.*accuracy.value = fix.*accuracy.value;
                blend.*accuracy.available = true;
            }
        }
    }
}

void QX_GPS::blend_motion(uint8_t reference)
{
    State& blend = _state[BLENDED_INSTANCE];
    blend.velocity = _state[0].velocity * _blend_weights[0] + _state[1].velocity * _blend_weights[1];
    blend.set_track_from_velocity();
    _blended_antenna_offset_m = get_antenna_offset(0) * _blend_weights[0] + get_antenna_offset(1) * _blend_weights[1];

    // Moving from one position toward the other keeps the precision that a weighted sum of coordinates would lose.
    blend.location = _state[reference].location;
    const Location& other = _state[other_receiver(reference)].location;
    if (const float weight = _blend_weights[other_receiver(reference)]; weight > 0) {
        const Vector2f offset_m = blend.location.get_distance_NE(other) * weight;
        const float climb_cm = float(int64_t{other.alt} - blend.location.alt) * weight;
        blend.location.offset(offset_m.x, offset_m.y);
        blend.location.alt += saturate_cast<int32_t>(climb_cm);
    }
}

void QX_GPS::blend_times(uint8_t reference)
{
    const Weights& weights = _blend_weights;
    const bool weeks_differ = _state[0].time_week != 0 && _state[0].time_week != _state[1].time_week;

    State& blend = _state[BLENDED_INSTANCE];
    blend.time_week = _state[reference].time_week;
    blend.time_week_ms = weeks_differ ? _state[reference].time_week_ms
                                      : weighted_time(_state[0].time_week_ms, _state[1].time_week_ms, weights);

    GPS_Timing& timing = _timing[BLENDED_INSTANCE];
    timing.last_fix_time_ms = weighted_time(_timing[0].last_fix_time_ms, _timing[1].last_fix_time_ms, weights);
    timing.last_message_time_ms =
        weighted_time(_timing[0].last_message_time_ms, _timing[1].last_message_time_ms, weights);

    _blended_lag_s = 0;
    for (uint8_t receiver = 0; receiver < MAX_RECEIVERS; receiver++) {
        float lag_s = 0;
        get_lag(receiver, lag_s);
        _blended_lag_s += lag_s * weights[receiver];
    }
}
