/*
 * Lays out the rows that the satellite receivers put in the vehicle's log, one packed struct for
 * each kind of row. Every struct pairs its bytes with a STRUCTURE that describes them to a log
 * reader: the length and name, then a type letter, a label, a unit and a multiplier for each
 * column. Those strings run in the order of the fields, so a field that is added, moved or resized
 * needs the same change in each string and in the length. The structs convert nothing, so whoever
 * fills a row supplies the scaled value.
 */
#pragma once

#include "logging/log_record.h"

// The length of 51 is 48 bytes of fields and the 3 that every record here adds on top. The sum
// holds only while the struct is packed: padding would push `time_week_ms` from offset 10 to 12.
struct [[gnu::packed]] GpsRecord {
    static constexpr LogStructure STRUCTURE{LOG_GPS_MSG,
                                            51,
                                            "GPS",
                                            "QBBIHBcLLeffffB",
                                            "TimeUS,I,Status,GMS,GWk,NSats,HDop,Lat,Lng,Alt,Spd,GCrs,VZ,Yaw,U",
                                            "s#-s-S-DUmnhnh-",
                                            "F--C-0BGGB0000-"};
    uint64_t time_us;
    uint8_t instance, status;
    uint32_t time_week_ms;
    uint16_t time_week;
    uint8_t num_sats;
    // Hundredths: 121 stands for 1.21.
    int16_t hdop;
    // Integers, because a 32-bit float would round a longitude near 180 degrees to steps of more
    // than a metre.
    int32_t latitude, longitude, altitude_cm;
    float ground_speed, ground_course, velocity_down, yaw_deg;
    bool is_primary;
};

// The front end keeps accuracies as floats in metres and metres per second, while this row takes
// hundredths: 2.5 m goes in as 250.
struct [[gnu::packed]] GpsAccuracyRecord {
    static constexpr LogStructure STRUCTURE{
        LOG_GPA_MSG,  31,          "GPA", "QBCCCCfBIH", "TimeUS,I,VDop,HAcc,VAcc,SAcc,YAcc,VV,SMS,Delta",
        "s#-mmnd-ss", "F-BBBB0-CC"};
    uint64_t time_us;
    uint8_t instance;
    // Sixteen bits of hundredths end at 655.35.
    uint16_t vdop, horizontal_accuracy_cm, vertical_accuracy_cm, speed_accuracy_cms;
    float yaw_accuracy_deg;
    bool have_vertical_velocity;
    uint32_t message_time_ms;
    uint16_t delta_time_ms;
};

/// A u-blox receiver's radio monitor, and what is left of its configuration.
struct [[gnu::packed]] UbloxHardwareRecord {
    static constexpr LogStructure STRUCTURE{
        LOG_UBX1_MSG, 22,       "UBX1", "QBHBBHI", "TimeUS,Instance,noisePerMS,jamInd,aPower,agcCnt,config",
        "s#-----",    "F------"};
    uint64_t time_us;
    uint8_t instance;
    uint16_t noise_per_ms;
    uint8_t jamming, antenna_power;
    uint16_t agc_count;
    // Labelled `config`, yet it tells what is still to be configured, so 0 means that nothing is
    // left.
    uint32_t unconfigured;
};

/// The balance of the in-phase and quadrature signals.
struct [[gnu::packed]] UbloxSignalRecord {
    static constexpr LogStructure STRUCTURE{
        LOG_UBX2_MSG, 16, "UBX2", "QBbBbB", "TimeUS,Instance,ofsI,magI,ofsQ,magQ", "s#----", "F-----"};
    uint64_t time_us;
    uint8_t instance;
    int8_t offset_i;
    uint8_t magnitude_i;
    int8_t offset_q;
    uint8_t magnitude_q;
};

