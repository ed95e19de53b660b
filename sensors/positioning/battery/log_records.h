#pragma once

#include "logging/log_record.h"

struct [[gnu::packed]] BatteryRecord {
    static constexpr LogStructure STRUCTURE{LOG_BAT_MSG,
                                            39,
                                            "BAT",
                                            "QBfffffcfB",
                                            "TimeUS,Instance,Volt,VoltR,Curr,CurrTot,EnrgTot,Temp,Res,RemPct",
                                            "s#vvAaXOw%",
                                            "F-000C0B00"};
    static constexpr uint8_t UNKNOWN_PERCENT = 255;

    uint64_t time_us;
    uint8_t instance;
    float voltage;
    float resting_voltage;
    float current_amps; ///< This and the next two are NaN where current is not measured.
    float consumed_mah;
    float consumed_wh;
    int16_t temperature_cdeg;
    float resistance_ohm;
    uint8_t remaining_pct;
};

/// Each cell is in millivolts plus one, so that an absent cell shows as 0.
struct [[gnu::packed]] BatteryCellsRecord {
    static constexpr LogStructure STRUCTURE{LOG_BCL_MSG,
                                            40,
                                            "BCL",
                                            "QBfHHHHHHHHHHHH",
                                            "TimeUS,Instance,Volt,V1,V2,V3,V4,V5,V6,V7,V8,V9,V10,V11,V12",
                                            "s#vvvvvvvvvvvvv",
                                            "F-0CCCCCCCCCCCC"};

    uint64_t time_us;
    uint8_t instance;
    float voltage;
    uint16_t cells[12];
};

/// The two cells for which BCL has no room.
inline constexpr NamedLogFormat BATTERY_LAST_CELLS_FORMAT{"BCL2", "TimeUS,Instance,V13,V14", "s#vv", "F-CC", "QBHH"};
