#pragma once

// What the navigation filters know of each sensor during one frame. The data members are written by the frame's feed
// (see dal.h); the filters get const references and use the accessors. Indexes must be inside the arrays.

#include "core/location/location.h"
#include "core/math/vector3.h"

#include <array>
#include <optional>

struct QX_DAL_InertialSensor {
    static constexpr uint8_t MAX_INSTANCES = 3;

    struct Instance {
        Vector3f delta_velocity_ms;
        Vector3f delta_angle_rad;
        float delta_velocity_dt_s = 0;
        float delta_angle_dt_s = 0;
        bool use_accel = false;
        bool use_gyro = false;
        bool has_delta_velocity = false;
        bool has_delta_angle = false;
        Vector3f pos_offset_m; ///< from the body's origin, in body axes
        Vector3f filtered_gyro_rads;
        Vector3f filtered_accel_mss;
    };

    uint16_t get_loop_rate_hz() const { return loop_rate_hz; }
    float get_loop_delta_t() const { return loop_delta_t_s; }
    uint8_t get_primary_gyro() const { return primary_gyro; }
    uint8_t get_primary_accel() const { return primary_accel; }
    uint8_t get_accel_count() const { return accel_count; }
    uint8_t get_gyro_count() const { return gyro_count; }

    bool use_accel(uint8_t i) const { return instances[i].use_accel; }
    bool use_gyro(uint8_t i) const { return instances[i].use_gyro; }
    const Vector3f& get_imu_pos_offset(uint8_t i) const { return instances[i].pos_offset_m; }

    /// Low-passed at 20 Hz.
    const Vector3f& get_gyro(uint8_t i) const { return instances[i].filtered_gyro_rads; }
    const Vector3f& get_accel(uint8_t i) const { return instances[i].filtered_accel_mss; }

    /// These two fill their outputs whatever they answer.
    bool get_delta_velocity(uint8_t i, Vector3f& delta_ms, float& dt_s) const
    {
        delta_ms = instances[i].delta_velocity_ms;
        dt_s = instances[i].delta_velocity_dt_s;
        return instances[i].has_delta_velocity;
    }
    bool get_delta_angle(uint8_t i, Vector3f& delta_rad, float& dt_s) const
    {
        delta_rad = instances[i].delta_angle_rad;
        dt_s = instances[i].delta_angle_dt_s;
        return instances[i].has_delta_angle;
    }

    /// Moves the filtered rate and acceleration of sensor `i` toward its deltas. For the feed, once a frame.
    void update_filtered(uint8_t i);

    uint16_t loop_rate_hz = 0;
    float loop_delta_t_s = 0;
    uint8_t primary_gyro = 0;
    uint8_t primary_accel = 0;
    uint8_t accel_count = 0;
    uint8_t gyro_count = 0;
    std::array<Instance, MAX_INSTANCES> instances{};
    float filter_alpha = 0;
};

struct QX_DAL_Baro {
    static constexpr uint8_t MAX_INSTANCES = 3;

    struct Instance {
        uint32_t last_update_ms = 0;
        float altitude_m = 0; ///< negative under water
        bool healthy = false;
    };

    uint8_t get_primary() const { return primary; }
    uint8_t num_instances() const { return count; }
    uint32_t get_last_update(uint8_t i) const { return instances[i].last_update_ms; }
    float get_altitude(uint8_t i) const { return instances[i].altitude_m; }
    bool healthy(uint8_t i) const { return instances[i].healthy; }

    /// Makes the live barometers read zero here.
    void update_calibration() const;

    uint8_t primary = 0;
    uint8_t count = 0;
    std::array<Instance, MAX_INSTANCES> instances{};
};

struct QX_DAL_GPS {
    /// Two receivers and their blend.
    static constexpr uint8_t MAX_INSTANCES = 3;

    /// The front end's fix status; higher values are kinds of 3D fix.
    enum Status : uint8_t { NO_GPS = 0, NO_FIX = 1, FIX_2D = 2, FIX_3D = 3 };

