#pragma once

#include "core/common/jitter_correction.h"
#include "mavlink/message.h"

#include <optional>

class GCS_MAVLINK;

/// Relates the clocks of one channel's peers to our own. Main thread.
class TimeSync {
public:
    explicit TimeSync(const GCS_MAVLINK& link) : _link(link) {}

    /// Sends a TIMESYNC request every ten seconds.
    void update();
    /// Answers a request, or logs the round trip of our own.
    void handle_timesync(const mavlink_message_t& message);

    /// The local time, in milliseconds, at which the sender of `message` read `offboard_us` on its clock.
    uint32_t local_time_ms(uint64_t offboard_us, const mavlink_message_t& message);

private:
    uint64_t arrival_time_us(size_t payload_length) const;

    const GCS_MAVLINK& _link;
    std::optional<int64_t> _request_stamp_ns;
    uint32_t _request_sent_ms = 0;
    JitterCorrection _offboard_clock;
};
