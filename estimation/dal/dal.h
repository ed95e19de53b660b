#pragma once

#include "core/math/quaternion.h"
#include "estimation/dal/sensors.h"

#include <cstddef>

/// The data-access layer: the only road by which the navigation filters see the vehicle and its sensors. It holds one
/// snapshot, the frame, which changes once per inertial sample, so that every lane of both filters works on the same
/// inputs. A Feed fills the frame from the live vehicle and records it for replay; without one the frame is whatever
/// was written into snapshot(), which is how the filters run on their own. Main thread only.
class QX_DAL {
public:
    /// The filter calls that used a frame. Logged as a bit mask.
    enum class FrameType : uint8_t {
        InitialiseFilterEKF2 = 1 << 0,
        UpdateFilterEKF2 = 1 << 1,
        InitialiseFilterEKF3 = 1 << 2,
        UpdateFilterEKF3 = 1 << 3,
        LogWriteEKF2 = 1 << 4,
        LogWriteEKF3 = 1 << 5,
    };

    /// A command given to a filter. Logged.
    enum class Event : uint8_t {
        resetGyroBias = 0,
        resetHeightDatum = 1,
        setTerrainHgtStable = 9,
        unsetTerrainHgtStable = 10,
        requestYawReset = 11,
        checkLaneSwitch = 12,
    };

    enum class EKFType : uint8_t { EKF2 = 0, EKF3 = 1 };
    enum class Memory_Type : uint8_t { DMA_SAFE = 0, FAST = 1 };

    /// The AHRS's vehicle class for something that drives on the ground.
    static constexpr uint8_t VEHICLE_CLASS_GROUND = 1;

    struct VehicleState {
        Location home;
        float eas2tas = 0; ///< true over equivalent airspeed
        uint32_t available_memory = 0;
        uint32_t time_flying_ms = 0;
        Vector3f trim_rad;
        Matrix3f rotation_vehicle_body_to_autopilot_body = Matrix3f::identity();
        uint8_t vehicle_class = 0;
        bool armed = false;
        bool ahrs_has_compass = false;
        bool fly_forward = false;
        bool airspeed_sensor_enabled = false;
        bool opticalflow_enabled = false;
        bool wheelencoder_enabled = false;
        bool takeoff_expected = false;
        bool touchdown_expected = false;
    };

    /// One frame. The optional sensors are there from the first frame or not at all.
    struct Snapshot {
        uint64_t time_us = 0;
        VehicleState vehicle;
        QX_DAL_InertialSensor ins;
        QX_DAL_Baro baro;
        QX_DAL_GPS gps;
        QX_DAL_Compass compass;
        std::optional<QX_DAL_Airspeed> airspeed;
        std::optional<QX_DAL_RangeFinder> rangefinder;
        std::optional<QX_DAL_Beacon> beacon;
        std::optional<QX_DAL_VisualOdom> visualodom;
    };

    /// Position (north, east, down) and attitude from an external navigation system.
    struct ExtNavPose {
        Vector3f position_m;
        Quaternion attitude;
        float position_error_m = 0;
        float angle_error_rad = 0;
        uint32_t time_ms = 0;
        uint16_t delay_ms = 0;
        uint32_t reset_time_ms = 0; ///< changes when the external system's position jumps
    };

    struct ExtNavVelocity {
        Vector3f velocity_ms; ///< north, east, down
        float error_ms = 0;
        uint32_t time_ms = 0;
        uint16_t delay_ms = 0;
    };

    /// Motion over one interval, in body axes.
    struct BodyOdometry {
        float quality = 0; ///< 0 to 100
        Vector3f delta_position_m;
        Vector3f delta_angle_rad;
        float delta_time_s = 0;
        uint32_t time_ms = 0;
        uint16_t delay_ms = 0;
        Vector3f sensor_offset_m;
    };

    /// The live side of the layer: the sensors, the clock and the replay log. This base has none of them.
    class Feed {
    public:
        virtual ~Feed() = default;

        /// Refreshes the snapshot if there is a new inertial sample; otherwise the caller joins the current frame.
        virtual void start_frame(FrameType, Snapshot&) {}
        virtual bool ekf_low_time_remaining(EKFType, uint8_t /*core*/) { return false; }

        virtual void record_event(EKFType, Event) {}
        virtual void record_origin(EKFType, const Location&) {}
        virtual void record_pose(const ExtNavPose&) {}
        virtual void record_velocity(const ExtNavVelocity&) {}
        virtual void record_odometry(const BodyOdometry&) {}

        virtual void set_takeoff_expected() {}
        virtual void update_baro_calibration() {}
        virtual void align_visual_odometry(bool /*align_xy*/, bool /*align_z*/) {}
        virtual int16_t ground_clearance_cm(Rotation) const { return 0; }
        virtual int16_t max_distance_cm(Rotation) const { return 0; }
    };

