// Running the estimators, and passing commands and measurements to them. Choosing among them is in selection.cpp, and
// their answers are in queries.cpp.

#include "estimation/ahrs/ahrs_navekf.h"

#include "accessories/modules/module.h"
#include "accessories/notify/flags.h"
#include "core/board_config/board_config.h"
#include "estimation/ahrs/filters.h"
#include "estimation/dal/live_feed.h"
#include "gcs/status_text.h"
#include "logging/log_record.h"
#include "platform/hal/hal.h"
#include "platform/hal/optical_flow.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"
#include "sensors/inertial/imu/imu.h"

#include <algorithm>

using namespace ahrs_filters;
using enum QX_AHRS::EstimatorType;

namespace {

constexpr EstimatorType other_filter(EstimatorType filter)
{
    return filter == EKF2 ? EKF3 : EKF2;
}

void show_on_lights(const nav_filter_status& status)
{
    QX_Notify::flags.gps_in_use = status.gps_position_in_use;
    QX_Notify::flags.gps_glitching = status.gps_glitch;
    QX_Notify::flags.absolute_position_ok = status.pos_horiz_abs;
}

} // namespace

QX_AHRS_NavEKF::QX_AHRS_NavEKF() : _feed(std::make_unique<QX_DAL_LiveFeed>(*this))
{
    QX::dal().attach(_feed.get());
}

QX_AHRS_NavEKF::~QX_AHRS_NavEKF()
{
    if (&QX::dal().feed() == _feed.get()) {
        QX::dal().attach(nullptr);
    }
}

void QX_AHRS_NavEKF::init()
{
    constexpr int8_t FIRST_GENERATION = 1;
    if (_ekf_type == FIRST_GENERATION) {
        QX_BoardConfig::config_error("EKF1 not available");
    }
    _last_reported_type = _ekf_type.as<EstimatorType>();
    QX_AHRS::init();
}

void QX_AHRS_NavEKF::update(bool skip_ins_update)
{
    WITH_SEMAPHORE(_semaphore);

    // The rate loop has had its sample; what follows is less urgent.
    hal.scheduler->boost_end();

    forget_old_calibration();
    update_DCM(skip_ins_update);
    update_external();
    update_filters();
    QX_Module::call_hook_AHRS_update(*this);

    if (hal.opticalflow != nullptr) {
        const Vector3f& drift = get_gyro_drift();
        hal.opticalflow->push_gyro_bias(drift.x, drift.y);
    }
    update_nmea_out();
    announce_estimator();
}

/// The drift that the estimators learn is what the offsets and the temperature correction in force leave of a gyro's
/// bias, and the attitude that they hold is what the corrected samples gave. A calibration changed by any route, a
/// station's setting, a script, a file or a calibration, leaves another bias, and the drift learnt against the old one
/// would turn the hull by their difference until it had been unlearnt, which takes minutes; on the bench, a wrong one
/// has meanwhile turned and tilted the estimate. Disarmed, the estimators start again from the calibration in force;
/// armed, where only the vehicle's own learning changes it, they forget the drift.
void QX_AHRS_NavEKF::forget_old_calibration()
{
    const QX_InertialSensor& ins = QX::ins();
    std::array<QX_InertialSensor::Calibration, MAX_IMUS> calibrations{};
    for (uint8_t i = 0; i < std::min(std::max(ins.get_gyro_count(), ins.get_accel_count()), MAX_IMUS); i++) {
        calibrations[i] = ins.calibration(i);
    }
    const auto changed = [&](auto part) {
        return _calibrations_in_use && !std::ranges::equal(*_calibrations_in_use, calibrations, {}, part, part);
    };
    const bool gyros_changed = changed(&QX_InertialSensor::Calibration::gyro);
    if (gyros_changed) {
        QX_AHRS_DCM::realign();
        _dcm_euler = {roll, pitch, yaw};
    }
    const bool start_again =
        !hal.util->get_soft_armed() && (gyros_changed || changed(&QX_InertialSensor::Calibration::accel));
    for_each_filter(*this, [&](auto& filter) {
        if (start_again && is_running(type_of(filter))) {
            set_running(type_of(filter), filter.InitialiseFilter());
        }
        if (gyros_changed) {
            filter.resetGyroBias();
        }
    });
    _calibrations_in_use = calibrations;
}

