/*
 * Lays out the arming log record, whose packed fields must follow "QBIBB" in order and width.
 */
#pragma once

#include "logging/log_record.h"

struct [[gnu::packed]] ArmRecord {
    static constexpr LogStructure STRUCTURE{
        LOG_ARM_MSG, 18, "ARM", "QBIBB", "TimeUS,ArmState,ArmChecks,Forced,Method", "s----", "F----"};
    uint64_t time_us;
    bool armed;
    uint32_t checks;
    bool forced;
    uint8_t method;
};
