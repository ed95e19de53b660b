/*
 * Fixes the byte layout of nine log messages and the conversions that fill them. Each record pairs
 * packed fields with a STRUCTURE that describes the same bytes to a log reader, so the two must
 * change together. Values arrive in floating point and are either stored as float or scaled to
 * integers by the helpers at the end, where the field's suffix tells the scale. Each record begins
 * with the time in microseconds and the lane.
 */
#pragma once

// The layouts that both filters log. They stand here under the names of NavEKF3; NavEKF2 writes them under its own ids.
// C is the lane. Fields with the letters c, C and e hold hundredths.

#include "core/math/vector3.h"
#include "logging/log_record.h"

/// The yaw estimator's result and its five hypotheses. Also the layout of NKY0.
struct [[gnu::packed]] YawEstimateRecord {
    // One type letter, label, unit and multiplier stands for each stored value, in the order of
    // the fields. The length is the packed size plus 3: here Q, B and twelve f take 8 + 1 + 48 =
    // 57 bytes, which gives 60. Being static, the description takes no room in the record.
    static constexpr LogStructure STRUCTURE{LOG_XKY0_MSG,
                                            60,
                                            "XKY0",
                                            "QBffffffffffff",
                                            "TimeUS,C,YC,YCS,Y0,Y1,Y2,Y3,Y4,W0,W1,W2,W3,W4",
                                            "s#rrrrrrr-----",
                                            "F-000000000000"};
    uint64_t time_us;
    uint8_t core;
    float yaw_rad, yaw_deviation_rad;
    // Each array spreads over five labels, Y0 to Y4 and then W0 to W4, so its size is part of the
    // format.
    float model_yaw_rad[5], model_weight[5];
};

/// The velocity innovations of the yaw estimator's hypotheses. Also the layout of NKY1.
struct [[gnu::packed]] YawInnovationRecord {
    static constexpr LogStructure STRUCTURE{LOG_XKY1_MSG,
                                            52,
                                            "XKY1",
                                            "QBffffffffff",
                                            "TimeUS,C,IVN0,IVN1,IVN2,IVN3,IVN4,IVE0,IVE1,IVE2,IVE3,IVE4",
                                            "s#nnnnnnnnnn",
                                            "F-0000000000"};
    uint64_t time_us;
    uint8_t core;
    float north_ms[5], east_ms[5];
};

