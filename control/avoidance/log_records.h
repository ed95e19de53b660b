/*
 * Lays out the log record of one avoidance pass; the packed fields must keep the order of the
 * format string and labels.
 */
#pragma once

#include "logging/log_record.h"

struct [[gnu::packed]] AvoidanceRecord {
    static constexpr LogStructure STRUCTURE{
        LOG_SA_MSG,  37,         "SA", "QBffffffB", "TimeUS,State,DVelX,DVelY,DVelZ,MVelX,MVelY,MVelZ,Back",
        "sbnnnnnnb", "F--------"};
    uint64_t time_us;
    bool active;
    float desired_north_ms, desired_east_ms, desired_up_ms;
    float modified_north_ms, modified_east_ms, modified_up_ms;
    bool backing_up;
};
