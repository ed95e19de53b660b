// The direction-cosine estimator's step, resets and answers. Its corrections are in dcm_drift.cpp.

#include "estimation/ahrs/ahrs_dcm.h"

#include "gcs/qx_message.h"
#include "gcs/status_text.h"
#include "platform/hal/hal.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"
#include "sensors/inertial/airspeed/airspeed.h"
#include "sensors/inertial/baro/baro.h"
#include "sensors/inertial/imu/imu.h"
#include "sensors/positioning/gnss/gnss.h"

namespace {

/// False for a row that has collapsed or blown up, so that its direction means nothing.
bool scale_to_unit_length(const Vector3f& row, Vector3f& result)
{
    const float scale = 1 / row.length();
    // A zero row gives an infinite scale and a NaN row a NaN one. The test is written as a negated
    // range so that both fail it.
    if (!(scale > 1e-6f && scale < 1e6f)) {
        return false;
    }
    result = row * scale;
    return true;
}

// Only the magnitude is judged, so a sideways 3 m/s² on top of 9.81 still passes, at about 10.3.
bool looks_like_gravity(const Vector3f& accel_mss)
{
    const float magnitude = accel_mss.length();
    return magnitude >= 9 && magnitude <= 11;
}

} // namespace

void QX_AHRS_DCM::update(bool skip_ins_update)
{
    constexpr float MAX_STEP_S = 0.2f;
    WITH_SEMAPHORE(_semaphore);

    // Whichever of update() and reset() runs first brings the saved home back; the time set here
    // keeps the other from doing it again.
    if (!_last_startup_ms) {
        _last_startup_ms = QX_HAL::millis();
        restore_watchdog_home();
    }
    if (!skip_ins_update) {
        QX::ins().update();
    }

    const float dt_s = QX::ins().get_delta_time();
    // After a stall the step is dropped whole: the matrix, the rate and the published angles keep
    // their last values.
    if (dt_s > MAX_STEP_S) {
        clear_integration();
        return;
    }
    // The order matters. The corrections worked out by drift_correction() are applied by the next
    // step's matrix_update(), and check_matrix() must come before the angles are taken from the
    // matrix.
    matrix_update(dt_s);
    normalize();
    drift_correction(dt_s);
    check_matrix();
    publish_attitude();

    update_flags();
    // Remembered for get_origin_fallback(), which still needs an origin once get_origin() no
    // longer gives one.
    if (Location origin; get_origin(origin)) {
        _last_origin = origin;
    }
}

void QX_AHRS_DCM::matrix_update(float dt_s)
{
    constexpr uint8_t MAX_GYROS_AVERAGED = 2;
    const QX_InertialSensor& ins = QX::ins();

    Vector3f sum_rad;
    uint8_t taken = 0;
    for (uint8_t i = 0; i < ins.get_gyro_count() && taken < MAX_GYROS_AVERAGED; i++) {
        Vector3f delta_rad;
        float interval_s = 0;
        if (ins.use_gyro(i) && ins.get_delta_angle(i, delta_rad, interval_s)) {
            sum_rad += delta_rad;
            taken++;
        }
    }
    // With no usable gyro the sum stays zero, and the matrix then turns by the drift and
    // correction terms alone.
    const Vector3f mean_rad = taken > 1 ? sum_rad / taken : sum_rad;

    _rate_rads.zero();
    if (dt_s > 0) {
        // The proportional terms steer the matrix but are no motion of the vehicle, so they stay out of the rate.
        _rate_rads = mean_rad / dt_s + _drift_rads;
        _dcm_matrix.rotate((_rate_rads + _tilt_correction_rads + _yaw_correction_rads) * dt_s);
    }
}

void QX_AHRS_DCM::normalize()
{
    Matrix3f& m = _dcm_matrix;
    // The rows' departure from a right angle is shared equally between them. With a = (1, 0, 0)
    // and b = (0.02, 1, 0) the overlap is 0.02, so each gives up 0.01 of the other: a becomes
    // (0.9998, -0.01, 0), b becomes (0.01, 1, 0), and their product falls to -0.000002. Both
    // results are computed before either row is overwritten.
    const float half_overlap = (m.a * m.b) / 2;
    const Vector3f a = m.a - m.b * half_overlap;
    const Vector3f b = m.b - m.a * half_overlap;
    if (!scale_to_unit_length(a, m.a) || !scale_to_unit_length(b, m.b) || !scale_to_unit_length(a % b, m.c)) {
        note_failure();
        // A failure may leave some rows rewritten and others not, but the reset rebuilds all of
        // them from the last angles. The call is qualified because the override in QX_AHRS_NavEKF
        // would also restart the running filters.
        QX_AHRS_DCM::reset(true);
    }
}

