#pragma once

#include <atomic>
#include <cstddef>

#include "core/location/location.h"
#include "core/math/quaternion.h"
#include "core/param/param.h"
#include "platform/hal/semaphore.h"
#include "sensors/positioning/external_ahrs/sensor_data.h"

class QX_ExternalAHRS_backend;
struct nav_filter_status;
enum mavlink_channel_t : uint8_t;

/// An inertial navigation unit on a serial port. Its solution can stand in for the vehicle's own estimator, and its raw
/// measurements join those of the vehicle's own sensors. Any thread.
class QX_ExternalAHRS {
public:
    QX_HAS_PARAMS(QX_ExternalAHRS);

    using baro_data_message_t = ExternalAHRS::baro_data_message_t;
    using mag_data_message_t = ExternalAHRS::mag_data_message_t;
    using ins_data_message_t = ExternalAHRS::ins_data_message_t;
    using gps_data_message_t = ExternalAHRS::gps_data_message_t;

    /// EAHRS_TYPE.
    enum class Type : int8_t { NONE = 0, VECTORNAV = 1 };

    /// The unit's latest solution, in its own axes.
    struct state_t {
        mutable HAL_Semaphore semaphore; ///< Guards the rest.
        Vector3f accel;                  ///< m/s/s.
        Vector3f gyro;                   ///< rad/s.
        Quaternion quaternion;
        Location location;
        Vector3f velocity; ///< North, east, down, m/s.
        Location origin;
        bool have_quaternion = false;
        bool have_origin = false;
        bool have_location = false;
        bool have_velocity = false;
    };

    QX_ExternalAHRS();

    /// Null in a program that has no such front end.
    static QX_ExternalAHRS* get_singleton() { return _singleton; }

    /// Starts the driver. Call before the other sensors start: they ask `get_port` whether to expect its measurements.
    void init();

    /// Reads what the port holds, so that the caller need not wait for the driver's own thread.
    void update();

    /// The number of the unit's serial port; negative without a unit.
    int8_t get_port() const;
    /// EAHRS_RATE: the solutions and IMU samples that the unit is asked for each second.
    uint16_t get_rate() const;

    bool healthy() const;
    bool initialised() const;
    /// False, with the reason in `failure`, when the vehicle should not be armed on this unit.
    bool pre_arm_check(char* failure, size_t size) const;
    void get_filter_status(nav_filter_status& status) const;
    /// Sends EKF_STATUS_REPORT.
    void send_status_report(mavlink_channel_t channel) const;

    /// These are false until the unit has given the value.
    bool get_quaternion(Quaternion& attitude) const;
    bool get_origin(Location& origin) const;
    bool get_location(Location& location) const;
    bool get_velocity_NED(Vector3f& velocity_ms) const;
    bool get_speed_down(float& down_ms) const;

    /// North and east, m/s.
    Vector2f get_groundspeed_vector() const;
    Vector3f get_gyro() const;
    Vector3f get_accel() const;

private:
    template <typename T>
    bool copy_if_known(const T& value, const bool& known, T& out) const;

    static inline QX_ExternalAHRS* _singleton = nullptr;

    QX_ParamInt8 _type;
    QX_ParamInt16 _rate_hz;
    state_t _state;
    /// Never deleted, since its thread runs for the life of the process.
    std::atomic<QX_ExternalAHRS_backend*> _backend{nullptr};
};

namespace QX {

inline QX_ExternalAHRS& externalAHRS()
{
    return *QX_ExternalAHRS::get_singleton();
}

} // namespace QX