void QX_AHRS_NavEKF::update_DCM(bool skip_ins_update)
{
    // It must carry on from its own angles, not from the active estimator's.
    roll = _dcm_euler.x;
    pitch = _dcm_euler.y;
    yaw = _dcm_euler.z;
    update_cd_values();

    QX_AHRS_DCM::update(skip_ins_update);
    _dcm_euler = {roll, pitch, yaw};
}

void QX_AHRS_NavEKF::update_external()
{
    _external->update();

    Quaternion attitude;
    if (active_EKF_type() != EXTERNAL || !_external->get_quaternion(attitude)) {
        return;
    }
    const Matrix3f unit_to_ned = attitude.rotation_matrix();
    const Matrix3f body_to_ned = unit_to_ned * get_rotation_vehicle_body_to_autopilot_body();
    Vector3f eulers;
    body_to_ned.to_euler(&eulers.x, &eulers.y, &eulers.z);
    set_attitude(body_to_ned, eulers);

    _ekf.gyro_drift.zero();
    _ekf.gyro = _external->get_gyro();
    _ekf.accel_ef_blended = unit_to_ned * _external->get_accel();
    _ekf.accel_ef.fill(_ekf.accel_ef_blended);
}

void QX_AHRS_NavEKF::update_filters()
{
    // A filter that finds the loop running late puts off its prediction, so the one in use goes first.
    const EstimatorType first = _ekf_type.as<EstimatorType>() == EKF2 ? EKF2 : EKF3;
    for (const EstimatorType type : {first, other_filter(first)}) {
        with_filter(*this, type, [&](auto& filter) { update_filter(filter); });
    }
}

template <typename Filter>
void QX_AHRS_NavEKF::update_filter(Filter& filter)
{
    const EstimatorType type = type_of(filter);
    if (!is_running(type) && may_start_filters()) {
        set_running(type, filter.InitialiseFilter());
    }
    if (!is_running(type)) {
        return;
    }
    filter.UpdateFilter();
    if (active_EKF_type() == type) {
        take_outputs(filter);
    }
}

/// The sensors get a moment to settle, and a replay log, within reason, the time to be ready for the first frame.
bool QX_AHRS_NavEKF::may_start_filters()
{
    constexpr uint32_t SETTLE_MS = 1000;
    constexpr uint32_t MAX_LOG_WAIT_MS = 5000;

    const uint32_t now_ms = QX_HAL::millis();
    if (!_ekf_wait_start_ms) {
        _ekf_wait_start_ms = now_ms;
    }
    const uint32_t waited_ms = now_ms - *_ekf_wait_start_ms;
    const bool wait_for_log = waited_ms < MAX_LOG_WAIT_MS && !hal.util->was_watchdog_reset() && !log_allows_ekf_start();
    return waited_ms > SETTLE_MS && !wait_for_log;
}

template <typename Filter>
void QX_AHRS_NavEKF::take_outputs(const Filter& filter)
{
    const QX_InertialSensor& ins = QX::ins();

    Matrix3f body_to_ned;
    Vector3f eulers;
    filter.getRotationBodyToNED(body_to_ned);
    filter.getEulerAngles(PRIMARY, eulers);
    set_attitude(body_to_ned, eulers);

    Vector3f gyro_bias;
    filter.getGyroBias(PRIMARY, gyro_bias);
    _ekf.gyro_drift = -gyro_bias;
    const std::optional<uint8_t> gyro = imu_of(type_of(filter));
    _ekf.gyro = gyro && ins.get_gyro_health(*gyro) ? ins.get_gyro(*gyro) + _ekf.gyro_drift : ins.get_gyro();

    // The accelerometers measure in the board's axes, whereas the filter's rotation is the trimmed vehicle's.
    const Matrix3f board_to_ned = body_to_ned * get_rotation_autopilot_body_to_vehicle_body();
    const uint8_t corrected = corrected_accel(filter);
    for (uint8_t i = 0; i < ins.get_accel_count(); i++) {
        if (ins.get_accel_health(i)) {
            _ekf.accel_ef[i] = board_to_ned * (ins.get_accel(i) - (i == corrected ? accel_bias(filter) : Vector3f()));
        }
    }
    _ekf.accel_ef_blended = _ekf.accel_ef[corrected];

    nav_filter_status status;
    filter.getFilterStatus(PRIMARY, status);
    show_on_lights(status);
}