void QX_AHRS_DCM::check_matrix()
{
    constexpr float HOPELESS = 10;

    // The pitch is the arc sine of c.x.
    if (!_dcm_matrix.is_nan() && std::fabs(_dcm_matrix.c.x) >= 1) {
        // Rounding can carry c.x slightly past 1, where the arc sine has no value; scaling the row
        // to unit length brings it back.
        normalize();
    }
    // NaN needs its own test, since a comparison with NaN is false.
    if (_dcm_matrix.is_nan() || std::fabs(_dcm_matrix.c.x) > HOPELESS) {
        note_failure();
        QX_AHRS_DCM::reset(true);
    }
}

void QX_AHRS_DCM::publish_attitude()
{
    // Read from right to left: vehicle axes to board axes, then board axes to earth.
    _body_matrix = _dcm_matrix * get_rotation_vehicle_body_to_autopilot_body();
    _body_matrix.to_euler(&roll, &pitch, &yaw);
    update_cd_values();
    update_trig();

    // Saved at every full step, so that restore_watchdog_attitude() can resume from the latest
    // angles.
    QX_HAL::Util::PersistentData& saved = hal.util->persistent_data;
    saved.roll_rad = roll;
    saved.pitch_rad = pitch;
    saved.yaw_rad = yaw;
}

void QX_AHRS_DCM::reset(bool recover_eulers)
{
    constexpr uint32_t WATCHDOG_RESTORE_WINDOW_MS = 10000;
    // update() and realign() already hold this semaphore when they get here, so it has to be one
    // that its holder can take again.
    WITH_SEMAPHORE(_semaphore);

    _drift_rads.zero();
    _tilt_correction_rads.zero();
    _yaw_correction_rads.zero();
    _rate_rads.zero();

    // Shortly after a watchdog reboot the saved attitude wins, whatever recover_eulers says.
    // Otherwise the present angles are kept if asked for and not NaN, and gravity is the last
    // resort.
    if (hal.util->was_watchdog_reset() && QX_HAL::millis() < WATCHDOG_RESTORE_WINDOW_MS) {
        restore_watchdog_attitude();
    } else if (!recover_eulers || Vector3f(roll, pitch, yaw).is_nan()) {
        level_from_gravity();
    }
    _dcm_matrix.from_euler(roll, pitch, yaw);

    if (!_last_startup_ms) {
        restore_watchdog_home();
    }
    _last_startup_ms = QX_HAL::millis();
}

void QX_AHRS_DCM::level_from_gravity()
{
    constexpr uint8_t MAX_RETRIES = 20;
    constexpr float MIN_USABLE_MSS = 5;

    // The first samples after power-on, or during a knock, say little about where down is.
    QX_InertialSensor& ins = QX::ins();
    // Each retry blocks until a new sample arrives. After the last one the reading is used as it
    // is, if it is strong enough.
    for (uint8_t retry = 0; retry < MAX_RETRIES && !looks_like_gravity(ins.get_accel()); retry++) {
        ins.wait_for_sample();
        ins.update();
    }

    const Vector3f accel = ins.get_accel();
    const bool usable = accel.length() > MIN_USABLE_MSS;
    // At rest the accelerometer reads the push that holds the vehicle up, so level gives z = -9.81
    // and both angles 0. With the nose 30 degrees up, x = 4.9 and z = -8.5, and the pitch is
    // atan2(4.9, 8.5), or 30 degrees. Gravity says nothing of the heading, hence the zero yaw.
    roll = usable ? std::atan2(-accel.y, -accel.z) : 0;
    pitch = usable ? std::atan2(accel.x, norm(accel.y, accel.z)) : 0;
    yaw = 0;
}

