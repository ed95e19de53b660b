#pragma once

// The records of NavEKF3. C is the lane. Fields with the letters c, C and e hold hundredths.

#include "estimation/ekf_common/log_records.h"

namespace ekf3 {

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
    uint16_t innovation_deviation_cm, test_ratio_percent;
    LoggedAxes<int16_t> beacon_cm;
    int16_t offset_high_cm, offset_low_cm;
    LoggedAxes<int16_t> receiver_cm;
};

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
    uint16_t yaw_cd;
    LoggedAxes<float> velocity_ms;
    float down_rate_ms;
    LoggedAxes<float> position_m;
    LoggedAxes<int16_t> gyro_bias_cds;
    int32_t origin_altitude_cm;
};

struct [[gnu::packed]] EnvironmentRecord {
    static constexpr LogStructure STRUCTURE{LOG_XKF2_MSG,
                                            46,
                                            "XKF2",
                                            "QBccccchhhhhhfff",
                                            "TimeUS,C,AX,AY,AZ,VWN,VWE,MN,ME,MD,MX,MY,MZ,IDX,IDY,IS",
                                            "s#ooonnGGGGGGoor",
                                            "F-BBBBBCCCCCC000"};
    uint64_t time_us;
    uint8_t core;
    LoggedAxes<int16_t> accel_bias_cmss;
    int16_t wind_north_cms, wind_east_cms;
    LoggedAxes<int16_t> earth_field_mgauss, body_field_mgauss;
    float drag_x_innovation_mss, drag_y_innovation_mss, sideslip_innovation_rad;
};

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
    uint8_t core, flow_test_percent;
    int16_t flow_x_innovation_mrads, flow_y_innovation_mrads, terrain_flow_innovation_mrads;
    int16_t height_cm, terrain_down_cm, range_innovation_cm;
    uint16_t range_cm, terrain_error_cm;
    LoggedAxes<float> tracking_error;
};

struct [[gnu::packed]] OdometryRecord {
    static constexpr LogStructure STRUCTURE{
        LOG_XKFD_MSG, 36, "XKFD", "QBffffff", "TimeUS,C,IX,IY,IZ,IVX,IVY,IVZ", "s#nnn---", "F-000000"};
    uint64_t time_us;
    uint8_t core;
    LoggedAxes<float> innovation_ms, innovation_variance;
};

/// The check for standing still; each ratio is a measure over its limit.
struct [[gnu::packed]] MovementRecord {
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
    uint8_t core, compass, baro, gps, airspeed;
};

struct [[gnu::packed]] QuaternionRecord {
    static constexpr LogStructure STRUCTURE{LOG_XKQ_MSG, 28,      "XKQ", "QBffff", "TimeUS,C,Q1,Q2,Q3,Q4",
                                            "s#----",    "F-0000"};
    uint64_t time_us;
    uint8_t core;
    float w, x, y, z;
};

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

/// The variances of states 0 to 11. Those of 12 to 23 have the same layout.
struct [[gnu::packed]] VarianceRecord {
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
