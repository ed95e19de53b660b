// Starting the lanes, choosing the primary, and the answers that only this filter has.

#include "estimation/ekf2/ekf2.h"

#include "core/math/scalar.h"
#include "estimation/ekf2/core.h"
#include "gcs/status_text.h"

namespace {

/// IMU frames in the 10 ms prediction period, to the nearest whole frame, for a frame time of whole microseconds.
// Counted from the exact period and the whole-microsecond frame: the float-rounded step times the rate falls just
// short of the halfway points, a frame too few at 50, 150, 250 Hz and others.
uint8_t prediction_frames(uint16_t loop_rate_hz)
{
    constexpr double PREDICTION_PERIOD_S = 0.01;
    const uint32_t frame_time_us = 1'000'000 / loop_rate_hz;
    return saturate_cast<uint8_t>(PREDICTION_PERIOD_S / (frame_time_us * 1e-6) + 0.5);
}

} // namespace

bool NavEKF2::InitialiseFilter()
{
    QX::dal().start_frame(QX_DAL::FrameType::InitialiseFilterEKF2);
    if (_allocation_failed || _shared.params.enable == 0 || !take_timing(ekf2::TARGET_STEP_S)) {
        return false;
    }
    set_frames_per_prediction(prediction_frames(QX::dal().ins().get_loop_rate_hz()));
    return (has_lanes() || (create_lanes() && set_up_lanes())) && start_lanes();
}

bool NavEKF2::create_lanes()
{
    const Creation result = construct_lanes<NavEKF2_core>(_shared);
    _allocation_failed = result == Creation::NO_ROOM || result == Creation::ALLOCATION_FAILED;
    if (_allocation_failed) {
        send_text(MAV_SEVERITY_CRITICAL, result == Creation::NO_ROOM ? "NavEKF2: not enough memory available"
                                                                     : "NavEKF2: memory allocation failed");
    }
    return result == Creation::DONE;
}

/// When one fails, none is kept, and the next attempt starts from nothing.
bool NavEKF2::set_up_lanes()
{
    for (uint8_t i = 0; i < _lane_count; i++) {
        if (!_lanes[i]->setup_core(_imu_of_lane[i], i)) {
            destroy_lanes();
            send_text(MAV_SEVERITY_WARNING, "NavEKF2: core %d setup failed", i);
            return false;
        }
    }
    return true;
}

void NavEKF2::UpdateFilter()
{
    QX::dal().start_frame(QX_DAL::FrameType::UpdateFilterEKF2);
    if (!has_lanes()) {
        return;
    }
    const std::array<bool, MAX_LANES> may_predict = run_lanes();
    if (selection_has_started() && (!healthy() || _lanes[_primary]->errorScore() > 1)) {
        select_primary(may_predict);
    }

    // So that every dive starts on the same lane.
    if (!QX::dal().get_armed() && _lanes[0]->healthy()) {
        _primary = 0;
    }
}

/// A healthy primary gives way only to a lane that is clearly better, and whose score is up to date.
void NavEKF2::select_primary(const std::array<bool, MAX_LANES>& may_predict)
{
    constexpr float CLEARLY_BETTER = 0.67f;

    uint8_t best = _primary;
    float score_to_beat = CLEARLY_BETTER * _lanes[_primary]->errorScore();
    for (uint8_t i = 0; i < _lane_count; i++) {
        const float score = _lanes[i]->errorScore();
        if (i != _primary && may_predict[i] && coreBetterScore(i, best) &&
            (!_lanes[best]->healthy() || score < score_to_beat)) {
            best = i;
            score_to_beat = score;
        }
    }
    if (best != _primary) {
        make_primary(best);
    }
}

bool NavEKF2::coreBetterScore(uint8_t candidate, uint8_t current) const
{
    return is_fitter(candidate, current).value_or(_lanes[candidate]->errorScore() < _lanes[current]->errorScore());
}

void NavEKF2::checkLaneSwitch()
{
    if (!takes_switch_request()) {
        return;
    }
    uint8_t best = _primary;
    for (uint8_t i = 0; i < _lane_count; i++) {
        if (i != _primary && coreBetterScore(i, best) && _lanes[i]->errorScore() < WORST_ACCEPTED_SCORE) {
            best = i;
        }
    }
    if (best != _primary) {
        make_primary(best);
        send_text(MAV_SEVERITY_CRITICAL, "NavEKF2: lane switch %u", _primary);
    }
}

void NavEKF2::Log_Write()
{
    if (!takes_log_request()) {
        return;
    }
    for (ekf::Lane* lane : lanes()) {
        lane->Log_Write(QX::dal().micros64(), {.primary = _primary});
    }
    QX::dal().start_frame(QX_DAL::FrameType::LogWriteEKF2);
}

bool NavEKF2::isExtNavUsedForYaw() const
{
    return has_lanes() && static_cast<const NavEKF2_core*>(lane(PRIMARY))->isExtNavUsedForYaw();
}

void NavEKF2::getAccelZBias(int8_t instance, float& bias_mss) const
{
    if (has_lanes()) {
        bias_mss = lane(instance)->getAccelBias().z;
    }
}
