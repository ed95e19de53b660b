/*
 * Lays out one barometer log entry; the fields are packed and must keep the order and sizes that
 * the format string gives, or readers would misplace them.
 */
#pragma once

#include "logging/log_record.h"

struct [[gnu::packed]] BaroRecord {
    static constexpr LogStructure STRUCTURE{
        LOG_BARO_MSG, 39,          "BARO", "QBffcfIffB", "TimeUS,I,Alt,Press,Temp,CRt,SMS,Offset,GndTemp,Health",
        "s#mPOnsmO-", "F-00B0C?0-"};
    uint64_t time_us;
    uint8_t instance;
    float altitude_m;
    float pressure_pa;
    int16_t temperature_cdeg;
    float climb_rate_ms;
    uint32_t sample_time_ms;
    float altitude_offset_m;
    float ground_temperature;
    bool healthy;
};
