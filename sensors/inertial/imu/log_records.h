/*
 * Lays out the records that the inertial sensors write to the log, each a packed struct beside the
 * description by which a reader of the log decodes it. The letters of a format string follow the
 * struct's members in order and size, and labels, units and multipliers have one entry for each
 * letter, so a member, its letter and its label must change together. The two named formats have
 * no struct: the values of a temperature point are passed one by one, in the order of its labels.
 */
#pragma once

#include "logging/log_record.h"

// The stated length is three bytes more than the members take, here as in the other structs: 8 + 1
// + 8 + 12 = 29, and 32 is given. Unpacked, seven bytes of padding would follow the instance and
// shift all that comes after it.
struct [[gnu::packed]] RawAccelRecord {
    static constexpr LogStructure STRUCTURE{LOG_ACC_MSG, 32,      "ACC", "QBQfff", "TimeUS,I,SampleUS,AccX,AccY,AccZ",
                                            "s#sooo",    "F-F000"};
    uint64_t time_us;
    uint8_t instance;
    uint64_t sample_us;
    float x, y, z;
};

struct [[gnu::packed]] RawGyroRecord {
    static constexpr LogStructure STRUCTURE{LOG_GYR_MSG, 32,      "GYR", "QBQfff", "TimeUS,I,SampleUS,GyrX,GyrY,GyrZ",
                                            "s#sEEE",    "F-F000"};
    uint64_t time_us;
    uint8_t instance;
    uint64_t sample_us;
    float x, y, z;
};

// The two flags are logged as `B`, so each must stay one byte wide.
struct [[gnu::packed]] ImuRecord {
    static constexpr LogStructure STRUCTURE{LOG_IMU_MSG,
                                            54,
                                            "IMU",
                                            "QBffffffIIfBBHH",
                                            "TimeUS,I,GyrX,GyrY,GyrZ,AccX,AccY,AccZ,EG,EA,T,GH,AH,GHz,AHz",
                                            "s#EEEooo--O--zz",
                                            "F-000000-----00"};
    uint64_t time_us;
    uint8_t instance;
    float gyro_x, gyro_y, gyro_z;
    float accel_x, accel_y, accel_z;
    uint32_t gyro_errors, accel_errors;
    float temperature_c;
    bool gyro_healthy, accel_healthy;
    uint16_t gyro_rate_hz, accel_rate_hz;
};

/// Opens a batch of samples.
struct [[gnu::packed]] ImuBatchHeaderRecord {
    static constexpr LogStructure STRUCTURE{
        LOG_ISBH_MSG, 31,        "ISBH", "QHBBHHQf", "TimeUS,N,type,instance,mul,smp_cnt,SampleUS,smp_rate",
        "s-----sz",   "F-----F-"};
    uint64_t time_us;
    uint16_t batch;
    uint8_t sensor_type, instance;
    uint16_t multiplier, sample_count;
    uint64_t first_sample_us;
    float sample_rate_hz;
};

/// Samples times the multiplier in their batch's header.
struct [[gnu::packed]] ImuBatchDataRecord {
    // The letter `a` means 32 values of 16 bits, so SAMPLES cannot change alone: 12 + 3 * 64 = 204
    // bytes, and 207 with the three extra.
    static constexpr LogStructure STRUCTURE{LOG_ISBD_MSG,           207,      "ISBD",  "QHHaaa",
                                            "TimeUS,N,seqno,x,y,z", "s--ooo", "F--???"};
    static constexpr uint16_t SAMPLES = 32;
    uint64_t time_us;
    uint16_t batch, sequence;
    int16_t x[SAMPLES], y[SAMPLES], z[SAMPLES];
};

struct [[gnu::packed]] VibrationRecord {
    static constexpr LogStructure STRUCTURE{
        LOG_VIBE_MSG, 28, "VIBE", "QBfffI", "TimeUS,IMU,VibeX,VibeY,VibeZ,Clip", "s#----", "F-----"};
    uint64_t time_us;
    uint8_t instance;
    float x, y, z;
    uint32_t clip_count;
};

/// A register that had lost its value and was written again.
inline constexpr NamedLogFormat IMU_REGISTER_FORMAT{
    .name = "IREG", .labels = "TimeUS,DevID,Bank,Reg,Val", .format = "QIBBB"};

/// One point of a temperature calibration's fit.
inline constexpr NamedLogFormat IMU_TEMPERATURE_POINT_FORMAT{.name = "TCLR",
                                                             .labels = "TimeUS,I,SType,Temp,X,Y,Z,NSamp",
                                                             .units = "s#------",
                                                             .multipliers = "F000000-",
                                                             .format = "QBBffffI"};
