#pragma once

#include "core/math/quaternion.h"
#include "estimation/ekf_common/nav_filter_status.h"
#include "estimation/ekf_common/resets.h"
#include "estimation/ekf_common/shared.h"

#include <array>
#include <new>
#include <optional>
#include <span>

enum mavlink_channel_t : uint8_t;

namespace ekf {

class Lane;

/// The number in a filter's name.
enum class Generation : uint8_t { EKF2 = 2, EKF3 = 3 };

/// What NavEKF2 and NavEKF3 have in common. A filter runs one lane for each selected IMU, keeps the best of them
/// primary, and answers from that one. It sees the vehicle only through QX::dal(). Main thread, or under the AHRS's
/// lock.
///
/// Earth axes are north, east and down from the origin; units are SI unless stated. A query's `instance` names a lane,
/// and any number that names none (-1 by convention) means the primary. While there are no lanes, queries answer false
/// or 0 and leave their outputs alone.
class FrontEnd {
public:
    static constexpr uint8_t MAX_LANES = 3;

    FrontEnd(const FrontEnd&) = delete;
    FrontEnd& operator=(const FrontEnd&) = delete;

    /// Asks the lanes to take their yaw from the Gaussian-sum estimator.
    void requestYawReset();

    /// Forgets the gyro biases, after the gyros have been calibrated.
    void resetGyroBias();

    /// Makes the present height zero. False when a lane refuses: off the ground, or on rangefinder height.
    bool resetHeightDatum();

    /// Says whether the ground below is level enough to take the height from the rangefinder.
    void setTerrainHgtStable(bool stable);

    /// Sets and saves the ALT_M_NSE parameter.
    void set_baro_alt_noise(float noise_m) { _common_params.baro_noise_m.set_and_save(noise_m); }

    /// Refused when GNSS is the position source, and when there is an origin already.
    bool setOriginLLH(const Location& origin);

    /// Measurements from an external navigation system, in earth axes from the origin. A change of `reset_time_ms` says
    /// that its position has jumped. What is not finite is dropped.
    void writeExtNavData(const Vector3f& position_m, const Quaternion& attitude, float position_error_m,
                         float angle_error_rad, uint32_t time_ms, uint16_t delay_ms, uint32_t reset_time_ms);
    void writeExtNavVelData(const Vector3f& velocity_ms, float error_ms, uint32_t time_ms, uint16_t delay_ms);

    /// Sends EKF_STATUS_REPORT.
    void send_status_report(mavlink_channel_t chan) const;

    uint8_t activeCores() const { return _lane_count; }
    /// IMU frames in one prediction step, as taken at the last start.
    uint8_t frames_per_prediction() const { return _frames_per_prediction; }

    /// Null while there are no lanes.
    const Lane* lane(int8_t instance) const;

    /// The primary lane and the gyro that it uses; -1 while there are no lanes.
    int8_t getPrimaryCoreIndex() const;
    int8_t getPrimaryCoreIMUIndex() const;

    bool healthy() const;
    bool use_compass() const;
    virtual bool configuredToUseGPSForPosXY() const = 0;

    /// Both are cleared while there are no lanes. Any bit in `faults` makes the solution unusable.
    void getFilterFaults(int8_t instance, uint16_t& faults) const;
    void getFilterStatus(int8_t instance, nav_filter_status& status) const;

    /// The vehicle's attitude: that of the autopilot, less the trim.
    void getEulerAngles(int8_t instance, Vector3f& eulers_rad) const;
    void getRotationBodyToNED(Matrix3f& rotation) const;
    void getQuaternionBodyToNED(int8_t instance, Quaternion& attitude) const;

    /// The autopilot's attitude.
    void getQuaternion(int8_t instance, Quaternion& attitude) const;

    void getVelNED(int8_t instance, Vector3f& velocity_ms) const;

    /// A down velocity that agrees with the change of getPosD(), which that of getVelNED() need not.
    float getPosDownDerivative(int8_t instance) const;

    /// These four write their best guess even when they answer false.
    bool getPosNE(int8_t instance, Vector2f& position_m) const;
    bool getPosD(int8_t instance, float& down_m) const;
    bool getLLH(Location& location) const;
    bool getHAGL(float& height_above_terrain_m) const;

    bool getOriginLLH(int8_t instance, Location& origin) const;

    /// Measurement minus truth.
    void getGyroBias(int8_t instance, Vector3f& bias_rads) const;

    /// The motion of the surrounding fluid; zero until it has been estimated.
    bool getWind(int8_t instance, Vector3f& wind_ms) const;