    struct Instance {
        uint8_t status = NO_GPS;
        uint8_t num_sats = 0;
        uint16_t hdop = 0; ///< hundredths
        uint32_t last_message_time_ms = 0;
        int32_t lat = 0; ///< 1e-7 degree
        int32_t lng = 0;
        int32_t alt_cm = 0;
        Vector3f velocity_ms; ///< north, east, down
        Vector3f antenna_offset_m;
        float lag_s = 0;
        float speed_accuracy_ms = 0;
        float horizontal_accuracy_m = 0;
        float vertical_accuracy_m = 0;
        float yaw_deg = 0;
        float yaw_accuracy_deg = 0;
        uint32_t yaw_time_ms = 0;
        bool has_vertical_velocity = false;
        bool has_lag = false;
        bool has_speed_accuracy = false;
        bool has_horizontal_accuracy = false;
        bool has_vertical_accuracy = false;
        bool has_yaw = false;
    };

    uint8_t num_sensors() const { return count; }
    uint8_t primary_sensor() const { return primary; }
    uint8_t status(uint8_t i) const { return instances[i].status; }
    uint8_t num_sats(uint8_t i) const { return instances[i].num_sats; }
    uint16_t get_hdop(uint8_t i) const { return instances[i].hdop; }
    uint32_t last_message_time_ms(uint8_t i) const { return instances[i].last_message_time_ms; }
    const Vector3f& velocity(uint8_t i) const { return instances[i].velocity_ms; }
    const Vector3f& get_antenna_offset(uint8_t i) const { return instances[i].antenna_offset_m; }
    bool have_vertical_velocity(uint8_t i) const { return instances[i].has_vertical_velocity; }

    /// With an absolute altitude.
    Location location(uint8_t i) const
    {
        return Location(instances[i].lat, instances[i].lng, instances[i].alt_cm, Location::AltFrame::ABSOLUTE);
    }

    /// These five fill their outputs whatever they answer; true means that the receiver reports the value.
    bool get_lag(uint8_t i, float& lag_s) const
    {
        lag_s = instances[i].lag_s;
        return instances[i].has_lag;
    }
    bool speed_accuracy(uint8_t i, float& accuracy_ms) const
    {
        accuracy_ms = instances[i].speed_accuracy_ms;
        return instances[i].has_speed_accuracy;
    }
    bool horizontal_accuracy(uint8_t i, float& accuracy_m) const
    {
        accuracy_m = instances[i].horizontal_accuracy_m;
        return instances[i].has_horizontal_accuracy;
    }
    bool vertical_accuracy(uint8_t i, float& accuracy_m) const
    {
        accuracy_m = instances[i].vertical_accuracy_m;
        return instances[i].has_vertical_accuracy;
    }
    bool gps_yaw_deg(uint8_t i, float& yaw_deg, float& accuracy_deg, uint32_t& time_ms) const
    {
        yaw_deg = instances[i].yaw_deg;
        accuracy_deg = instances[i].yaw_accuracy_deg;
        time_ms = instances[i].yaw_time_ms;
        return instances[i].has_yaw;
    }

    uint8_t count = 0;
    uint8_t primary = 0;
    std::array<Instance, MAX_INSTANCES> instances{};
};

/// The compasses in priority order.
struct QX_DAL_Compass {
    static constexpr uint8_t MAX_INSTANCES = 3;

    struct Instance {
        uint32_t last_update_us = 0;
        Vector3f offsets_mgauss;
        Vector3f field_mgauss; ///< corrected, in body axes
        bool use_for_yaw = false;
        bool healthy = false;
        bool has_scale_factor = false;
    };

    float get_declination() const { return declination_rad; }
    uint8_t get_count() const { return count; }
    uint8_t get_num_enabled() const { return num_enabled; }
    uint8_t get_first_usable() const { return first_usable; }
    bool auto_declination_enabled() const { return auto_declination; }
    bool consistent() const { return is_consistent; }

    /// The filters are never told that the compass is learning its offsets.
    bool learn_offsets_enabled() const { return false; }

    uint32_t last_update_usec(uint8_t i) const { return instances[i].last_update_us; }
    const Vector3f& get_offsets(uint8_t i) const { return instances[i].offsets_mgauss; }
    const Vector3f& get_field(uint8_t i) const { return instances[i].field_mgauss; }
    bool use_for_yaw(uint8_t i) const { return instances[i].use_for_yaw; }
    bool healthy(uint8_t i) const { return instances[i].healthy; }
    bool have_scale_factor(uint8_t i) const { return instances[i].has_scale_factor; }