void QX_AHRS_DCM::restore_watchdog_attitude()
{
    const QX_HAL::Util::PersistentData& saved = hal.util->persistent_data;
    roll = saved.roll_rad;
    pitch = saved.pitch_rad;
    yaw = saved.yaw_rad;
    send_text(MAV_SEVERITY_INFO, "Restored watchdog attitude %.0f %.0f %.0f", double(degrees(roll)),
              double(degrees(pitch)), double(degrees(yaw)));
}

void QX_AHRS_DCM::restore_watchdog_home()
{
    const QX_HAL::Util::PersistentData& saved = hal.util->persistent_data;
    // A latitude and longitude that are both zero count as no saved home.
    if (!hal.util->was_watchdog_reset() || (saved.home_lat == 0 && saved.home_lon == 0)) {
        return;
    }
    _home_location = Location(saved.home_lat, saved.home_lon, saved.home_alt_cm, Location::AltFrame::ABSOLUTE);
    _home_set = true;
    lock_home();
    send_text(MAV_SEVERITY_INFO, "Restored watchdog home");
}

void QX_AHRS_DCM::reset_gyro_drift()
{
    _drift_rads.zero();
    // Drift still waiting in the sum must go too, or what was learnt earlier would be applied
    // later.
    _drift_sum_rads.zero();
    _drift_sum_time_s = 0;
}

void QX_AHRS_DCM::realign()
{
    WITH_SEMAPHORE(_semaphore);
    QX_AHRS_DCM::reset_gyro_drift();
    QX_AHRS_DCM::reset(false);
    // The yaw that gravity levelling leaves is only a placeholder, so the heading must count as
    // not yet set.
    _state_flags.yaw_initialised = false;
}

void QX_AHRS_DCM::note_failure()
{
    _last_failure_ms = QX_HAL::millis();
}

bool QX_AHRS_DCM::healthy() const
{
    constexpr uint32_t RECOVERY_MS = 5000;
    // No recorded failure counts as healthy. The unsigned difference stays right when the
    // millisecond counter wraps.
    return !_last_failure_ms || QX_HAL::millis() - *_last_failure_ms > RECOVERY_MS;
}

bool QX_AHRS_DCM::pre_arm_check(bool /*requires_position*/, char* failure, uint8_t failure_size) const
{
    if (!healthy()) {
        QX_HAL::Util::snprintf(failure, failure_size, "Not healthy");
        return false;
    }
    return true;
}

bool QX_AHRS_DCM::have_gps() const
{
    return _gps_use != 0 && QX::gps().status() >= GPS_OK_FIX_2D;
}

bool QX_AHRS_DCM::get_quaternion(Quaternion& attitude) const
{
    // This is the board's attitude; unlike roll, pitch and yaw, it leaves out the rotation between
    // board and vehicle.
    attitude.from_rotation_matrix(_dcm_matrix);
    return true;
}

bool QX_AHRS_DCM::get_velocity_NED(Vector3f& velocity_ms) const
{
    if (QX::gps().status() < GPS_OK_FIX_3D) {
        return false;
    }
    velocity_ms = QX::gps().velocity();
    return true;
}

bool QX_AHRS_DCM::airspeed_estimate(float& equivalent_ms) const
{
    return airspeed_estimate(QX::airspeed() != nullptr ? QX::airspeed()->get_primary() : uint8_t{0}, equivalent_ms);
}

bool QX_AHRS_DCM::airspeed_estimate(uint8_t sensor, float& equivalent_ms) const
{
    if (const QX_Airspeed* airspeed = QX::airspeed(); airspeed != nullptr && airspeed->usable(sensor)) {
        equivalent_ms = limit_to_gps_ground_speed(airspeed->get_airspeed(sensor));
        return true;
    }
    // The last airspeed is written even when the answer is false.
    equivalent_ms = _last_airspeed_ms;
    if (!_state_flags.wind_estimate_enabled || !have_gps()) {
        return false;
    }
    equivalent_ms = limit_to_gps_ground_speed(equivalent_ms);
    return true;
}