namespace ekf {

// Packed itself so that it can sit at an odd offset, such as byte 9 of InnovationRecord, without
// padding. Its members may therefore be misaligned: copy them rather than binding a pointer or
// reference to them.
template <typename T>
struct [[gnu::packed]] LoggedAxes {
    T x, y, z;
};

/// One beacon's last range.
struct [[gnu::packed]] BeaconRecord {
    static constexpr LogStructure STRUCTURE{LOG_XKF0_MSG,
                                            37,
                                            "XKF0",
                                            "QBBccCCcccccccc",
                                            "TimeUS,C,ID,rng,innov,SIV,TR,BPN,BPE,BPD,OFH,OFL,OFN,OFE,OFD",
                                            "s#-mmm-mmmmmmmm",
                                            "F--BBBBBBBBBBBB"};
    uint64_t time_us;
    uint8_t core, beacon;
    int16_t range_cm, innovation_cm;
    // As a C field, a ratio of 1 is stored as 100 and reads back as 1.
    uint16_t innovation_deviation_cm, test_ratio_percent;
    LoggedAxes<int16_t> beacon_cm;
    int16_t offset_high_cm, offset_low_cm;
    LoggedAxes<int16_t> receiver_cm;
};

// Velocity and position stay in float, while the angles and gyro biases are hundredths in 16 bits.
struct [[gnu::packed]] SolutionRecord {
    static constexpr LogStructure STRUCTURE{LOG_XKF1_MSG,
                                            56,
                                            "XKF1",
                                            "QBccCfffffffccce",
                                            "TimeUS,C,Roll,Pitch,Yaw,VN,VE,VD,dPD,PN,PE,PD,GX,GY,GZ,OH",
                                            "s#ddhnnnnmmmkkkm",
                                            "F-BBB0000000BBBB"};
    uint64_t time_us;
    uint8_t core;
    int16_t roll_cd, pitch_cd;
    // Unsigned because a full circle is 36000, beyond the 32767 of an int16_t. The angle must be
    // non-negative before it is stored.
    uint16_t yaw_cd;
    LoggedAxes<float> velocity_ms;
    float down_rate_ms;
    LoggedAxes<float> position_m;
    LoggedAxes<int16_t> gyro_bias_cds;
    // 32 bits wide, as an int16_t in cm would end at 327.67 m.
    int32_t origin_altitude_cm;
};

// The magnetic innovations are thousandths, under the plain type h and the multiplier C, unlike
// the hundredths around them.
struct [[gnu::packed]] InnovationRecord {
    static constexpr LogStructure STRUCTURE{LOG_XKF3_MSG,
                                            42,
                                            "XKF3",
                                            "QBcccccchhhccff",
                                            "TimeUS,C,IVN,IVE,IVD,IPN,IPE,IPD,IMX,IMY,IMZ,IYAW,IVT,RErr,ErSc",
                                            "s#nnnmmmGGGdn--",
                                            "F-BBBBBBCCCBB00"};
    uint64_t time_us;
    uint8_t core;
    LoggedAxes<int16_t> velocity_cms, position_cm, mag_mgauss;
    int16_t yaw_cd, airspeed_cms;
    float relative_error, error_score;
};

/// The innovations are in percent of their gates.
struct [[gnu::packed]] HealthRecord {
    static constexpr LogStructure STRUCTURE{LOG_XKF4_MSG,
                                            44,
                                            "XKF4",
                                            "QBcccccfffHBIHb",
                                            "TimeUS,C,SV,SP,SH,SM,SVT,errRP,OFN,OFE,FS,TS,SS,GPS,PI",
                                            "s#-----rmm-----",
                                            "F-BBBBB000-----"};
    uint64_t time_us;
    uint8_t core;
    int16_t velocity, position, height, mag, airspeed;
    float tilt_error_rad, reset_north_m, reset_east_m;
    // Narrower than Health::faultStatus, whose faults go up to bit 18, so it cannot carry that
    // word whole.
    uint16_t faults;
    uint8_t timeouts; ///< from bit 0: position, velocity, height, compass, airspeed
    uint32_t status;
    uint16_t gps_checks;
    int8_t primary;
};

/// Optical flow, the terrain, and how well the outputs track the filter.
struct [[gnu::packed]] TerrainRecord {
    static constexpr LogStructure STRUCTURE{LOG_XKF5_MSG,
                                            41,
                                            "XKF5",
                                            "QBBhhhcccCCfff",
                                            "TimeUS,C,NI,FIX,FIY,AFI,HAGL,offset,RI,rng,Herr,eAng,eVel,ePos",
                                            "s#-EEEmmmmmrnm",
                                            "F-BCCCBBBBB000"};
    uint64_t time_us;
    // In 8 bits the flow test ratio can be shown up to 2.55, stored as 255.
    uint8_t core, flow_test_percent;
    int16_t flow_x_innovation_mrads, flow_y_innovation_mrads, terrain_flow_innovation_mrads;
    int16_t height_cm, terrain_down_cm, range_innovation_cm;
    uint16_t range_cm, terrain_error_cm;
    // Not three axes of one quantity: x, y and z hold the angle, velocity and position errors, as
    // the labels eAng, eVel and ePos and their differing units show.
    LoggedAxes<float> tracking_error;
};

// The scalar part comes first, so Q1 is w.
struct [[gnu::packed]] QuaternionRecord {
    static constexpr LogStructure STRUCTURE{LOG_XKQ_MSG, 28,      "XKQ", "QBffff", "TimeUS,C,Q1,Q2,Q3,Q4",
                                            "s#----",    "F-0000"};
    uint64_t time_us;
    uint8_t core;
    float w, x, y, z;
};

// Durations in seconds, each minimum directly before its maximum, as the labels pair them.
struct [[gnu::packed]] TimingRecord {
    static constexpr LogStructure STRUCTURE{LOG_XKT_MSG,
                                            48,
                                            "XKT",
                                            "QBIffffffff",
                                            "TimeUS,C,Cnt,IMUMin,IMUMax,EKFMin,EKFMax,AngMin,AngMax,VMin,VMax",
                                            "s#-ssssssss",
                                            "F--00000000"};
    uint64_t time_us;
    uint8_t core;
    uint32_t count;
    float imu_min_s, imu_max_s, prediction_min_s, prediction_max_s;
    float angle_min_s, angle_max_s, velocity_min_s, velocity_max_s;
};

// The stored type must match the field: the default suits c, while C needs uint16_t and e needs
// int32_t. For example, 12.5 becomes 1250.
template <typename Stored = int16_t>
Stored hundredths(double value)
{
    // The scaling is done in double, so an int16_t reaches its limit at 327.67 in the original
    // unit and a uint16_t at 655.35.
    return saturate_cast<Stored>(100 * value);
}

// For the h fields in milliradians or milligauss, where an int16_t spans about ±32.77 of the whole
// unit.
inline int16_t thousandths(double value)
{
    return saturate_cast<int16_t>(1000 * value);
}

// The caller's scale has to agree with the multiplier in the STRUCTURE: 100 for cm, 1000 for
// milligauss, so that 0.25 gauss is stored as 250. Each axis is limited separately, so a vector
// that exceeds the range also changes direction.
template <typename T>
LoggedAxes<int16_t> scaled_axes(const Vector3<T>& v, double scale)
{
    return {saturate_cast<int16_t>(v.x * scale), saturate_cast<int16_t>(v.y * scale),
            saturate_cast<int16_t>(v.z * scale)};
}

template <typename T>
LoggedAxes<float> float_axes(const Vector3<T>& v)
{
    // The explicit casts are required, since braces reject the narrowing from double to float. A
    // float still resolves about 1 mm at 10 km.
    return {float(v.x), float(v.y), float(v.z)};
}

} // namespace ekf