void QX_AHRS_NavEKF::set_attitude(const Matrix3f& body_to_ned, const Vector3f& eulers_rad)
{
    _ekf.rotation = body_to_ned;
    roll = eulers_rad.x;
    pitch = eulers_rad.y;
    yaw = eulers_rad.z;
    update_cd_values();
    update_trig();
}

void QX_AHRS_NavEKF::announce_estimator()
{
    const EstimatorType active = active_EKF_type();
    if (active != _last_reported_type) {
        _last_reported_type = active;
        send_text(MAV_SEVERITY_INFO, "AHRS: %s active", label_of(active));
    }
}

void QX_AHRS_NavEKF::reset(bool recover_eulers)
{
    WITH_SEMAPHORE(_semaphore);
    QX_AHRS_DCM::reset(recover_eulers);
    _dcm_euler = {roll, pitch, yaw};
    for_each_filter(*this, [&](auto& filter) {
        if (is_running(type_of(filter))) {
            set_running(type_of(filter), filter.InitialiseFilter());
        }
    });
}

void QX_AHRS_NavEKF::reset_gyro_drift()
{
    WITH_SEMAPHORE(_semaphore);
    QX_AHRS_DCM::reset_gyro_drift();
    for_each_filter(*this, [](auto& filter) { filter.resetGyroBias(); });
}

bool QX_AHRS_NavEKF::resetHeightDatum()
{
    WITH_SEMAPHORE(_semaphore);
    const EstimatorType configured = configured_EKF_type();
    if (configured == EXTERNAL) {
        return false;
    }
    const auto reset_datum = [](auto& filter) { return filter.resetHeightDatum(); };
    ask_filter(*this, other_filter(configured), reset_datum);
    return ask_filter(*this, configured, reset_datum);
}

bool QX_AHRS_NavEKF::set_origin(const Location& origin)
{
    bool accepted = false;
    for_each_filter(*this, [&](auto& filter) {
        if (filter.setOriginLLH(origin) && active_EKF_type() == type_of(filter)) {
            accepted = true;
        }
    });
    return accepted;
}

void QX_AHRS_NavEKF::check_lane_switch()
{
    with_filter(*this, active_EKF_type(), [](auto& filter) { filter.checkLaneSwitch(); });
}

void QX_AHRS_NavEKF::request_yaw_reset()
{
    with_filter(*this, active_EKF_type(), [](auto& filter) { filter.requestYawReset(); });
}

void QX_AHRS_NavEKF::set_posvelyaw_source_set(uint8_t set)
{
    ekf3_filter.setPosVelYawSourceSet(set);
}

void QX_AHRS_NavEKF::set_terrain_hgt_stable(bool stable)
{
    // Each call to a filter is an event in the replay log.
    if (_terrain_stable_state != stable) {
        _terrain_stable_state = stable;
        for_each_filter(*this, [&](auto& filter) { filter.setTerrainHgtStable(stable); });
    }
}

void QX_AHRS_NavEKF::set_alt_measurement_noise(float noise_m)
{
    for_each_filter(*this, [&](auto& filter) { filter.set_baro_alt_noise(noise_m); });
}

void QX_AHRS_NavEKF::writeExtNavData(const Vector3f& position_m, const Quaternion& attitude, float position_error_m,
                                     float angle_error_rad, uint32_t time_ms, uint16_t delay_ms, uint32_t reset_time_ms)
{
    for_each_filter(*this, [&](auto& filter) {
        filter.writeExtNavData(position_m, attitude, position_error_m, angle_error_rad, time_ms, delay_ms,
                               reset_time_ms);
    });
}

void QX_AHRS_NavEKF::writeExtNavVelData(const Vector3f& velocity_ms, float error_ms, uint32_t time_ms,
                                        uint16_t delay_ms)
{
    for_each_filter(*this, [&](auto& filter) { filter.writeExtNavVelData(velocity_ms, error_ms, time_ms, delay_ms); });
}

void QX_AHRS_NavEKF::writeBodyFrameOdom(float quality, const Vector3f& delta_position_m,
                                        const Vector3f& delta_angle_rad, float delta_time_s, uint32_t time_ms,
                                        uint16_t delay_ms, const Vector3f& sensor_offset_m)
{
    ekf3_filter.writeBodyFrameOdom(quality, delta_position_m, delta_angle_rad, delta_time_s, time_ms, delay_ms,
                                   sensor_offset_m);
}

void QX_AHRS_NavEKF::Log_Write()
{
    for_each_filter(*this, [](auto& filter) { filter.Log_Write(); });
}
