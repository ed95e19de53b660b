#pragma once

#include "estimation/dal/dal.h"
#include "tests/support/clock.h"

#include <deque>
#include <random>

namespace test {

/// Where the vehicle really is: north, east and down from `SimulatedDive::START`.
struct Truth {
    QuaternionD attitude;
    Vector3d velocity;
    Vector3d position;
    Vector3d body_rate;

    Vector3d body_velocity() const { return attitude.inverse() * velocity; }
};

/// The sensors aboard, beside the depth sensor.
struct Equipment {
    uint16_t loop_rate_hz = 200;
    uint8_t imus = 1;
    uint8_t compasses = 1;
    bool gps = false;
    bool rangefinder = false;
    bool airspeed = false;
    bool beacons = false;
    bool visual_odom = false;
};

/// A vehicle that moves as the test steers it, and its sensors: each with its own rate, delay and noise. They are
/// written straight into QX::dal(), so a filter runs on them with no sensor library. The noise is the same in every
/// run.
class SimulatedDive {
public:
    static constexpr Location START{435'000'000, 52'000'000, 1200, Location::AltFrame::ABSOLUTE};

    explicit SimulatedDive(const Equipment& equipment = {});

    /// Advances the vehicle, the clock and the snapshot by one inertial sample.
    void step();

    /// Puts the vehicle somewhere, before a filter starts.
    void place(const Vector3d& euler_deg, const Vector3d& position_m = {});

    void set_armed(bool armed);

    const Truth& truth() const { return _history.back(); }
    const Truth& truth_before(Duration delay) const;
    QX_DAL::Snapshot& frame() { return QX::dal().snapshot(); }
    Duration sample_time() const { return Duration(1'000'000 / _equipment.loop_rate_hz); }
    uint32_t now_ms() const { return QX::dal().millis(); }

    /// True for one sample in every `period`.
    bool every(Duration period) const { return _time % period < sample_time(); }

    double noise(double deviation) { return deviation * _gaussian(_random); }
    Vector3d noise3(double deviation);

    /// What a downward camera sees without the vehicle's own rotation, in rad/s.
    Vector2d flow_at(const Truth& then) const;

    /// The vehicle turns at this rate, and approaches this velocity as fast as the acceleration allows.
    Vector3d body_rate_rads;
    Vector3d target_velocity_ms;
    double max_accel_mss = 0.3;

    Vector3d earth_field_gauss{0.23, 0, 0.41};
    Vector2d current_ms;
    double terrain_down_m = 20;

    /// Added to what the sensors read.
    struct Errors {
        std::array<Vector3d, 3> gyro_rads{};
        std::array<Vector3d, 3> accel_mss{};
        std::array<Vector3d, 3> compass_gauss{};
        double depth_m = 0;
        Vector3d gps_m;
        Vector2d beacon_frame_m;
    } errors;

    bool gps_reports = true;
    bool gps_reports_yaw = false;

private:
    void move(double dt_s);
    void sense_depth_and_field();
    void sense_gps();
    void sense_surroundings();
    void sense_beacon(QX_DAL_Beacon& beacons);
    double range_at(const Truth& then) const;

    const Equipment _equipment;
    std::deque<Truth> _history{1};
    Duration _time = 6s;
    Duration _armed_at{};
    std::mt19937 _random{1};
    std::normal_distribution<double> _gaussian;
};

/// The largest errors of an estimate over a stretch of a dive. A NaN stays.
struct WorstErrors {
    void add(const Truth& truth, const Quaternion& attitude, const Vector3f& velocity, const Vector3f& position);

    double tilt_deg = 0;
    double heading_deg = 0;
    double depth_m = 0;
    double position_m = 0; ///< horizontal
    double velocity_ms = 0;
};

} // namespace test
