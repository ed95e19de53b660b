// The GNSS intake, and the origin.

#include "estimation/ekf3/core.h"

using namespace ekf3;

namespace {

/// What the noise of GNSS measurements is multiplied by. It is also applied to the position that is held without
/// aiding.
double noise_scale(unsigned satellites, AidingMode mode)
{
    if (mode != AID_ABSOLUTE || satellites < 5) {
        return 2;
    }
    return satellites == 5 ? 1.4 : 1;
}

} // namespace

void NavEKF3_core::readGpsData()
{
    if (!take_gps_message()) {
        return;
    }
    gps_elements& sample = _gps.gpsDataNew;
    sample.stamp_ms = ekf::earlier(sample.stamp_ms, _imu.newest_step_ms);
    _gps.gpsNoiseScaler = noise_scale(_dal.gps().num_sats(sample.sensor_idx), aiding_mode());
    _gps.useGpsVertVel = sample.have_vz && _sources.useVelZSource(SourceZ::GPS);
    check_gps_quality();
    store_gps_sample();
}

void NavEKF3_core::readGpsYawData()
{
    constexpr float BEST_ACCURACY_DEG = 5;
    const uint8_t instance = _selection.selected_gps;
    float yaw_deg = 0, accuracy_deg = 0;
    uint32_t time_ms = 0;
    if (_dal.gps().status(instance) >= QX_DAL_GPS::FIX_3D &&
        _dal.gps().gps_yaw_deg(instance, yaw_deg, accuracy_deg, time_ms)) {
        writeEulerYawAngle(radians(yaw_deg), radians(std::fmax(accuracy_deg, BEST_ACCURACY_DEG)), time_ms,
                           rotationOrder::TAIT_BRYAN_321);
    }
}

void NavEKF3_core::writeEulerYawAngle(double yaw_rad, double error_rad, uint32_t time_ms, rotationOrder order)
{
    if (statesInitialised && time_ms - _gps_yaw.yawMeasTime_ms >= sensorIntervalMin_ms) {
        storedYawAng.push({time_ms, yaw_rad, error_rad, order});
        _gps_yaw.yawMeasTime_ms = time_ms;
    }
}

bool NavEKF3_core::setOriginLLH(const Location& origin)
{
    if (_origin.validOrigin || (aiding_mode() == AID_ABSOLUTE && _sources.posXYSource() == SourceXY::GPS)) {
        return false;
    }
    setOrigin(origin);
    return true;
}

/// Keeps the position states small, and with them the error of treating the earth as flat.
void NavEKF3_core::moveEKFOrigin()
{
    const Location below_vehicle = location_at(_states.position.xy());
    const Vector3d shift(below_vehicle.get_distance_NE_ftype(_origin.EKF_origin), 0);
    _origin.EKF_origin = below_vehicle;
    _states.position += shift;
    _output.shift_position_ne(shift.xy());
    _beacons.bcnPosOffsetNED += shift;
    _beacons.locator.receiverPos += shift;
}
