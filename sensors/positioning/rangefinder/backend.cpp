#include "sensors/positioning/rangefinder/backend.h"

#include "platform/hal/system.h"

#include <algorithm>

MAV_DISTANCE_SENSOR QX_RangeFinder_Backend::get_mav_distance_sensor_type() const
{
    return switched_off() ? MAV_DISTANCE_SENSOR_UNKNOWN : _get_mav_distance_sensor_type();
}

uint16_t QX_RangeFinder_Backend::out_of_range_cm(uint16_t least_cm) const
{
    constexpr int MARGIN_CM = 100;
    const int max_cm = _params.max_distance_cm;
    // Even the highest MAX_CM must be exceeded, or a lost echo would pass for a good reading.
    return static_cast<uint16_t>(std::max<int>({limited_cm(max_cm + MARGIN_CM), max_cm + 1, least_cm}));
}

void QX_RangeFinder_Backend::report(uint16_t distance_cm, bool nothing_seen)
{
    _state.distance_cm = distance_cm;
    _state.last_reading_ms = QX_HAL::millis();
    update_status(nothing_seen);
}

void QX_RangeFinder_Backend::update_status(bool nothing_seen)
{
    // A lost echo is not judged by its distance: read as signed, as the limits are, no distance exceeds a MAX_CM of
    // 32767, and the one beyond it reads as negative, so that the vehicle would climb away from the bottom it seeks.
    const auto signed_cm = static_cast<int16_t>(distance_cm());
    if (nothing_seen || signed_cm > max_distance_cm()) {
        set_status(Status::OutOfRangeHigh);
    } else if (signed_cm < min_distance_cm()) {
        set_status(Status::OutOfRangeLow);
    } else {
        set_status(Status::Good);
    }
}

void QX_RangeFinder_Backend::set_status(Status status)
{
    constexpr int MAX_COUNT = 10;
    _state.status = status;
    _state.range_valid_count = status == Status::Good ? std::min(range_valid_count() + 1, MAX_COUNT) : 0;
}

void QX_RangeFinder_Backend::lapse_after(uint32_t timeout_ms)
{
    if (QX_HAL::millis() - last_reading_ms() > timeout_ms) {
        set_status(Status::NoData);
    }
}