    float declination_rad = 0;
    uint8_t count = 0;
    uint8_t num_enabled = 0;
    uint8_t first_usable = 0;
    bool auto_declination = false;
    bool is_consistent = false;
    std::array<Instance, MAX_INSTANCES> instances{};
};

/// Speed through the surrounding fluid: on this vehicle, the water.
struct QX_DAL_Airspeed {
    static constexpr uint8_t MAX_INSTANCES = 2;

    struct Instance {
        float airspeed_ms = 0;
        uint32_t last_update_ms = 0;
        bool healthy = false;
        bool use = false;
    };

    uint8_t get_primary() const { return primary; }
    uint8_t get_num_sensors() const { return count; }
    float get_airspeed(uint8_t i) const { return instances[i].airspeed_ms; }
    uint32_t last_update_ms(uint8_t i) const { return instances[i].last_update_ms; }
    bool healthy(uint8_t i) const { return instances[i].healthy; }
    bool use(uint8_t i) const { return instances[i].use; }

    uint8_t primary = 0;
    uint8_t count = 0;
    std::array<Instance, MAX_INSTANCES> instances{};
};

/// Positions are north, east and down from the beacon system's origin.
struct QX_DAL_Beacon {
    static constexpr uint8_t MAX_INSTANCES = 4;

    struct Instance {
        uint32_t last_update_ms = 0;
        Vector3f position_m;
        float distance_m = 0;
        bool healthy = false;
    };

    uint8_t count() const { return beacon_count; }
    bool enabled() const { return is_enabled; }
    uint32_t beacon_last_update_ms(uint8_t i) const { return instances[i].last_update_ms; }
    const Vector3f& beacon_position(uint8_t i) const { return instances[i].position_m; }
    float beacon_distance(uint8_t i) const { return instances[i].distance_m; }
    bool beacon_healthy(uint8_t i) const { return instances[i].healthy; }

    /// These two fill their outputs whatever they answer.
    bool get_vehicle_position_ned(Vector3f& position_m, float& accuracy_m) const
    {
        position_m = vehicle_position_m;
        accuracy_m = vehicle_accuracy_m;
        return has_vehicle_position;
    }
    bool get_origin(Location& location) const
    {
        location = origin;
        return has_origin;
    }

    uint8_t beacon_count = 0;
    bool is_enabled = false;
    bool has_vehicle_position = false;
    bool has_origin = false;
    Vector3f vehicle_position_m;
    float vehicle_accuracy_m = 0;
    Location origin;
    std::array<Instance, MAX_INSTANCES> instances{};
};

struct QX_DAL_RangeFinder {
    static constexpr uint8_t MAX_INSTANCES = 10;
    static constexpr Rotation DOWNWARD = Rotation::PITCH_270;

    /// The front end's status of a sensor that has a valid range.
    static constexpr uint8_t STATUS_GOOD = 4;

    struct Instance {
        Rotation orientation() const { return facing; }
        uint8_t status() const { return status_value; }
        uint16_t distance_cm() const { return range_cm; }
        const Vector3f& get_pos_offset() const { return pos_offset_m; }

        Vector3f pos_offset_m;
        uint16_t range_cm = 0;
        Rotation facing{};
        uint8_t status_value = 0;
    };

    /// A frame holds these two for DOWNWARD only. Asking for another orientation is an internal error, and is answered
    /// by the live sensors.
    int16_t ground_clearance_cm_orient(Rotation orientation) const;
    int16_t max_distance_cm_orient(Rotation orientation) const;

    bool has_orientation(Rotation orientation) const;

    /// Null when there is no such sensor.
    const Instance* get_backend(uint8_t i) const;

    int16_t ground_clearance_cm = 0;
    int16_t max_distance_cm = 0;
    uint8_t count = 0;
    std::array<Instance, MAX_INSTANCES> instances{};
};

struct QX_DAL_VisualOdom {
    bool healthy() const { return is_healthy; }
    bool enabled() const { return is_enabled; }
    uint32_t get_delay_ms() const { return delay_ms; }
    const Vector3f& get_pos_offset() const { return pos_offset_m; }

    /// Asks the live sensor to shift its output onto the vehicle's estimated position.
    void align_position_to_ahrs(bool align_xy, bool align_z) const;

    Vector3f pos_offset_m;
    uint32_t delay_ms = 0;
    bool is_healthy = false;
    bool is_enabled = false;
};