/// One satellite of RXM-RAW.
struct [[gnu::packed]] GpsRawRecord {
    static constexpr LogStructure STRUCTURE{
        LOG_GRAW_MSG,  42,           "GRAW", "QIHBBddfBbB", "TimeUS,WkMS,Week,numSV,sv,cpMes,prMes,doMes,mesQI,cno,lli",
        "ss-S--mz---", "FC-0--00---"};
    uint64_t time_us;
    uint32_t time_week_ms;
    uint16_t time_week;
    uint8_t satellite_count, satellite;
    // The phase comes before the pseudorange here, the reverse of GRXS. At some 20,000 km a float
    // would resolve only about 2 m.
    double carrier_phase, pseudorange_m;
    float doppler_hz;
    uint8_t quality;
    int8_t carrier_to_noise;
    uint8_t loss_of_lock;
};

/// The header of RXM-RAWX; a GRXS record follows for each measurement.
struct [[gnu::packed]] GpsRawHeaderRecord {
    static constexpr LogStructure STRUCTURE{
        LOG_GRXH_MSG, 24, "GRXH", "QdHbBB", "TimeUS,rcvTime,week,leapS,numMeas,recStat", "ss-s--", "F0-0--"};
    uint64_t time_us;
    double time_of_week_s;
    uint16_t time_week;
    int8_t leap_seconds;
    uint8_t measurement_count, receiver_status;
};

// Holds neither the week nor the time of week, so a row is placed in GNSS time by the GRXH record
// before it.
struct [[gnu::packed]] GpsRawMeasurementRecord {
    static constexpr LogStructure STRUCTURE{LOG_GRXS_MSG,
                                            41,
                                            "GRXS",
                                            "QddfBBBHBBBBB",
                                            "TimeUS,prMes,cpMes,doMes,gnss,sv,freq,lock,cno,prD,cpD,doD,trk",
                                            "sm-z---s-----",
                                            "F0-0---C-----"};
    uint64_t time_us;
    double pseudorange_m, carrier_phase;
    float doppler_hz;
    uint8_t constellation, satellite, frequency_slot;
    uint16_t lock_time_ms;
    uint8_t carrier_to_noise, pseudorange_deviation, phase_deviation, doppler_deviation, tracking_status;
};

struct [[gnu::packed]] SbpHealthRecord {
    static constexpr LogStructure STRUCTURE{LOG_SBPH_MSG, 23,    "SBPH", "QIII", "TimeUS,CrcError,LastInject,IARhyp",
                                            "s-s-",       "F-C-"};
    uint64_t time_us;
    uint32_t crc_error_count, last_injection_ms, iar_hypotheses;
};

/// The first page of a raw SBP message. From its lowest byte, `header` holds the type and the sender (16 bits each),
/// the page number, the page count and the payload's length.
struct [[gnu::packed]] SbpRawHeadRecord {
    static constexpr LogStructure STRUCTURE{LOG_SBRH_MSG, 67,        "SBRH", "QQQQQQQQ", "TimeUS,msg_flag,1,2,3,4,5,6",
                                            "s-------",   "F-------"};
    uint64_t time_us, header;
    uint64_t data[6];
};

/// Each further page.
struct [[gnu::packed]] SbpRawMoreRecord {
    static constexpr LogStructure STRUCTURE{LOG_SBRM_MSG,
                                            123,
                                            "SBRM",
                                            "QQQQQQQQQQQQQQQ",
                                            "TimeUS,msg_flag,1,2,3,4,5,6,7,8,9,10,11,12,13",
                                            "s--------------",
                                            "F--------------"};
    uint64_t time_us, header;
    // These 104 bytes follow the 48 of the first page, so a payload of 200 bytes takes three
    // pages: 48, 104 and 48.
    uint64_t data[13];
};

/// An edge on the receiver's event input.
struct [[gnu::packed]] SbpEventRecord {
    static constexpr LogStructure STRUCTURE{
        LOG_SBRE_MSG, 23, "SBRE", "QHIiBB", "TimeUS,GWk,GMS,ns_residual,level,quality", "s-s---", "F-C---"};
    uint64_t time_us;
    uint16_t time_week;
    uint32_t time_week_ms;
    // Signed, so the edge may lie on either side of the millisecond in `time_week_ms`.
    int32_t residual_ns;
    uint8_t level, quality;
};
