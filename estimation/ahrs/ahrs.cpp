/*
 * Holds what the attitude estimators share: checked parameters, board trim and orientation,
 * derived angles and trigonometry, and fallback answers for ground speed and home altitude. At
 * start-up, init() drops a stored trim beyond the limit and passes the board orientation to the
 * inertial sensor and, if present, the compass. After an attitude change, update_cd_values()
 * converts the Euler angles and update_trig() refreshes the trim matrices and the cached sines and
 * cosines. The horizontal rotations and the ground speed read that cache, so they are only as
 * fresh as the last update_trig().
 */
#include "estimation/ahrs/ahrs.h"

#include "accessories/nmea_output/nmea_output.h"
#include "gcs/status_text.h"
#include "platform/hal/hal.h"
#include "platform/hal/system.h"
#include "platform/hal/uart_driver.h"
#include "platform/hal/util.h"
#include "sensors/inertial/baro/baro.h"
#include "sensors/inertial/compass/compass.h"
#include "sensors/inertial/imu/imu.h"
#include "sensors/positioning/gnss/gnss.h"

// _accel_ef_per_imu has MAX_IMUS entries and is indexed by the inertial sensor's own instance
// numbers.
static_assert(QX_AHRS::MAX_IMUS == QX_InertialSensor::MAX_INSTANCES);

QX_PARAM_TABLE(QX_AHRS) = {
    QX_PARAM(2, "GPS_GAIN", _gps_gain, 1),
    QX_PARAM(3, "GPS_USE", _gps_use, 1),
    QX_PARAM(4, "YAW_P", _yaw_p, 0.2),
    QX_PARAM(5, "RP_P", _roll_pitch_p, 0.2),
    QX_PARAM(6, "WIND_MAX", _wind_max_ms, 0),
    QX_PARAM(8, "TRIM", _trim_rad, 0),
    QX_PARAM(9, "ORIENTATION", _orientation, Rotation::NONE),
    QX_PARAM(10, "COMP_BETA", _blend_beta, 0.1),
    QX_PARAM(11, "GPS_MINSATS", _gps_min_sats, 6),
    QX_PARAM(14, "EKF_TYPE", _ekf_type, EstimatorType::EKF3),
    QX_PARAM(15, "CUSTOM_ROLL", _custom_roll_deg, 0),
    QX_PARAM(16, "CUSTOM_PIT", _custom_pitch_deg, 0),
    QX_PARAM(17, "CUSTOM_YAW", _custom_yaw_deg, 0),
    QX_PARAM_END,
};

namespace {

/// The most that a level calibration trims the board by, about either axis.
constexpr float TRIM_LIMIT_RAD = radians(10);

/// For a trim that a station, a script or a file would set: taken only while disarmed, as the hull takes the new level
/// at once, and only as far as a calibration trims.
bool trim_acceptable(float trim_rad)
{
    return !hal.util->get_soft_armed() && std::fabs(trim_rad) <= TRIM_LIMIT_RAD;
}

/// A board orientation that names none of the rotations would turn every sample by none that they know.
bool orientation_acceptable(float orientation)
{
    return is_listed_rotation(orientation);
}

// Judges values already stored, so unlike trim_acceptable() it ignores arming. NaN fails the
// comparison and counts as implausible.
bool is_plausible_trim(float trim_rad)
{
    return std::fabs(trim_rad) <= TRIM_LIMIT_RAD;
}

/// A trim that no calibration gives is no trim: held at the limit, it would tilt the hull off level by as much.
float usable_trim(float trim_rad)
{
    return is_plausible_trim(trim_rad) ? trim_rad : 0.0f;
}

} // namespace

QX_AHRS::QX_AHRS()
{
    QX_Param::setup_object_defaults(this, var_info);
    // Only x and y need a check, as get_trim() returns 0 for z whatever is stored.
    QX_Param::set_value_check(_trim_rad.element(0), trim_acceptable);
    QX_Param::set_value_check(_trim_rad.element(1), trim_acceptable);
    QX_Param::set_value_check(_orientation, orientation_acceptable);
    _singleton = this;
    Location::set_references(this);
}

// Filters on every read, each axis by itself: a stored roll of 0.3 rad, beyond the limit of about
// 0.175, gives 0 while a good pitch is kept.
Vector3f QX_AHRS::get_trim() const
{
    const Vector3f trim_rad = _trim_rad;
    return {usable_trim(trim_rad.x), usable_trim(trim_rad.y), 0};
}

QX_AHRS::~QX_AHRS()
{
    QX_Param::drop_value_checks(this, sizeof(*this));
    // A newer object may have taken over the singleton; destroying an older one must not
    // disconnect it.
    if (_singleton == this) {
        _singleton = nullptr;
        Location::set_references(nullptr);
    }
}

void QX_AHRS::init()
{
    forget_implausible_trim();
    update_orientation();
    _nmea_output = QX_NMEA_Output::probe();
}

