// A lane's life, and whether its vehicle is under way.

#include "estimation/ekf_common/lane/lane.h"

#include "gcs/status_text.h"
#include <algorithm>

namespace ekf {

Lane::Lane(const LaneDesign& design, SharedState& shared, const CommonParameters& params)
    : _design(design), _shared(shared), _params(params)
{
    forget_everything();
}

void Lane::forget_everything()
{
    static_cast<CommonState&>(*this) = CommonState();
    _imu.localFilterTimeStep_ms = _design.target_step_ms;
    _imu.dtEkfAvg = _design.target_step_s;
    QX_DAL::snprintf(_health.prearm_fail_string, sizeof _health.prearm_fail_string, "%s still initialising",
                     _design.name);
}

void Lane::bind(uint8_t imu, uint8_t core)
{
    imu_index = gyro_index_active = accel_index_active = imu;
    core_index = core;
}

bool Lane::create_yaw_estimator()
{
    constexpr uint32_t SPARE_BYTES = 1024;
    if (yawEstimator || !_params.gsf_run_mask.bit(core_index)) {
        return true;
    }
    if (_dal.available_memory() >= sizeof(EKFGSF_yaw) + SPARE_BYTES) {
        yawEstimator.reset(new (std::nothrow) EKFGSF_yaw);
    }
    if (!yawEstimator) {
        send_text(MAV_SEVERITY_CRITICAL, "%s IMU%u GSF: not enough memory", _design.name, imu_index);
    }
    return yawEstimator != nullptr;
}

/// A vehicle that only moves forward takes its heading from its course, so it cannot start without GNSS.
bool Lane::lacks_gps_to_start()
{
    if (!assume_zero_sideslip() || _dal.gps().status(_selection.preferred_gps) >= QX_DAL_GPS::FIX_3D) {
        return false;
    }
    QX_DAL::snprintf(_health.prearm_fail_string, sizeof _health.prearm_fail_string, "%s init failure: No GPS lock",
                     _design.name);
    statesInitialised = false;
    return true;
}

void Lane::restart_common_state()
{
    forget_everything();
    const float loop_dt_s = _dal.ins().get_loop_delta_t();
    _imu.dtIMUavg = loop_dt_s;
    _imu.localFilterTimeStep_ms = std::max<uint32_t>(saturate_cast<uint8_t>(1000 * loop_dt_s), _design.target_step_ms);
    read_clock();

    _health.ekfStartTime_ms = now_ms();
    _height.lastBaroReceived_ms = now_ms();
    _height.range_intake.start(now_ms());
    _flow.flowValidMeaTime_ms = now_ms();
    _terrain.estimator.last_predict_ms = now_ms();
    _gps.alignment_checks.start(now_ms());
    _air.prevBetaDragStep_ms = now_ms();

    _output.reset();
    _buffers.storedIMU.reset();
    _buffers.storedGPS.reset();
    _buffers.storedBaro.reset();
    _buffers.storedTAS.reset();
    _buffers.storedOF.reset();
    _buffers.storedRange.reset();
    _buffers.storedRangeBeacon.reset();
    _buffers.storedExtNav.reset();
    _buffers.storedExtNavVel.reset();
}

/// A lane that once had a solution and has lost all of it starts again, but never under an armed vehicle.
void Lane::restart_if_useless()
{
    constexpr uint32_t USELESS_TIME_LIMIT_MS = 5000;
    if (_health.filterStatus.value() != 0) {
        _health.last_status_ms = _dal.millis();
    } else if (_health.last_status_ms != 0 && _dal.millis() - _health.last_status_ms > USELESS_TIME_LIMIT_MS &&
               !_dal.get_armed()) {
        send_text(MAV_SEVERITY_WARNING, "%s IMU%u forced reset", _design.name, imu_index);
        _health.last_status_ms = 0;
        statesInitialised = false;
        InitialiseFilterBootstrap();
    }
}

bool Lane::assume_zero_sideslip() const
{
    return _dal.get_fly_forward() && _dal.get_vehicle_class() != QX_DAL::VEHICLE_CLASS_GROUND;
}

/// For an armed vehicle that can hover.
bool Lane::has_climbed_away() const
{
    constexpr double CLIMB_M = 1.5;
    constexpr double RANGE_GROWTH_M = 0.5;
    constexpr uint32_t FLYING_TIME_MS = 5000;
    return _flight.posDownAtTakeoff - _states.position.z > CLIMB_M ||
           _height.range_intake.rangeDataNew().rng - _flight.rngAtStartOfFlight > RANGE_GROWTH_M ||
           _dal.get_time_flying_ms() > FLYING_TIME_MS;
}

/// Keeps what a take-off is judged against.
void Lane::note_the_ground()
{
    _flight.posDownAtTakeoff = _states.position.z;
    _flight.rngAtStartOfFlight = _height.range_intake.rangeDataNew().rng;
    if (_field.magStateInitComplete) {
        _field.at_last_reset = {_states.position.z, _yaw.innovYaw, _states.quat};
    }
}

/// A loop faster than 200 Hz has no time for other fusions in a step that has fused the magnetometer. They wait, but
/// never for two steps in a row; `delayed` remembers.
bool Lane::yields_to_magnetometer(bool& delayed) const
{
    delayed = !delayed && _mag.magFusePerformed && float(_imu.dtIMUavg) < 0.005f;
    return delayed;
}

} // namespace ekf
