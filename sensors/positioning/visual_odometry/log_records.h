/*
 * Lays out the three binary log records that the backend fills, each with a STRUCTURE that
 * describes it to the log. Format letters, labels, units and multipliers follow the order of the
 * fields, and packing leaves no gaps, so moving or adding a field means changing all of them and
 * the length.
 */
#pragma once

#include "logging/log_record.h"

struct [[gnu::packed]] VisionDeltaRecord {
    static constexpr LogStructure STRUCTURE{
        LOG_VISO_MSG, 43,         "VISO", "Qffffffff", "TimeUS,dt,AngDX,AngDY,AngDZ,PosDX,PosDY,PosDZ,conf",
        "ssrrrmmm-",  "FF000000-"};
    uint64_t time_us;
    float delta_time_s;
    float angle_x_rad, angle_y_rad, angle_z_rad;
    float position_x_m, position_y_m, position_z_m;
    float confidence;
};

struct [[gnu::packed]] VisionPositionRecord {
    /* The length is 3 more than the fields: 8 + 8 + 4 + 8 * 4 + 1 + 1 = 54, which gives 57. */
    static constexpr LogStructure STRUCTURE{LOG_VISP_MSG,
                                            57,
                                            "VISP",
                                            "QQIffffffffBB",
                                            "TimeUS,RTimeUS,CTimeMS,PX,PY,PZ,Roll,Pitch,Yaw,PErr,AErr,Rst,Ign",
                                            "sssmmmddhmd--",
                                            "FFC00000000--"};
    uint64_t time_us;
    uint64_t remote_time_us;
    uint32_t corrected_time_ms;
    float north_m, east_m, down_m;
    float roll_deg, pitch_deg, yaw_deg;
    /* Both errors are logged as limited, not as the sender stated them. */
    float position_error_m;
    float angle_error_rad;
    uint8_t reset_counter;
    bool ignored;
};

struct [[gnu::packed]] VisionVelocityRecord {
    static constexpr LogStructure STRUCTURE{
        LOG_VISV_MSG, 41,         "VISV", "QQIffffBB", "TimeUS,RTimeUS,CTimeMS,VX,VY,VZ,VErr,Rst,Ign",
        "sssnnnn--",  "FFC0000--"};
    uint64_t time_us;
    uint64_t remote_time_us;
    uint32_t corrected_time_ms;
    float north_ms, east_ms, down_ms;
    float error_ms;
    uint8_t reset_counter;
    bool ignored;
};
