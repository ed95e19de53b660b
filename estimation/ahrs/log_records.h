/*
 * Lays out five binary log records. Each struct holds the raw bytes, and its STRUCTURE describes
 * them to a log reader by length, name and strings with one character or label per field. The
 * members must therefore stay in the order of the labels, and a change to a field needs the length
 * and the strings changed too.
 */
#pragma once

#include "logging/log_record.h"

/// The estimate that is not in use.
struct [[gnu::packed]] SecondaryEstimateRecord {
    // 45 is the 42 bytes of the fields below plus 3 that the struct does not hold; the other
    // records follow the same sum. Being static, the description takes no room in the record.
    static constexpr LogStructure STRUCTURE{
        LOG_AHR2_MSG,  45,           "AHR2", "QccCfLLffff", "TimeUS,Roll,Pitch,Yaw,Alt,Lat,Lng,Q1,Q2,Q3,Q4",
        "sddhmDU????", "FBBB0GG????"};
    uint64_t time_us;
    int16_t roll_cd, pitch_cd;
    // Unsigned because a heading runs to 35999, beyond the 32767 of a signed 16-bit field.
    uint16_t yaw_cd;
    float altitude_m;
    int32_t latitude, longitude;
    float q1, q2, q3, q4;
};

struct [[gnu::packed]] AttitudeRecord {
    static constexpr LogStructure STRUCTURE{LOG_ATT_MSG,
                                            28,
                                            "ATT",
                                            "QccccCCCCB",
                                            "TimeUS,DesRoll,Roll,DesPitch,Pitch,DesYaw,Yaw,ErrRP,ErrYaw,AEKF",
                                            "sddddhhdh-",
                                            "FBBBBBBBB-"};
    uint64_t time_us;
    int16_t target_roll_cd, roll_cd;
    int16_t target_pitch_cd, pitch_cd;
    uint16_t target_yaw_cd, yaw_cd;
    // An error of 0.25 is stored as 25.
    uint16_t error_rp, error_yaw; ///< hundredths
    uint8_t active_estimator;
};

struct [[gnu::packed]] OriginRecord {
    static constexpr LogStructure STRUCTURE{LOG_ORGN_MSG, 24,     "ORGN", "QBLLe", "TimeUS,Type,Lat,Lng,Alt",
                                            "s-DUm",      "F-GGB"};
    uint64_t time_us;
    // This single byte puts the latitude at offset 9; without packing it would move to 12 and no
    // longer match the length.
    uint8_t type;
    // Whole centimetres, unlike the float metres of the other records: 12.34 m is 1234.
    int32_t latitude, longitude, altitude_cm;
};

struct [[gnu::packed]] PositionRecord {
    static constexpr LogStructure STRUCTURE{
        LOG_POS_MSG, 31, "POS", "QLLfff", "TimeUS,Lat,Lng,Alt,RelHomeAlt,RelOriginAlt", "sDUmmm", "FGG000"};
    uint64_t time_us;
    int32_t latitude, longitude;
    float altitude_m, above_home_m, above_origin_m;
};

/// Target, measurement and output of the three rate loops and of the vertical acceleration loop.
struct [[gnu::packed]] RateRecord {
    static constexpr LogStructure STRUCTURE{LOG_RATE_MSG,
                                            59,
                                            "RATE",
                                            "Qffffffffffff",
                                            "TimeUS,RDes,R,ROut,PDes,P,POut,YDes,Y,YOut,ADes,A,AOut",
                                            "skk-kk-kk-oo-",
                                            "F?????????BB-"};
    uint64_t time_us;
    float target_roll_dps, roll_dps, roll_out;
    float target_pitch_dps, pitch_dps, pitch_out;
    float target_yaw_dps, yaw_dps, yaw_out;
    // Centimetres per second squared, where the rates above are in degrees per second.
    float target_accel_cmss, accel_cmss, throttle_out;
};
