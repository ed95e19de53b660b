/*
 * Holds the parameters and the latest solution of an external navigation unit, and passes requests
 * on to the driver that init creates for the chosen type. The driver writes the solution into
 * _state from its reader, and the getters copy it out under the state's semaphore. Health, status
 * and arming questions go to the driver itself; without one they get the answers of an absent
 * unit.
 */
#include "sensors/positioning/external_ahrs/external_ahrs.h"

#include <new>

#include "gcs/status_text.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"
#include "sensors/positioning/external_ahrs/drivers/vectornav.h"

namespace {

// Both the default of EAHRS_RATE and its floor.
constexpr int16_t MIN_RATE_HZ = 50;

} // namespace

QX_PARAM_TABLE(QX_ExternalAHRS) = {
    QX_PARAM(1, "_TYPE", _type, Type::NONE).enable_switch(),
    QX_PARAM(2, "_RATE", _rate_hz, MIN_RATE_HZ),
    QX_PARAM_END,
};

QX_ExternalAHRS::QX_ExternalAHRS()
{
    QX_Param::setup_object_defaults(this, var_info);
    _singleton = this;
}

// A started driver keeps references to this object and its state, and its thread does not end, so
// an object with a driver must not be destroyed.
QX_ExternalAHRS::~QX_ExternalAHRS()
{
    _singleton = nullptr;
}

// The pointer is published only once the driver is constructed; until then other threads see no
// unit. An unsupported type leaves it null.
void QX_ExternalAHRS::init()
{
    if (_rate_hz < MIN_RATE_HZ) {
        _rate_hz.set(MIN_RATE_HZ);
    }
    const auto type = _type.as<Type>();
    if (type == Type::VECTORNAV) {
        _backend = new (std::nothrow) QX_ExternalAHRS_VectorNav(*this, _state);
        if (_backend == nullptr) {
            QX_HAL::panic("Failed to allocate ExternalAHRS");
        }
    } else if (type != Type::NONE) {
        send_text(MAV_SEVERITY_INFO, "Unsupported ExternalAHRS type %u", unsigned{static_cast<uint8_t>(type)});
    }
}

void QX_ExternalAHRS::update()
{
    if (QX_ExternalAHRS_backend* backend = _backend) {
        backend->update();
    }
}

int8_t QX_ExternalAHRS::get_port() const
{
    const QX_ExternalAHRS_backend* backend = _backend;
    return backend != nullptr ? backend->get_port() : int8_t{-1};
}

// Applies the floor again, because the parameter may change after init and the driver divides by
// the result: a setting of 0 gives 50.
uint16_t QX_ExternalAHRS::get_rate() const
{
    const int16_t rate_hz = _rate_hz;
    return static_cast<uint16_t>(rate_hz < MIN_RATE_HZ ? MIN_RATE_HZ : rate_hz);
}

bool QX_ExternalAHRS::healthy() const
{
    const QX_ExternalAHRS_backend* backend = _backend;
    return backend != nullptr && backend->healthy();
}

bool QX_ExternalAHRS::initialised() const
{
    const QX_ExternalAHRS_backend* backend = _backend;
    return backend != nullptr && backend->initialised();
}

// Writes to failure only on refusal. Without a driver the base class decides.
bool QX_ExternalAHRS::pre_arm_check(char* failure, uint8_t size) const
{
    const QX_ExternalAHRS_backend* backend = _backend;
    if (backend == nullptr) {
        return QX_AHRS_ExternalUnit::pre_arm_check(failure, size);
    }
    const char* reason = backend->pre_arm_failure();
    if (reason != nullptr) {
        QX_HAL::Util::snprintf(failure, size, "%s", reason);
    }
    return reason == nullptr;
}

// Overwrites the whole of status, so no flag that the caller had set survives.
void QX_ExternalAHRS::get_filter_status(nav_filter_status& status) const
{
    const QX_ExternalAHRS_backend* backend = _backend;
    status = backend != nullptr ? backend->get_filter_status() : nav_filter_status{};
}

void QX_ExternalAHRS::send_status_report(mavlink_channel_t channel) const
{
    if (const QX_ExternalAHRS_backend* backend = _backend) {
        backend->send_status_report(channel);
    }
}

// Takes value and known by reference so that both are read under the semaphore; a flag passed by
// value would be read before the lock. When the value is unknown, out is left untouched.
template <typename T>
bool QX_ExternalAHRS::copy_if_known(const T& value, const bool& known, T& out) const
{
    WITH_SEMAPHORE(_state.semaphore);
    if (known) {
        out = value;
    }
    return known;
}

bool QX_ExternalAHRS::get_quaternion(Quaternion& attitude) const
{
    return copy_if_known(_state.quaternion, _state.have_quaternion, attitude);
}

bool QX_ExternalAHRS::get_origin(Location& origin) const
{
    return copy_if_known(_state.origin, _state.have_origin, origin);
}

bool QX_ExternalAHRS::get_location(Location& location) const
{
    return copy_if_known(_state.location, _state.have_location, location);
}

bool QX_ExternalAHRS::get_velocity_NED(Vector3f& velocity_ms) const
{
    return copy_if_known(_state.velocity, _state.have_velocity, velocity_ms);
}

bool QX_ExternalAHRS::get_speed_down(float& down_ms) const
{
    return copy_if_known(_state.velocity.z, _state.have_velocity, down_ms);
}

// Has no way to say that no packet has come yet, unlike get_velocity_NED; the same holds for
// get_gyro and get_accel.
Vector2f QX_ExternalAHRS::get_groundspeed_vector() const
{
    WITH_SEMAPHORE(_state.semaphore);
    return _state.velocity.xy();
}

Vector3f QX_ExternalAHRS::get_gyro() const
{
    WITH_SEMAPHORE(_state.semaphore);
    return _state.gyro;
}

Vector3f QX_ExternalAHRS::get_accel() const
{
    WITH_SEMAPHORE(_state.semaphore);
    return _state.accel;
}
