/*
 * Lays out the log record of one link's counters; the members keep the order and widths of the
 * format letters QBHHHBHH, and packing keeps padding out between them.
 */
#pragma once

#include "logging/log_record.h"

/// One channel's statistics. The counts run from start-up, and wrap.
struct [[gnu::packed]] LinkStatsRecord {
    static constexpr LogStructure STRUCTURE{
        LOG_MAV_MSG, 23, "MAV", "QBHHHBHH", "TimeUS,chan,txp,rxp,rxdp,flags,ss,tf", "s#----s-", "F-000-C-"};

    enum Flag : uint8_t { SIGNING = 1, ACTIVE = 2, STREAMING = 4, PRIVATE = 8, LOCKED = 16 };

    uint64_t time_us;
    uint8_t channel;
    uint16_t frames_sent, frames_received, frames_dropped;
    uint8_t flags;
    uint16_t stream_slowdown_ms;
    uint16_t out_of_space_count;
};