/// A trim stored before such values were refused, that no calibration gives, is forgotten as a stored implausible
/// calibration is, and the pilot is told.
void QX_AHRS::forget_implausible_trim()
{
    // Copied first, so that the messages can still show the old value after the parameter has been
    // zeroed.
    const Vector3f trim_rad = _trim_rad;
    for (uint8_t axis = 0; axis < 2; axis++) {
        if (!is_plausible_trim(trim_rad[axis])) {
            _trim_rad.element(axis).set(0);
            const char* const name = axis == 0 ? "AHRS_TRIM_X" : "AHRS_TRIM_Y";
            hal.console->printf("%s stored %g set aside, 0 used\n", name, double(trim_rad[axis]));
            send_text(MAV_SEVERITY_WARNING, "%s stored %g set aside, 0 used", name, double(trim_rad[axis]));
        }
    }
}

void QX_AHRS::update_nmea_out()
{
    if (_nmea_output != nullptr) {
        _nmea_output->update();
    }
}

void QX_AHRS::update_orientation()
{
    // A stored value that names no orientation, from before such values were refused, turns nothing.
    const Rotation orientation = listed_rotation_or_none(_orientation.get());
    // Stays null unless the orientation is CUSTOM. The matrix is a member rather than a local, so
    // the pointer outlives this call.
    const Matrix3f* custom = nullptr;
    if (orientation == Rotation::CUSTOM) {
        _custom_board_rotation.from_euler(radians(_custom_roll_deg), radians(_custom_pitch_deg),
                                          radians(_custom_yaw_deg));
        custom = &_custom_board_rotation;
    }
    QX::ins().set_board_orientation(orientation, custom);
    // Null until set_compass(), which does not itself pass the orientation on.
    if (_compass_source != nullptr) {
        _compass_source->set_board_orientation(orientation, custom);
    }
}

// Limits rather than refuses: 0.3 rad is stored as about 0.175, where get_trim() would have turned
// a stored 0.3 into 0.
void QX_AHRS::set_trim(const Vector3f& trim_rad)
{
    _trim_rad.set_and_save({constrain_value(trim_rad.x, -TRIM_LIMIT_RAD, TRIM_LIMIT_RAD),
                            constrain_value(trim_rad.y, -TRIM_LIMIT_RAD, TRIM_LIMIT_RAD), 0});
}

void QX_AHRS::set_takeoff_expected(bool expected)
{
    _state_flags.takeoff_expected = expected;
    // Stamped on every call, so repeating the warning restarts its second.
    _takeoff_expected_since_ms = QX_HAL::millis();
}

void QX_AHRS::set_touchdown_expected(bool expected)
{
    _state_flags.touchdown_expected = expected;
    _touchdown_expected_since_ms = QX_HAL::millis();
}

void QX_AHRS::update_flags()
{
    constexpr uint32_t LAPSE_MS = 1000;
    const uint32_t now_ms = QX_HAL::millis();
    // Unsigned subtraction stays right when the millisecond counter wraps: 5 - 4294967290 gives
    // 11.
    if (now_ms - _takeoff_expected_since_ms > LAPSE_MS) {
        _state_flags.takeoff_expected = false;
    }
    if (now_ms - _touchdown_expected_since_ms > LAPSE_MS) {
        _state_flags.touchdown_expected = false;
    }
}

int32_t QX_AHRS::angle_cd(float angle_rad)
{
    return saturate_cast<int32_t>(degrees(angle_rad) * 100);
}

int32_t QX_AHRS::heading_cd(float yaw_rad)
{
    // Truncates before wrapping: -0.5 rad is -2864.79, cut to -2864, which wraps to 33136.
    return wrap_360_cd(angle_cd(yaw_rad));
}

void QX_AHRS::update_cd_values()
{
    roll_cd = angle_cd(roll);
    pitch_cd = angle_cd(pitch);
    yaw_cd = heading_cd(yaw);
}

// Reads the terms straight from the matrix. The first column's north and east parts are cos(pitch)
// times the cosine and sine of yaw, so normalising them removes the pitch. The bottom row is
// -sin(pitch), sin(roll)cos(pitch), cos(roll)cos(pitch).
QX_AHRS::Trig QX_AHRS::calc_trig(const Matrix3f& body_to_ned)
{
    Trig trig;

    Vector2f nose(body_to_ned.a.x, body_to_ned.b.x);
    if (nose.x != 0 || nose.y != 0) {
        nose.normalize();
    }
    if (!nose.is_nan() && !nose.is_inf()) {
        trig.cos_yaw = constrain_value(nose.x, -1.0f, 1.0f);
        trig.sin_yaw = constrain_value(nose.y, -1.0f, 1.0f);
    }

    const Vector3f& down = body_to_ned.c;
    // Keeps the yaw already found and leaves roll and pitch at their level defaults.
    if (!down.is_finite()) {
        return trig;
    }
    trig.sin_pitch = -down.x;
    // Pitch lies within 90 degrees either way, so its cosine is never negative and the divisions
    // below keep the signs of roll. With down.x = -0.5, the sine is 0.5 and the cosine about
    // 0.866.
    trig.cos_pitch = safe_sqrt(1 - down.x * down.x);
    if (is_positive(trig.cos_pitch)) {
        trig.cos_roll = constrain_value(down.z / trig.cos_pitch, -1.0f, 1.0f);
        trig.sin_roll = down.y / trig.cos_pitch;
    } else {
        // With the nose straight up or down there is nothing to divide by, so roll comes from the
        // Euler conversion.
        float roll_rad = 0;
        body_to_ned.to_euler(&roll_rad, nullptr, nullptr);
        trig.cos_roll = std::cos(roll_rad);
        trig.sin_roll = std::sin(roll_rad);
    }
    return trig;
}