    /// The velocity through the fluid in body axes; false unless the wind is being estimated.
    bool getAirSpdVec(int8_t instance, Vector3f& velocity_ms) const;

    /// The earth's field, and the vehicle's own in body axes.
    void getMagNED(int8_t instance, Vector3f& field_mgauss) const;
    void getMagXYZ(int8_t instance, Vector3f& field_mgauss) const;

    /// True when some lane has learned better offsets for the compass.
    bool getMagOffsets(uint8_t compass, Vector3f& offsets_mgauss) const;

    /// Predicted minus measured; the magnetic ones are in milligauss.
    bool getInnovations(int8_t instance, Vector3f& velocity, Vector3f& position, Vector3f& mag, float& airspeed,
                        float& yaw) const;

    /// Each innovation as a fraction of its gate, and in `offset_m` the last horizontal position reset.
    bool getVariances(int8_t instance, float& velocity, float& position, float& height, Vector3f& mag, float& airspeed,
                      Vector2f& offset_m) const;

    /// What navigating by optical flow allows; otherwise 400 m/s and a gain of 1, and no height limit.
    void getEkfControlLimits(float& ground_speed_limit_ms, float& velocity_gain_scale) const;
    bool getHeightControlLimit(float& height_m) const;

    /// The time in ms of the last jump in an output, 0 if there has been none, and its size. For all but the velocity,
    /// a lane switch counts as a jump, whose size is reported during one inertial sample only.
    uint32_t getLastYawResetAngle(float& change_rad);
    uint32_t getLastPosNorthEastReset(Vector2f& change_m);
    uint32_t getLastPosDownReset(float& change_m);
    uint32_t getLastVelNorthEastReset(Vector2f& change_ms) const;

protected:
    static constexpr int8_t PRIMARY = -1;

    /// How long the primary must have been healthy before lanes are compared.
    static constexpr uint64_t SELECTION_DELAY_US = 10'000'000;

    /// A lane that is asked to take over must have a lower error score than this.
    static constexpr float WORST_ACCEPTED_SCORE = 0.9f;

    enum class Creation : uint8_t { DONE, NO_IMU, NO_ROOM, ALLOCATION_FAILED };

    /// The two need not have been constructed yet.
    FrontEnd(Generation generation, SharedState& shared, CommonParameters& params)
        : _generation(generation), _common(shared), _common_params(params)
    {
    }
    ~FrontEnd() { destroy_lanes(); }

    template <typename Core, typename Shared>
    Creation construct_lanes(Shared& shared)
    {
        const Creation result = reserve_lanes(sizeof(Core));
        for (uint8_t i = 0; i < _lane_count; i++) {
            _lanes[i] = new (static_cast<Core*>(_memory) + i) Core(shared);
        }
        return result;
    }

    bool has_lanes() const { return _lane_count > 0; }
    std::span<Lane* const> lanes() const { return {_lanes.data(), _lane_count}; }

    bool take_timing(double target_step_s);
    /// For a filter that counts its prediction step in IMU frames by its own rule.
    void set_frames_per_prediction(uint8_t frames) { _frames_per_prediction = frames; }
    void destroy_lanes();
    bool start_lanes();
    std::array<bool, MAX_LANES> run_lanes();
    bool selection_has_started();
    std::optional<bool> is_fitter(uint8_t candidate, uint8_t current) const;
    bool takes_switch_request();
    void make_primary(uint8_t new_primary);
    bool lanes_are_healthy(char* failure, uint8_t failure_size) const;
    bool takes_log_request();

    std::array<Lane*, MAX_LANES> _lanes{};
    std::array<uint8_t, MAX_LANES> _imu_of_lane{};
    uint8_t _lane_count = 0;
    uint8_t _primary = 0;

private:
    struct SwitchResets {
        LaneSwitchReset<double> yaw;
        LaneSwitchReset<Vector2d> position_ne;
        LaneSwitchReset<double> position_down;
    };

    Creation reserve_lanes(size_t lane_size);
    uint32_t now_ms() const { return uint32_t(_common.imuSampleTime_us / 1000); }

    const Generation _generation;
    SharedState& _common;
    CommonParameters& _common_params;

    void* _memory = nullptr; ///< holds the lanes
    size_t _memory_size = 0;
    uint8_t _frames_per_prediction = 0;
    SwitchResets _switch_resets;
    bool _selection_started = false;
    uint64_t _last_unhealthy_us = 0;
    uint32_t _last_switch_ms = 0;
    uint64_t _last_logged_us = 0;
};

} // namespace ekf
