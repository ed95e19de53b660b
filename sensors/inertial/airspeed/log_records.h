/*
 * Lays out the log record of one airspeed sensor.
 */
#pragma once

#include "logging/log_record.h"

/* The format letters, labels, units and multipliers follow the members one for one, so a new
   member needs an entry in each string and a new length. Without packing, padding would shift the
   floats. */
struct [[gnu::packed]] AirspeedRecord {
    static constexpr LogStructure STRUCTURE{LOG_ARSP_MSG,
                                            37,
                                            "ARSP",
                                            "QBffcffBBfB",
                                            "TimeUS,I,Airspeed,DiffPress,Temp,RawPress,Offset,U,H,Hfp,Pri",
                                            "s#nPOPP----",
                                            "F-00B00----"};
    uint64_t time_us;
    uint8_t instance;
    float raw_speed_ms;
    float pressure_pa;
    int16_t temperature_cdeg;
    float corrected_pressure_pa;
    float offset_pa;
    bool in_use;
    bool healthy;
    float health_probability;
    uint8_t primary;
};
