/*
 * Keeps the one vehicle object reachable from anywhere and times its current flight; a second
 * object alive at once is a panic.
 */
#include "vehicle/vehicle.h"

#include "platform/hal/system.h"

namespace {

QX_Vehicle* singleton = nullptr;

} // namespace

QX_Vehicle::QX_Vehicle()
{
    if (singleton != nullptr) {
        QX_HAL::panic("Too many Vehicles");
    }
    singleton = this;
}

QX_Vehicle::~QX_Vehicle()
{
    singleton = nullptr;
}

QX_Vehicle* QX_Vehicle::get_singleton()
{
    return singleton;
}

uint32_t QX_Vehicle::get_time_flying_ms() const
{
    return _likely_flying ? QX_HAL::millis() - _flying_since_ms : 0;
}

void QX_Vehicle::set_likely_flying(bool flying)
{
    // Repeated true calls keep the first start time. It is stored before the flag, so a thread
    // that sees the flag newly set does not read an old time.
    if (flying && !_likely_flying) {
        _flying_since_ms = QX_HAL::millis();
    }
    _likely_flying = flying;
}

QX_Vehicle* QX::vehicle()
{
    return singleton;
}