float QX_AHRS_DCM::limit_to_gps_ground_speed(float equivalent_ms) const
{
    const float margin_ms = _wind_max_ms;
    if (margin_ms <= 0 || QX::gps().status() < GPS_OK_FIX_2D) {
        return equivalent_ms;
    }
    const float ground_ms = QX::gps().ground_speed();
    const float eas2tas = get_EAS2TAS();
    // Ground speed compares with true airspeed, so the limit is applied there and the result
    // converted back. With 20 m/s equivalent, a ratio of 1.1, a ground speed of 10 and a margin of
    // 8, the true 22 is cut to 18 and 16.4 is returned.
    return constrain_value(equivalent_ms * eas2tas, ground_ms - margin_ms, ground_ms + margin_ms) / eas2tas;
}

bool QX_AHRS_DCM::synthetic_airspeed(float& equivalent_ms) const
{
    equivalent_ms = _last_airspeed_ms;
    return true;
}

bool QX_AHRS_DCM::get_position(Location& location) const
{
    constexpr float MAX_EXTRAPOLATION_S = 0.5f;

    const auto alt_cm = saturate_cast<int32_t>(_home_location.alt + double(QX::baro().get_altitude() * 100));
    location = Location(_last_fix.lat, _last_fix.lng, alt_cm, Location::AltFrame::ABSOLUTE);
    location.offset(_dead_reckoned_m.x, _dead_reckoned_m.y);
    if (_have_position) {
        float lag_s = 0;
        QX::gps().get_lag(QX::gps().primary_sensor(), lag_s);
        // The cap stops a lost fix from carrying the position away. At 10 m/s with a lag of 0.2 s,
        // a fix 0.1 s old moves it 3 m, and one 2 s old moves it 7 m, not 22.
        const float since_fix_s = std::fmin(float(QX_HAL::millis() - _last_fix_ms) * 0.001f, MAX_EXTRAPOLATION_S);
        const Vector2f moved_m = _last_reference.velocity_ms.xy() * (lag_s + since_fix_s);
        location.offset(moved_m.x, moved_m.y);
    }
    return _have_position;
}

bool QX_AHRS_DCM::get_origin_fallback(Location& origin) const
{
    origin = _last_origin.is_zero() ? _home_location : _last_origin;
    return !origin.is_zero();
}

bool QX_AHRS_DCM::get_relative_position_NED_origin(Vector3f& position_m) const
{
    Location origin, here;
    // Qualified so that the position is this estimator's own, not that of whichever estimator is
    // active in the derived class.
    if (!get_origin_fallback(origin) || !QX_AHRS_DCM::get_position(here)) {
        return false;
    }
    position_m = origin.get_distance_NED(here);
    return true;
}

bool QX_AHRS_DCM::get_relative_position_NE_origin(Vector2f& position_m) const
{
    Vector3f ned_m;
    if (!get_relative_position_NED_origin(ned_m)) {
        return false;
    }
    position_m = ned_m.xy();
    return true;
}

bool QX_AHRS_DCM::get_relative_position_D_origin(float& down_m) const
{
    Vector3f ned_m;
    if (!get_relative_position_NED_origin(ned_m)) {
        return false;
    }
    down_m = ned_m.z;
    return true;
}

void QX_AHRS_DCM::get_relative_position_D_home(float& down_m) const
{
    // Only the barometer is asked, so this answers even without a position or a home.
    down_m = -QX::baro().get_altitude();
}

bool QX_AHRS_DCM::set_home(const Location& location)
{
    WITH_SEMAPHORE(_semaphore);

    const bool is_blank = location.lat == 0 && location.lng == 0 && location.alt == 0;
    // The checks and the frame change work on a copy, so a refused location leaves the old home
    // untouched.
    Location home = location;
    if (is_blank || !home.check_latlng() || !home.change_alt_frame(Location::AltFrame::ABSOLUTE)) {
        return false;
    }
    _home_location = home;
    _home_set = true;

    Log_Write_Home_And_Origin();
    send_message(MSG_HOME_POSITION);
    send_message(MSG_GPS_GLOBAL_ORIGIN);

    // The altitude is saved after its conversion, because restore_watchdog_home() reads it back as
    // absolute.
    QX_HAL::Util::PersistentData& saved = hal.util->persistent_data;
    saved.home_lat = home.lat;
    saved.home_lon = home.lng;
    saved.home_alt_cm = home.alt;
    return true;
}
