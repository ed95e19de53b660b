/*
 * Passes distances from the threads that receive messages to the one that publishes them. Each
 * handler reduces its message to centimetres and ends in receive(), which stores the value and its
 * arrival time under the semaphore. update() publishes that value until it is more than 500 ms
 * old, then reports no data.
 */
#include "sensors/positioning/rangefinder/drivers/message_fed.h"

#include "accessories/telemetry/msp/sensor_data.h"
#include "mavlink/message.h"
#include "mavlink/messages/distance_sensor.h"
#include "platform/hal/system.h"

#include <algorithm>

void QX_RangeFinder_MessageFed::receive(uint16_t distance_cm)
{
    WITH_SEMAPHORE(_semaphore);
    _received_cm = distance_cm;
    _received_ms = QX_HAL::millis();
}

void QX_RangeFinder_MessageFed::update()
{
    constexpr uint32_t TIMEOUT_MS = 500;

    WITH_SEMAPHORE(_semaphore);
    // Set even when the value has lapsed, so it tells when the message arrived and not when
    // update() ran.
    _state.last_reading_ms = _received_ms;
    if (QX_HAL::millis() - _received_ms <= TIMEOUT_MS) {
        _state.distance_cm = _received_cm;
        update_status();
    } else {
        _state.distance_cm = 0;
        set_status(Status::NoData);
    }
}

void QX_RangeFinder_MAVLink::handle_msg(const mavlink_message_t& message)
{
    if (message.msgid != mavlink_distance_sensor_t::ID) {
        return;
    }
    const auto report = mavlink::decode<mavlink_distance_sensor_t>(message);
    if (static_cast<Rotation>(report.orientation) != Rotation::PITCH_270) {
        return;
    }
    // Two zeros mean that no range is stated. The extremes then leave the configured limits in
    // force: with 700 configured, a stated maximum of 500 gives 500, and an unstated one gives
    // min(700, 32767) = 700.
    const bool states_range = report.max_distance != 0 || report.min_distance != 0;
    _stated_max_cm = states_range ? saturate_cast<int16_t>(report.max_distance) : int16_t{INT16_MAX};
    _stated_min_cm = states_range ? saturate_cast<int16_t>(report.min_distance) : int16_t{INT16_MIN};
    _sensor_type = static_cast<MAV_DISTANCE_SENSOR>(report.type);
    receive(report.current_distance);
}

int16_t QX_RangeFinder_MAVLink::max_distance_cm() const
{
    return std::min(_params.max_distance_cm.get(), _stated_max_cm.load());
}

int16_t QX_RangeFinder_MAVLink::min_distance_cm() const
{
    return std::max(_params.min_distance_cm.get(), _stated_min_cm.load());
}

void QX_RangeFinder_MSP::handle_msp(const MSP::msp_rangefinder_data_message_t& message)
{
    // A negative distance keeps its bits, and so is judged out of range low.
    receive(static_cast<uint16_t>(saturate_cast<int16_t>(message.distance_mm / 10)));
}
