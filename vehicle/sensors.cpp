/*
 * Takes in the depth, range and airspeed readings and works out from the vehicle's motion whether
 * it is at the surface or on the bottom and how many quarter turns it has made. The depth sensor's
 * health, stored by read_barometer(), decides which method the surface and bottom detector uses.
 * That detector changes its state through set_surfaced() and set_bottomed(), which log a change
 * once and restart its count. The detector counts passes, so its delays depend on how often it is
 * called.
 */
#include "platform/hal/util.h"
#include "vehicle/dovra.h"

namespace {

constexpr float STATIONARY_MS = 0.05f;
constexpr float SURFACE_HYSTERESIS_M = 0.05f;
constexpr uint32_t PASSES_PUSHING_IN_VAIN = 400;

/// Counts a pass; true once there have been enough.
bool has_lasted(uint32_t& count)
{
    // The first 400 calls return false and the next returns true. The count then stays at 400, so
    // it cannot wrap.
    if (count < PASSES_PUSHING_IN_VAIN) {
        count++;
        return false;
    }
    return true;
}

} // namespace

void Dovra::read_barometer()
{
    _barometer.update();

    // The vehicle cannot be above the water, so such a reading means that the air pressure has fallen.
    if (_barometer.above_surface()) {
        _barometer.update_calibration();
    }
    if (_vehicle_state.depth_sensor_present) {
        _sensor_health.depth = _barometer.healthy(_depth_sensor_index);
    }
}

bool Dovra::control_check_barometer() const
{
    if (!_vehicle_state.depth_sensor_present) {
        send_text(MAV_SEVERITY_WARNING, "Depth sensor is not connected.");
        return false;
    }
    if (_failsafe.sensor_health) {
        send_text(MAV_SEVERITY_WARNING, "Depth sensor error.");
        return false;
    }
    return true;
}

void Dovra::init_rangefinder()
{
    _rangefinder.init(DOWNWARD);
    _downward_range.enabled = _rangefinder.has_orientation(DOWNWARD);
}

void Dovra::read_rangefinder()
{
    constexpr float PERIOD_S = 0.05f;
    constexpr float LEAST_TILT_FACTOR = 0.707f;
    constexpr uint8_t READINGS_TO_TRUST = 3;

    DownwardRange& range = _downward_range;
    _rangefinder.update();
    range.healthy = _rangefinder.status_orient(DOWNWARD) == RangeFinder::Status::Good &&
                    _rangefinder.range_valid_count_orient(DOWNWARD) >= READINGS_TO_TRUST;
    // This element is the cosine of the lean, which turns a slanted range into a height: 200 cm at
    // 30 degrees becomes 173 cm. The floor stops the correction at about 45 degrees.
    const float tilt_factor = std::max(LEAST_TILT_FACTOR, _ahrs.get_rotation_body_to_ned().c.z);
    range.distance_cm = saturate_cast<int16_t>(_rangefinder.distance_cm_orient(DOWNWARD) * tilt_factor);

    if (range.healthy) {
        // After a gap in good readings the filter restarts from the new one instead of creeping up
        // from a stale value. The test must come before open(), which marks this reading as the
        // latest.
        if (range.last_good_ms.is_open()) {
            range.distance_filtered.apply(range.distance_cm, PERIOD_S);
        } else {
            range.distance_filtered.reset(range.distance_cm);
        }
        range.last_good_ms.open();
    }
    _wp_nav.set_rangefinder({range.enabled, range.healthy, range.distance_filtered.get()});
    _circle_nav.set_rangefinder(
        {range.enabled && _wp_nav.rangefinder_used(), range.healthy, range.distance_filtered.get()});
}

// Full thrust that moves nothing means the bottom or, where no depth sensor can tell, the surface.
void Dovra::update_surface_and_bottom_detector()
{
    Vector3f velocity;
    _ahrs.get_velocity_NED(velocity);
    const bool stationary = _motors.armed() && std::abs(velocity.z) < STATIONARY_MS;
    const bool pushing_up = stationary && _motors.limit.throttle_upper;
    const bool pushing_down = stationary && _motors.limit.throttle_lower;

    if (_motors.armed() && _vehicle_state.depth_sensor_present && _sensor_health.depth) {
        // The lower threshold, once surfaced, stops the state from flickering in waves. With a
        // setting of -10 cm the vehicle surfaces above -0.10 m and leaves the surface only at
        // -0.15 m or deeper.
        const float threshold_m =
            _params.surface_depth_cm * 0.01f - (_vehicle_state.at_surface ? SURFACE_HYSTERESIS_M : 0);
        set_surfaced(_barometer.get_altitude() > threshold_m);
        // Reaching the bottom restarts the count, so has_lasted() is false again on the next pass.
        // Skipping the call then leaves the state standing, while an end to the pushing clears it
        // at once.
        if (!pushing_down || has_lasted(_bottom_detector_count)) {
            set_bottomed(pushing_down);
        }
    } else if (pushing_up) {
        // The present state is kept for the same reason: the restarted count alone would clear it
        // on the next pass.
        set_surfaced(has_lasted(_surface_detector_count) || _vehicle_state.at_surface);
    } else if (pushing_down) {
        set_bottomed(has_lasted(_bottom_detector_count) || _vehicle_state.at_bottom);
    } else {
        set_surfaced(false);
        set_bottomed(false);
    }
}

void Dovra::set_surfaced(bool at_surface)
{
    if (_vehicle_state.at_surface != at_surface) {
        _vehicle_state.at_surface = at_surface;
        _surface_detector_count = 0;
        log_event(at_surface ? LogEvent::SURFACED : LogEvent::NOT_SURFACED);
    }
}

void Dovra::set_bottomed(bool at_bottom)
{
    if (_vehicle_state.at_bottom != at_bottom) {
        _vehicle_state.at_bottom = at_bottom;
        _bottom_detector_count = 0;
        log_event(at_bottom ? LogEvent::BOTTOMED : LogEvent::NOT_BOTTOMED);
    }
}

void Dovra::update_turn_counter()
{
    const uint8_t quadrant = _ahrs.yaw_cd / 9000 & 3;
    // The difference is taken modulo 4, so crossing north works both ways: from quadrant 3 to 0
    // gives 1, and from 0 to 3 gives 3. A jump of two quadrants has no clear direction and is not
    // counted.
    const unsigned clockwise_steps = (quadrant - _turns.turn_quadrant) & 3;
    if (clockwise_steps == 1) {
        _turns.quarter_turns++;
    } else if (clockwise_steps == 3) {
        _turns.quarter_turns--;
    }
    _turns.turn_quadrant = quadrant;
}

void Dovra::accel_cal_update()
{
    if (hal.util->get_soft_armed()) {
        return;
    }
    _ins.acal_update();
    if (float roll = 0, pitch = 0; _ins.get_new_trim(roll, pitch)) {
        _ahrs.set_trim({roll, pitch, 0});
    }
}

void Dovra::read_airspeed()
{
    _g2.airspeed.update(should_log(MASK_LOG_IMU));
}
