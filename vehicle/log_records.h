#pragma once

#include "logging/log_record.h"

struct [[gnu::packed]] ControlTuningRecord {
    static constexpr LogStructure STRUCTURE{LOG_CTUN_MSG,
                                            51,
                                            "CTUN",
                                            "Qfffffffccfhh",
                                            "TimeUS,ThI,ABst,ThO,ThH,DAlt,Alt,BAlt,DSAlt,SAlt,TAlt,DCRt,CRt",
                                            "s----mmmmmmnn",
                                            "F----00BBBBBB"};
    uint64_t time_us;
    float throttle_in, angle_boost, throttle_out, throttle_hover;
    float desired_alt_m, alt_m, baro_alt_m;
    int16_t desired_rangefinder_alt_cm, rangefinder_alt_cm;
    float terrain_alt_m;
    int16_t target_climb_rate_cms, climb_rate_cms;
};

struct [[gnu::packed]] MotorBatteryRecord {
    static constexpr LogStructure STRUCTURE{
        LOG_MOTB_MSG, 27, "MOTB", "Qffff", "TimeUS,LiftMax,BatVolt,BatRes,ThLimit", "s-vw-", "F-00-"};
    uint64_t time_us;
    float lift_max, battery_voltage_ratio, battery_resistance_ohm, throttle_limit;
};

struct [[gnu::packed]] GuidedTargetRecord {
    static constexpr LogStructure STRUCTURE{
        LOG_GUID_MSG, 36, "GUID", "QBffffff", "TimeUS,Type,pX,pY,pZ,vX,vY,vZ", "s-mmmnnn", "F-000000"};
    uint64_t time_us;
    uint8_t type;
    float position_x, position_y, position_z;
    float velocity_x, velocity_y, velocity_z;
};

/// One number under an id, in each type that the log has a row for.
template <typename Value>
struct [[gnu::packed]] DataRecord {
    static const LogStructure STRUCTURE;
    uint64_t time_us;
    uint8_t id;
    Value value;
};

template <>
inline constexpr LogStructure DataRecord<int16_t>::STRUCTURE{LOG_D16_MSG,       14,    "D16", "QBh",
                                                             "TimeUS,Id,Value", "s--", "F--"};
template <>
inline constexpr LogStructure DataRecord<uint16_t>::STRUCTURE{LOG_DU16_MSG,      14,    "DU16", "QBH",
                                                              "TimeUS,Id,Value", "s--", "F--"};
template <>
inline constexpr LogStructure DataRecord<int32_t>::STRUCTURE{LOG_D32_MSG,       16,    "D32", "QBi",
                                                             "TimeUS,Id,Value", "s--", "F--"};
template <>
inline constexpr LogStructure DataRecord<uint32_t>::STRUCTURE{LOG_DU32_MSG,      16,    "DU32", "QBI",
                                                              "TimeUS,Id,Value", "s--", "F--"};
template <>
inline constexpr LogStructure DataRecord<float>::STRUCTURE{LOG_DFLT_MSG,      16,    "DFLT", "QBf",
                                                           "TimeUS,Id,Value", "s--", "F--"};
