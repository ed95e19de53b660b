#pragma once

#include "logging/log_record.h"

/// Where a picture was taken. TRIG has the same layout, and tells where one was asked for.
struct [[gnu::packed]] CameraRecord {
    static constexpr LogStructure STRUCTURE{LOG_CAM_MSG,
                                            43,
                                            "CAM",
                                            "QIHLLeeeccC",
                                            "TimeUS,GPSTime,GPSWeek,Lat,Lng,Alt,RelAlt,GPSAlt,Roll,Pitch,Yaw",
                                            "s--DUmmmddh",
                                            "F--GGBBBBBB"};
    uint64_t time_us;
    uint32_t gps_time_ms;
    uint16_t gps_week;
    int32_t latitude;
    int32_t longitude;
    int32_t altitude_cm;
    int32_t relative_altitude_cm;
    int32_t gps_altitude_cm;
    int16_t roll_cd;
    int16_t pitch_cd;
    uint16_t yaw_cd;
};
