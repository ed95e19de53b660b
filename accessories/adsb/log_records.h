/*
 * Lays out the binary log record of one aircraft report, with its position as integers.
 */
#pragma once

#include "logging/log_record.h"

struct [[gnu::packed]] AdsbRecord {
    /* The letters of QILLiHHhH must match the fields below in order and width. */
    static constexpr LogStructure STRUCTURE{
        LOG_ADSB_MSG, 35,         "ADSB", "QILLiHHhH", "TimeUS,ICAO_address,Lat,Lng,Alt,Heading,Hor_vel,Ver_vel,Squawk",
        "s-DUmhnn-",  "F-GGCBBB-"};
    uint64_t time_us;
    uint32_t icao_address;
    int32_t latitude, longitude, altitude_mm;
    uint16_t heading_cd, horizontal_speed_cms;
    int16_t vertical_speed_cms;
    uint16_t squawk;
};
