#pragma once

#include "core/param/param.h"
#include "vehicle/modes.h"

class Location;

/// The vehicle as libraries, scripts and telemetry see it. The libraries that it owns are in CommonVehicle and Dovra,
/// which keeps them out of this header. Main thread or under the scheduler's semaphore, unless noted.
class QX_Vehicle {
public:
    /// Settings that the attitude controller shares with the vehicle.
    struct MultiCopter {
        QX_ParamInt16 angle_max; ///< centidegrees
    };

    enum class ControlOutput : uint8_t {
        Roll = 1,
        Pitch = 2,
        Throttle = 3,
        Yaw = 4,
        Lateral = 5,
        MainSail = 6,
        WingSail = 7,
        Walking_Height = 8,
    };

    QX_Vehicle();
    QX_Vehicle(const QX_Vehicle&) = delete;
    QX_Vehicle& operator=(const QX_Vehicle&) = delete;

    static QX_Vehicle* get_singleton();

    /// False when there is no such mode, or it refuses to start.
    virtual bool set_mode(uint8_t mode, ModeReason reason) = 0;

    // Any thread may ask these.
    virtual uint8_t get_mode() const = 0;
    virtual bool is_crashed() const { return false; }
    ModeReason get_control_mode_reason() const { return control_mode_reason; }
    bool get_likely_flying() const { return _likely_flying; }
    uint32_t get_time_flying_ms() const;

    /// Stops the outputs, saves the parameters and ends the process for its supervisor to restart.
    virtual void reboot(bool hold_in_bootloader) = 0;

    virtual bool get_wp_distance_m(float& /*distance*/) const { return false; }
    virtual bool get_wp_bearing_deg(float& /*bearing*/) const { return false; }
    virtual bool get_wp_crosstrack_error_m(float& /*error*/) const { return false; }

    // Scripts may ask these of any vehicle; one that cannot do them answers false.
    virtual bool start_takeoff(float /*altitude_m*/) { return false; }
    virtual bool set_target_location(const Location&) { return false; }
    virtual bool get_target_location(Location&) { return false; }
    virtual bool set_target_pos_NED(const Vector3<float>& /*position*/, bool /*use_yaw*/, float /*yaw_deg*/,
                                    bool /*use_yaw_rate*/, float /*yaw_rate_dps*/, bool /*yaw_relative*/,
                                    bool /*terrain_alt*/)
    {
        return false;
    }
    virtual bool set_target_posvel_NED(const Vector3<float>& /*position*/, const Vector3<float>& /*velocity*/)
    {
        return false;
    }
    virtual bool set_target_posvelaccel_NED(const Vector3<float>& /*position*/, const Vector3<float>& /*velocity*/,
                                            const Vector3<float>& /*acceleration*/, bool /*use_yaw*/, float /*yaw_deg*/,
                                            bool /*use_yaw_rate*/, float /*yaw_rate_dps*/, bool /*yaw_relative*/)
    {
        return false;
    }
    virtual bool set_target_velocity_NED(const Vector3<float>& /*velocity*/) { return false; }
    virtual bool set_target_velaccel_NED(const Vector3<float>& /*velocity*/, const Vector3<float>& /*acceleration*/,
                                         bool /*use_yaw*/, float /*yaw_deg*/, bool /*use_yaw_rate*/,
                                         float /*yaw_rate_dps*/, bool /*yaw_relative*/)
    {
        return false;
    }
    virtual bool set_target_angle_and_climbrate(float /*roll_deg*/, float /*pitch_deg*/, float /*yaw_deg*/,
                                                float /*climb_rate_ms*/, bool /*use_yaw_rate*/, float /*yaw_rate_dps*/)
    {
        return false;
    }
    virtual bool get_circle_radius(float& /*radius_m*/) { return false; }
    virtual bool set_circle_rate(float /*rate_dps*/) { return false; }
    virtual bool set_steering_and_throttle(float /*steering*/, float /*throttle*/) { return false; }
    virtual bool get_control_output(ControlOutput, float& /*value*/) { return false; }

protected:
    ~QX_Vehicle();

    void set_likely_flying(bool flying);

    std::atomic<ModeReason> control_mode_reason{ModeReason::UNKNOWN};

private:
    std::atomic<bool> _likely_flying{false};
    std::atomic<uint32_t> _flying_since_ms{0};
};

namespace QX {
/// Null in a program that has no vehicle.
QX_Vehicle* vehicle();
} // namespace QX