    QX_DAL() = default;
    QX_DAL(const QX_DAL&) = delete;
    QX_DAL& operator=(const QX_DAL&) = delete;

    /// The feed must outlive its use; null detaches it.
    void attach(Feed* feed) { _feed = feed != nullptr ? feed : &_no_feed; }
    Feed& feed() { return *_feed; }
    Snapshot& snapshot() { return _frame; }

    /// Every filter call that reads the frame begins with this.
    void start_frame(FrameType type) { _feed->start_frame(type, _frame); }

    /// True when a third of the loop period has gone by since the inertial sample.
    bool ekf_low_time_remaining(EKFType type, uint8_t core) { return _feed->ekf_low_time_remaining(type, core); }

    /// The time at which the frame was taken.
    uint64_t micros64() const { return _frame.time_us; }
    uint32_t micros() const { return uint32_t(_frame.time_us); }
    uint32_t millis() const { return uint32_t(_frame.time_us / 1000); }

    uint32_t get_time_flying_ms() const { return _frame.vehicle.time_flying_ms; }
    bool get_armed() const { return _frame.vehicle.armed; }
    uint32_t available_memory() const { return _frame.vehicle.available_memory; }
    const Vector3f& get_trim() const { return _frame.vehicle.trim_rad; }
    uint8_t get_vehicle_class() const { return _frame.vehicle.vehicle_class; }
    float get_EAS2TAS() const { return _frame.vehicle.eas2tas; }
    bool get_fly_forward() const { return _frame.vehicle.fly_forward; }
    bool get_takeoff_expected() const { return _frame.vehicle.takeoff_expected; }
    bool get_touchdown_expected() const { return _frame.vehicle.touchdown_expected; }
    bool airspeed_sensor_enabled() const { return _frame.vehicle.airspeed_sensor_enabled; }
    bool opticalflow_enabled() const { return _frame.vehicle.opticalflow_enabled; }
    bool wheelencoder_enabled() const { return _frame.vehicle.wheelencoder_enabled; }
    const Location& get_home() const { return _frame.vehicle.home; }
    const Matrix3f& get_rotation_vehicle_body_to_autopilot_body() const
    {
        return _frame.vehicle.rotation_vehicle_body_to_autopilot_body;
    }

    const QX_DAL_InertialSensor& ins() const { return _frame.ins; }
    const QX_DAL_Baro& baro() const { return _frame.baro; }
    const QX_DAL_GPS& gps() const { return _frame.gps; }
    const QX_DAL_Compass& compass() const { return _frame.compass; }

    /// Null when the AHRS has no compass to use.
    const QX_DAL_Compass* get_compass() const { return _frame.vehicle.ahrs_has_compass ? &_frame.compass : nullptr; }

    /// Null when the vehicle has no such sensor.
    const QX_DAL_RangeFinder* rangefinder() const { return present(_frame.rangefinder); }
    const QX_DAL_Airspeed* airspeed() const { return present(_frame.airspeed); }
    const QX_DAL_Beacon* beacon() const { return present(_frame.beacon); }
    const QX_DAL_VisualOdom* visualodom() const { return present(_frame.visualodom); }

    /// Tells the live AHRS; a later frame shows it.
    void set_takeoff_expected() { _feed->set_takeoff_expected(); }

    /// What reaches the filters from outside a frame is recorded for replay by these.
    void log_event2(Event event) { _feed->record_event(EKFType::EKF2, event); }
    void log_event3(Event event) { _feed->record_event(EKFType::EKF3, event); }
    void log_SetOriginLLH2(const Location& origin) { _feed->record_origin(EKFType::EKF2, origin); }
    void log_SetOriginLLH3(const Location& origin) { _feed->record_origin(EKFType::EKF3, origin); }
    void writeExtNavData(const ExtNavPose& pose) { _feed->record_pose(pose); }
    void writeExtNavVelData(const ExtNavVelocity& velocity) { _feed->record_velocity(velocity); }
    void writeBodyFrameOdom(const BodyOdometry& odometry) { _feed->record_odometry(odometry); }

    /// The number under which a lane's records are logged.
    uint8_t logging_core(uint8_t core) const { return core; }

    /// Zero-filled memory, or null. Give it back with free_type().
    static void* malloc_type(size_t size, Memory_Type type);
    static void free_type(void* memory, size_t size, Memory_Type type);

    /// The platform's bounded formatter.
    [[gnu::format(printf, 3, 4)]] static int snprintf(char* buffer, size_t size, const char* format, ...);

private:
    template <typename Sensor>
    static const Sensor* present(const std::optional<Sensor>& sensor)
    {
        return sensor ? &*sensor : nullptr;
    }

    Snapshot _frame;
    Feed _no_feed;
    Feed* _feed = &_no_feed;
};

namespace QX {
QX_DAL& dal();
}
