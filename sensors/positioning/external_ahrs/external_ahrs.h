#pragma once

#include <atomic>

#include "core/param/param.h"
#include "estimation/ahrs/external_unit.h"
#include "platform/hal/semaphore.h"
#include "sensors/positioning/external_ahrs/sensor_data.h"

class QX_ExternalAHRS_backend;

/// An inertial navigation unit on a serial port. Its solution can stand in for the vehicle's own estimator, and its raw
/// measurements join those of the vehicle's own sensors. Any thread.
class QX_ExternalAHRS final : public QX_AHRS_ExternalUnit {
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
    ~QX_ExternalAHRS() override;

    /// Null in a program that has no such front end.
    static QX_ExternalAHRS* get_singleton() { return _singleton; }

    /// Starts the driver. Call before the other sensors start: they ask `get_port` whether to expect its measurements.
    void init();

    /// Reads what the port holds, so that the caller need not wait for the driver's own thread.
    void update() override;

    /// The number of the unit's serial port; negative without a unit.
    int8_t get_port() const;
    /// EAHRS_RATE: the solutions and IMU samples that the unit is asked for each second.
    uint16_t get_rate() const;

    bool healthy() const override;
    bool initialised() const override;
    /// False, with the reason in `failure`, when the vehicle should not be armed on this unit.
    bool pre_arm_check(char* failure, uint8_t size) const override;
    void get_filter_status(nav_filter_status& status) const override;
    /// Sends EKF_STATUS_REPORT.
    void send_status_report(mavlink_channel_t channel) const override;

    /// These are false until the unit has given the value.
    bool get_quaternion(Quaternion& attitude) const override;
    bool get_origin(Location& origin) const override;
    bool get_location(Location& location) const override;
    bool get_velocity_NED(Vector3f& velocity_ms) const override;
    bool get_speed_down(float& down_ms) const override;

    /// North and east, m/s.
    Vector2f get_groundspeed_vector() const override;
    Vector3f get_gyro() const override;
    Vector3f get_accel() const override;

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