void QX_AHRS::update_trig()
{
    // The matrices are rebuilt only when the usable trim has changed. For a rotation the transpose
    // is the inverse.
    if (const Vector3f trim = get_trim(); trim != _last_trim_applied) {
        _last_trim_applied = trim;
        _trim_rotation.from_euler(trim.x, trim.y, 0);
        _trim_rotation_inverse = _trim_rotation.transposed();
    }
    _trig = calc_trig(get_rotation_body_to_ned());
}

// Facing east (cosine 0, sine 1), one metre forward becomes (0, 1), and one metre to the right
// becomes (-1, 0), which is south. earth_to_body2D() applies the transpose and undoes this.
Vector2f QX_AHRS::body_to_earth2D(const Vector2f& body) const
{
    return {body.x * cos_yaw() - body.y * sin_yaw(), body.x * sin_yaw() + body.y * cos_yaw()};
}

Vector2f QX_AHRS::earth_to_body2D(const Vector2f& earth) const
{
    return {earth.x * cos_yaw() + earth.y * sin_yaw(), -earth.x * sin_yaw() + earth.y * cos_yaw()};
}

uint8_t QX_AHRS::get_primary_accel_index() const
{
    return QX::ins().get_primary_accel();
}

uint8_t QX_AHRS::get_primary_gyro_index() const
{
    return QX::ins().get_primary_gyro();
}

bool QX_AHRS::compass_used_for_yaw() const
{
    return _compass_source != nullptr && _compass_source->use_for_yaw();
}

bool QX_AHRS::use_compass() const
{
    return compass_used_for_yaw();
}

Vector3f QX_AHRS::get_gyro_latest() const
{
    // The index comes from a virtual call, so an estimator that overrides it chooses which gyro is
    // read here.
    return QX::ins().get_gyro(get_primary_gyro_index()) + get_gyro_drift();
}

Vector3f QX_AHRS::get_accel() const
{
    return QX::ins().get_accel();
}

Vector3f QX_AHRS::get_vibration() const
{
    return QX::ins().get_vibration_levels();
}

float QX_AHRS::get_EAS2TAS() const
{
    return QX::baro().get_EAS2TAS();
}

void QX_AHRS::getCorrectedDeltaVelocityNED(Vector3f& delta_ms, float& dt_s) const
{
    const QX_InertialSensor& ins = QX::ins();
    delta_ms.zero();
    ins.get_delta_velocity(ins.get_primary_accel(), delta_ms, dt_s);
}

// Uses heading, true airspeed and wind without a 2D fix, GNSS alone without an airspeed, and a
// blend of both when it has both.
Vector2f QX_AHRS::groundspeed_vector() const
{
    WITH_SEMAPHORE(_semaphore);
    float airspeed_ms = 0;
    const bool have_airspeed = airspeed_estimate(airspeed_ms);
    if (have_airspeed) {
        airspeed_ms *= get_EAS2TAS();
    }
    const Vector2f from_air = Vector2f(cos_yaw(), sin_yaw()) * airspeed_ms + wind_estimate().xy();

    const QX_GPS& gps = QX::gps();
    if (gps.status() < GPS_OK_FIX_2D) {
        // airspeed_estimate() may answer false and still leave a positive speed, which is used
        // here as a last resort. With no speed at all the answer is zero, not the bare wind.
        return have_airspeed || airspeed_ms > 0 ? from_air : Vector2f();
    }
    const float course_rad = radians(gps.ground_course());
    const Vector2f from_gps = Vector2f(std::cos(course_rad), std::sin(course_rad)) * gps.ground_speed();
    if (!have_airspeed) {
        return from_gps;
    }

    // With a beta of 0.1, a steady GNSS speed of 2 builds the low-pass up from 0 as 0.2, then
    // 0.38. A 1 m/s jump in the air velocity shows at once in the high-pass and fades to 0.9, then
    // 0.81. The previous air velocity must be replaced only after the high-pass has used it.
    const float beta = _blend_beta;
    GroundSpeedBlend& blend = _ground_speed;
    blend.gs_lowpass = from_gps * beta + blend.gs_lowpass * (1 - beta);
    blend.gs_highpass = from_air - blend.last_air_ground_vel + blend.gs_highpass * (1 - beta);
    blend.last_air_ground_vel = from_air;
    return blend.gs_highpass + blend.gs_lowpass;
}

// Leaves alt_cm untouched while home is not set.
bool QX_AHRS::get_home_alt_cm(int32_t& alt_cm) const
{
    if (_home_set) {
        alt_cm = _home_location.alt;
    }
    return _home_set;
}
