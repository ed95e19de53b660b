#include "gcs/time_sync.h"

#include "gcs/gcs_mavlink.h"
#include "logging/log_record.h"
#include "mavlink/messages/timesync.h"
#include "platform/hal/system.h"
#include "platform/hal/uart_driver.h"

#include <algorithm>

namespace {

constexpr uint32_t REQUEST_INTERVAL_MS = 10000;
constexpr int64_t NS_PER_US = 1000;

constexpr NamedLogFormat ROUND_TRIP_FORMAT{
    .name = "TSYN", .labels = "TimeUS,SysID,RTT", .units = "s-s", .multipliers = "F-F", .format = "QBQ"};

} // namespace

void TimeSync::update()
{
    const uint32_t now_ms = QX_HAL::millis();
    if (now_ms - _request_sent_ms <= REQUEST_INTERVAL_MS) {
        return;
    }
    // The system id, in the spare nanoseconds, tells our request from that of another vehicle on the same network.
    const int64_t stamp_ns = static_cast<int64_t>(QX_HAL::micros64()) * NS_PER_US + mavlink_system.sysid;
    if (_link.send(mavlink_timesync_t{.tc1 = 0, .ts1 = stamp_ns})) {
        _request_stamp_ns = stamp_ns;
        _request_sent_ms = now_ms;
    }
}

void TimeSync::handle_timesync(const mavlink_message_t& message)
{
    const auto sync = mavlink::decode<mavlink_timesync_t>(message);
    const int64_t arrival_ns = static_cast<int64_t>(arrival_time_us(mavlink_timesync_t::MIN_LENGTH)) * NS_PER_US;

    if (sync.tc1 == 0) {
        // Addressed to the requester, so that another system or component on the link does not take it for its own.
        _link.send(mavlink_timesync_t{
            .tc1 = arrival_ns, .ts1 = sync.ts1, .target_system = message.sysid, .target_component = message.compid});
    } else if (sync.ts1 == _request_stamp_ns) {
        // On a fast link the estimate of the arrival can precede the request.
        const int64_t round_trip_us = std::max<int64_t>(arrival_ns - sync.ts1, 0) / NS_PER_US;
        log_write_named(ROUND_TRIP_FORMAT, QX_HAL::micros64(), message.sysid, round_trip_us);
    }
}

uint32_t TimeSync::local_time_ms(uint64_t offboard_us, const mavlink_message_t& message)
{
    const uint64_t local_us =
        _offboard_clock.correct_offboard_timestamp_usec(offboard_us, arrival_time_us(message.len));
    return static_cast<uint32_t>(local_us / 1000);
}

uint64_t TimeSync::arrival_time_us(size_t payload_length) const
{
    const auto frame_length = static_cast<uint16_t>(payload_length + packet_overhead_chan(_link.get_chan()));
    const uint64_t estimate_us = _link.get_uart().receive_time_constraint_us(frame_length);
    return estimate_us != 0 ? estimate_us : QX_HAL::micros64();
}
