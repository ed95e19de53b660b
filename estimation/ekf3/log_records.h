/*
 * Defines the byte layout of the log records and the descriptions by which a log reader decodes
 * them. Each struct is written as it lies in memory, and its STRUCTURE gives the id, total length,
 * name, field types, labels, units and multipliers. The table at the end gathers these with the
 * common ones for the vehicle. A change to a field must therefore be made in the struct, the
 * length and all the strings together.
 */
#pragma once

// The records of NavEKF3, beside those whose layout both filters use.

#include "estimation/ekf_common/log_records.h"

namespace ekf3 {

using namespace ekf;

// Packing matters: padding after the one-byte core would shift every later field away from the
// format string.
struct [[gnu::packed]] EnvironmentRecord {
    // The length is the struct plus a three-byte message header: 8 + 1 + 10 + 12 + 12 = 43, and 3
    // more make 46. The format, label, unit and multiplier strings each have sixteen entries, in
    // field order.
    static constexpr LogStructure STRUCTURE{LOG_XKF2_MSG,
                                            46,
                                            "XKF2",
                                            "QBccccchhhhhhfff",
                                            "TimeUS,C,AX,AY,AZ,VWN,VWE,MN,ME,MD,MX,MY,MZ,IDX,IDY,IS",
                                            "s#ooonnGGGGGGoor",
                                            "F-BBBBBCCCCCC000"};
    uint64_t time_us;
    uint8_t core;
    // Format c is a 16-bit integer in hundredths, so 0.05 m/s² is stored as 5 and the range ends
    // near 327 m/s².
    LoggedAxes<int16_t> accel_bias_cmss;
    int16_t wind_north_cms, wind_east_cms;
    LoggedAxes<int16_t> earth_field_mgauss, body_field_mgauss;
    float drag_x_innovation_mss, drag_y_innovation_mss, sideslip_innovation_rad;
};

// Six floats after time and core make 33 bytes, 36 with the header.
struct [[gnu::packed]] OdometryRecord {
    static constexpr LogStructure STRUCTURE{
        LOG_XKFD_MSG, 36, "XKFD", "QBffffff", "TimeUS,C,IX,IY,IZ,IVX,IVY,IVZ", "s#nnn---", "F-000000"};
    uint64_t time_us;
    uint8_t core;
    // The innovations come first, then their variances, each in x, y, z order as the labels have
    // it.
    LoggedAxes<float> innovation_ms, innovation_variance;
};

/// The check for standing still; each ratio is a measure over its limit.
struct [[gnu::packed]] MovementRecord {
    // The bool travels as a one-byte B, giving 8 + 1 + 1 + 16 = 26 bytes and 29 with the header.
    static constexpr LogStructure STRUCTURE{LOG_XKFM_MSG, 29,       "XKFM", "QBBffff", "TimeUS,C,OGNM,GLR,ALR,GDR,ADR",
                                            "s#-----",    "F------"};
    uint64_t time_us;
    uint8_t core;
    bool still;
    float gyro_ratio, accel_ratio, gyro_change_ratio, accel_change_ratio;
};

struct [[gnu::packed]] SelectionRecord {
    static constexpr LogStructure STRUCTURE{LOG_XKFS_MSG,           16,       "XKFS",  "QBBBBB",
                                            "TimeUS,C,MI,BI,GI,AI", "s#----", "F-----"};
    uint64_t time_us;
    // The order must match MI, BI, GI, AI; as all are single bytes, a swap would not show in the
    // length.
    uint8_t core, compass, baro, gps, airspeed;
};

/// The variances of states 0 to 11. Those of 12 to 23 have the same layout.
struct [[gnu::packed]] VarianceRecord {
    // Describes the first half only. Twelve floats, time and core take 57 bytes, 60 with the
    // header.
    static constexpr LogStructure STRUCTURE{LOG_XKV1_MSG,
                                            60,
                                            "XKV1",
                                            "QBffffffffffff",
                                            "TimeUS,C,V00,V01,V02,V03,V04,V05,V06,V07,V08,V09,V10,V11",
                                            "s#------------",
                                            "F-------------"};
    uint64_t time_us;
    uint8_t core;
    float variances[12];
};

// Same format and length as the struct's own description; only the id, name and labels differ. If
// VarianceRecord changes, this must change with it.
inline constexpr LogStructure XKV2_STRUCTURE{LOG_XKV2_MSG,
                                             60,
                                             "XKV2",
                                             "QBffffffffffff",
                                             "TimeUS,C,V12,V13,V14,V15,V16,V17,V18,V19,V20,V21,V22,V23",
                                             "s#------------",
                                             "F-------------"};

/// Keeps its place in the table; nothing writes it.
inline constexpr LogStructure XKTV_STRUCTURE{LOG_XKTV_MSG, 20, "XKTV", "QBff", "TimeUS,C,TVS,TVD", "s#rr", "F-00"};

/// The rows for the vehicle's table.
inline constexpr LogStructure LOG_STRUCTURES[] = {
    log_structure_of<BeaconRecord>(),      log_structure_of<SolutionRecord>(),
    log_structure_of<EnvironmentRecord>(), log_structure_of<InnovationRecord>(),
    log_structure_of<HealthRecord>(),      log_structure_of<TerrainRecord>(),
    log_structure_of<OdometryRecord>(),    log_structure_of<MovementRecord>(),
    log_structure_of<SelectionRecord>(),   log_structure_of<QuaternionRecord>(),
    log_structure_of<TimingRecord>(),      XKTV_STRUCTURE,
    log_structure_of<VarianceRecord>(),    XKV2_STRUCTURE,
    log_structure_of<YawEstimateRecord>(), log_structure_of<YawInnovationRecord>(),
};

} // namespace ekf3
