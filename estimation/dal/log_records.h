/*
 * Defines the binary layout of the replay log, one packed struct per message, each with the
 * descriptor that lets a reader decode it. A descriptor gives the message's id, total length,
 * name, column formats, labels, units and multipliers, and its columns must follow the struct's
 * members in order and size. Sensors with several instances are split into a header with the
 * counts and a record per instance. REPLAY_STRUCTURES gathers the descriptors into rows for the
 * vehicle's log table, reusing one layout under two names where both filters need it.
 */
#pragma once

// The replay records: every input of the navigation filters, so that a tool can run them again from a log.

#include "logging/log_record.h"

namespace replay {

/// Opens a frame.
struct [[gnu::packed]] FrameStart {
    // The length is the packed members plus 3 bytes of message header: 8 + 4 + 3 = 15. Any change
    // to a member has to be carried into the length, the format and the other strings, which hold
    // one entry per column.
    static constexpr LogStructure STRUCTURE{LOG_RFRH_MSG, 15, "RFRH", "QI", "TimeUS,TF", "ss", "FC"};
    uint64_t time_us;
    uint32_t time_flying_ms;
};

/// Closes a frame: the QX_DAL::FrameType bits of the calls that used it, and the lanes that were short of time.
struct [[gnu::packed]] FrameEnd {
    static constexpr LogStructure STRUCTURE{LOG_RFRF_MSG, 5, "RFRF", "BB", "FTypes,Slow", "--", "--"};
    // Known only when the frame closes, since further calls may join it until then. A frame used
    // by UpdateFilterEKF2 and UpdateFilterEKF3 holds 2 + 8 = 10.
    uint8_t frame_types;
    // A filter is told that it is late only if the log accepted the note, so a replay can give the
    // same answer from this byte.
    uint8_t slow_lanes;
};

/// The location is home. Flags, from bit 0: armed, no compass, flies forward, airspeed sensor in use, optical flow,
/// wheel encoder, take-off expected, touchdown expected.
struct [[gnu::packed]] VehicleState {
    // Bit 1 is inverted against the snapshot's ahrs_has_compass. Armed and flying forward gives 1
    // + 4 = 5 with a compass, and 7 without one. The time in flight travels in FrameStart instead.
    static constexpr LogStructure STRUCTURE{
        LOG_RFRN_MSG,  38,           "RFRN", "IIIfIfffBBB", "HLat,HLon,HAlt,E2T,AM,TX,TY,TZ,VC,EKT,Flags",
        "DUm-brrr---", "GGB-0000---"};
    // Coordinates and altitude are unsigned here and in SetOrigin, with format I, but signed in
    // GpsFix and BeaconHeader, with format i.
    uint32_t latitude;
    uint32_t longitude;
    uint32_t altitude_cm;
    float eas2tas;
    uint32_t available_memory;
    float trim_rad[3];
    uint8_t vehicle_class;
    // Fills the EKT column. Dropping it would shift the flags and break the length of 38.
    uint8_t reserved;
    uint8_t flags;
};

/// A QX_DAL::Event. REV3 has the same layout.
struct [[gnu::packed]] Event {
    // The record does not say which filter was addressed; the message name does, REV2 or REV3. A
    // requestYawReset is stored as 11.
    static constexpr LogStructure STRUCTURE{LOG_REV2_MSG, 4, "REV2", "B", "Event", "-", "-"};
    uint8_t event;
};

/// The origin that a filter was told to adopt. RSO3 has the same layout.
struct [[gnu::packed]] SetOrigin {
    // As with events, the filter is told by the message name alone. Unit m with multiplier B marks
    // the altitude as centimetres.
    static constexpr LogStructure STRUCTURE{LOG_RSO2_MSG, 15, "RSO2", "III", "Lat,Lon,Alt", "DUm", "GGB"};
    uint32_t latitude;
    uint32_t longitude;
    uint32_t altitude_cm;
};

// Mind the order: the primaries are gyro then accelerometer, the counts accelerometer then gyro.
// All four are single bytes, so a swap would change neither length nor format.
struct [[gnu::packed]] InertialHeader {
    static constexpr LogStructure STRUCTURE{LOG_RISH_MSG,        13,       "RISH",  "HBBfBB",
                                            "LR,PG,PA,LD,AC,GC", "z--s--", "0--0--"};
    uint16_t loop_rate_hz;
    uint8_t primary_gyro;
    uint8_t primary_accel;
    float loop_period_s;
    uint8_t accel_count;
    uint8_t gyro_count;
};

/// Flags, from bit 0: accelerometer in use, gyro in use, delta velocity available, delta angle available.
struct [[gnu::packed]] Inertial {
    static constexpr LogStructure STRUCTURE{
        LOG_RISI_MSG, 37,          "RISI", "ffffffffBB", "DVX,DVY,DVZ,DAX,DAY,DAZ,DVDT,DADT,Flags,I",
        "nnnrrrss-#", "00000000--"};
    float delta_velocity_ms[3];
    float delta_angle_rad[3];
    float delta_velocity_dt_s;
    float delta_angle_dt_s;
    // A slot with only its gyro in use and a delta angle available holds 2 + 8 = 10; with
    // everything in use and available it holds 15.
    uint8_t flags;
    // The slot number, marked by # among the units; it tells apart records that share one message
    // name.
    uint8_t instance;
};

// Primary comes before count here and in BaroHeader, while GpsHeader has them the other way round.
struct [[gnu::packed]] AirspeedHeader {
    static constexpr LogStructure STRUCTURE{LOG_RASH_MSG, 5, "RASH", "BB", "Primary,NumInst", "--", "--"};
    uint8_t primary;
    uint8_t count;
};

// The flags are written as bool in B columns, which works because a bool takes one byte: 4 + 4 + 3
// + 3 = 14.
struct [[gnu::packed]] Airspeed {
    static constexpr LogStructure STRUCTURE{LOG_RASI_MSG, 14, "RASI", "fIBBB", "pd,UpdateMS,H,Use,I", "ns--#", "0C---"};
    float airspeed_ms;
    uint32_t last_update_ms;
    bool healthy;
    bool use;
    uint8_t instance;
};

struct [[gnu::packed]] BaroHeader {
    static constexpr LogStructure STRUCTURE{LOG_RBRH_MSG, 5, "RBRH", "BB", "Primary,NumInst", "--", "--"};
    uint8_t primary;
    uint8_t count;
};

// The altitude is a float in metres and so has multiplier 0, unlike the integer altitudes in
// centimetres.
struct [[gnu::packed]] Baro {
    static constexpr LogStructure STRUCTURE{LOG_RBRI_MSG, 13, "RBRI", "IfBB", "LastUpdate,Alt,H,I", "sm-#", "C0--"};
    uint32_t last_update_ms;
    float altitude_m;
    bool healthy;
    uint8_t instance;
};

/// The distances are those of the downward sensor.
struct [[gnu::packed]] RangeHeader {
    static constexpr LogStructure STRUCTURE{LOG_RRNH_MSG, 8, "RRNH", "hhB", "GCl,MaxD,NumSensors", "mm-", "BB-"};
    int16_t ground_clearance_cm;
    int16_t max_distance_cm;
    uint8_t count;
};

struct [[gnu::packed]] Range {
    static constexpr LogStructure STRUCTURE{LOG_RRNI_MSG, 20,       "RRNI", "fffHBBB", "PX,PY,PZ,Dist,Orient,Status,I",
                                            "mmmm--#",    "000B---"};
    float offset_m[3];
    // Unsigned 16 bits of centimetres reach 65535, or 655.35 m. The header's two distances are
    // signed instead.
    uint16_t distance_cm;
    uint8_t orientation;
    uint8_t status;
    uint8_t instance;
};

struct [[gnu::packed]] GpsHeader {
    static constexpr LogStructure STRUCTURE{LOG_RGPH_MSG, 5, "RGPH", "BB", "NumInst,Primary", "--", "--"};
    uint8_t count;
    uint8_t primary;
};

/// What seldom changes. The flags say what the receiver reports, from bit 0: vertical velocity, horizontal accuracy,
/// vertical accuracy, lag, speed accuracy, yaw.
struct [[gnu::packed]] GpsStatus {
    // The flags also govern columns of GpsFix, where the accuracies, the yaw and the velocity are
    // kept, so a reader needs both records of an instance. Vertical velocity, lag and speed
    // accuracy together give 1 + 8 + 16 = 25.
    static constexpr LogStructure STRUCTURE{
        LOG_RGPI_MSG, 23, "RGPI", "ffffBBBB", "OX,OY,OZ,Lg,Flags,Stat,NSats,I", "mmms--S#", "0000--0-"};
    float antenna_offset_m[3];
    float lag_s;
    uint8_t flags;
    uint8_t status;
    uint8_t satellites;
    uint8_t instance;
};

/// What changes with every fix.
struct [[gnu::packed]] GpsFix {
    // The longest record: 55 bytes of members and 3 of header make 58. The fifteen format letters,
    // labels, units and multipliers have to stay in step.
    static constexpr LogStructure STRUCTURE{LOG_RGPJ_MSG,
                                            58,
                                            "RGPJ",
                                            "IffffffIiiiffHB",
                                            "TS,VX,VY,VZ,SA,Y,YA,YT,Lat,Lon,Alt,HA,VA,HD,I",
                                            "snnnnhdsDUmmm-#",
                                            "C000000CGGB00B-"};
    uint32_t last_message_ms;
    float velocity_ms[3];
    float speed_accuracy_ms;
    float yaw_deg;
    float yaw_accuracy_deg;
    uint32_t yaw_time_ms;
    int32_t latitude;
    int32_t longitude;
    int32_t altitude_cm;
    float horizontal_accuracy_m;
    float vertical_accuracy_m;
    // Carries the multiplier B, as the altitude in centimetres does, so 121 is read as 1.21.
    uint16_t hdop;
    uint8_t instance;
};

// Counts and switches alternate, and all six are B columns, so only the labels show which is
// which. Values have to be assigned by member name.
struct [[gnu::packed]] CompassHeader {
    static constexpr LogStructure STRUCTURE{
        LOG_RMGH_MSG, 13, "RMGH", "fBBBBBB", "Dec,NumInst,AutoDec,NumEna,LOE,C,FUsable", "r------", "0------"};
    float declination_rad;
    uint8_t count;
    bool auto_declination;
    uint8_t enabled_count;
    bool learning_offsets;
    bool consistent;
    uint8_t first_usable;
};

struct [[gnu::packed]] Compass {
    static constexpr LogStructure STRUCTURE{
        LOG_RMGI_MSG, 35, "RMGI", "IffffffBBBB", "LU,OX,OY,OZ,FX,FY,FZ,UFY,H,HSF,I", "sGGGGGG---#", "FCCCCCC----"};
    // In microseconds, with multiplier F, where the baro, airspeed, GPS and beacon records use
    // milliseconds with C.
    uint32_t last_update_us;
    float offsets_mgauss[3];
    float field_mgauss[3];
    bool use_for_yaw;
    bool healthy;
    bool has_scale_factor;
    uint8_t instance;
};

/// The location is the beacon system's origin. Flags, from bit 0: vehicle position known, origin known, enabled.
struct [[gnu::packed]] BeaconHeader {
    static constexpr LogStructure STRUCTURE{
        LOG_RBCH_MSG, 33, "RBCH", "ffffiiiBB", "PX,PY,PZ,AE,OLat,OLng,OAlt,Flags,NumInst", "mmmmDUm--", "0000GGB--"};
    float vehicle_position_m[3];
    float accuracy_m;
    int32_t latitude;
    int32_t longitude;
    int32_t altitude_cm;
    // Bit 0 vouches for the vehicle position and accuracy, bit 1 for the origin. An enabled system
    // with a position but no origin gives 1 + 4 = 5, and its origin columns are then not to be
    // used.
    uint8_t flags;
    uint8_t count;
};

// One record per beacon; the number of beacons is in the header record, and the position is in
// metres.
struct [[gnu::packed]] Beacon {
    static constexpr LogStructure STRUCTURE{LOG_RBCI_MSG,           25,        "RBCI",   "IffffBB",
                                            "LU,PX,PY,PZ,Dist,H,I", "smmmm-#", "C0000--"};
    uint32_t last_update_ms;
    float position_m[3];
    float distance_m;
    bool healthy;
    uint8_t instance;
};

// There is one such sensor at most, so the record has neither header nor instance. Its delay takes
// 32 bits, whereas the external navigation records use 16.
struct [[gnu::packed]] VisualOdometry {
    static constexpr LogStructure STRUCTURE{LOG_RVOH_MSG,         21,       "RVOH",  "fffIBB",
                                            "OX,OY,OZ,Del,H,Ena", "mmms--", "000C--"};
    float offset_m[3];
    uint32_t delay_ms;
    bool healthy;
    bool enabled;
};

// The order differs from QX_DAL::ExtNavPose, which has the delay before the reset time. The
// members have to be copied one by one, not as a block.
struct [[gnu::packed]] ExternalPose {
    static constexpr LogStructure STRUCTURE{
        LOG_REPH_MSG,  49, "REPH", "fffffffffIIH", "PX,PY,PZ,Q1,Q2,Q3,Q4,PEr,AEr,TS,RT,D", "mmm----mrsss",
        "000----00CCC"};
    float position_m[3];
    // The quaternion's four components, labelled Q1 to Q4, have no unit.
    float attitude[4];
    float position_error_m;
    float angle_error_rad;
    uint32_t time_ms;
    uint32_t reset_time_ms;
    uint16_t delay_ms;
};

// One error figure covers all three axes, and the length is 12 + 4 + 4 + 2 + 3 = 25.
struct [[gnu::packed]] ExternalVelocity {
    static constexpr LogStructure STRUCTURE{LOG_REVH_MSG, 25, "REVH", "ffffIH", "VX,VY,VZ,Er,TS,D", "nnnnss", "0000CC"};
    float velocity_ms[3];
    float error_ms;
    uint32_t time_ms;
    uint16_t delay_ms;
};

// The sensor offset precedes the delay, the reverse of QX_DAL::BodyOdometry, so this too is filled
// member by member. The interval is a float in seconds, while the time stamp and the delay are
// whole milliseconds with multiplier C.
struct [[gnu::packed]] BodyOdometry {
    static constexpr LogStructure STRUCTURE{
        LOG_RBOH_MSG,   53, "RBOH", "ffffffffIfffH", "Q,DPX,DPY,DPZ,DAX,DAY,DAZ,DT,TS,OX,OY,OZ,D", "-mmmrrrssmmms",
        "-0000000C000C"};
    float quality;
    float delta_position_m[3];
    float delta_angle_rad[3];
    float delta_time_s;
    uint32_t time_ms;
    float offset_m[3];
    uint16_t delay_ms;
};

} // namespace replay

/// The rows for the vehicle's table. Those given in full are inputs that replay tools know and this vehicle lacks.
inline constexpr LogStructure REPLAY_STRUCTURES[] = {
    log_structure_of<replay::FrameStart>(),
    log_structure_of<replay::FrameEnd>(),
    log_structure_of<replay::VehicleState>(),
    log_structure_of<replay::Event>(),
    log_structure_of<replay::SetOrigin>(),
    {LOG_RWA2_MSG, 11, "RWA2", "ff", "Airspeed,uncertainty", "nn", "00"},
    log_structure_of<replay::Event>(LOG_REV3_MSG, "REV3"),
    log_structure_of<replay::SetOrigin>(LOG_RSO3_MSG, "RSO3"),
    {LOG_RWA3_MSG, 11, "RWA3", "ff", "Airspeed,Uncertainty", "nn", "00"},
    {LOG_REY3_MSG, 16, "REY3", "ffIB", "yawangle,yawangleerr,timestamp_ms,type", "rrs-", "00C-"},
    log_structure_of<replay::InertialHeader>(),
    log_structure_of<replay::Inertial>(),
    log_structure_of<replay::AirspeedHeader>(),
    log_structure_of<replay::Airspeed>(),
    log_structure_of<replay::BaroHeader>(),
    log_structure_of<replay::Baro>(),
    log_structure_of<replay::RangeHeader>(),
    log_structure_of<replay::Range>(),
    log_structure_of<replay::GpsHeader>(),
    log_structure_of<replay::GpsStatus>(),
    log_structure_of<replay::GpsFix>(),
    log_structure_of<replay::CompassHeader>(),
    log_structure_of<replay::Compass>(),
    log_structure_of<replay::BeaconHeader>(),
    log_structure_of<replay::Beacon>(),
    log_structure_of<replay::VisualOdometry>(),
    {LOG_ROFH_MSG, 36, "ROFH", "ffffIfffB", "FX,FY,GX,GY,Tms,PX,PY,PZ,Qual", "EEEEsmmm-", "0000C000-"},
    log_structure_of<replay::ExternalPose>(),
    log_structure_of<replay::ExternalVelocity>(),
    {LOG_RWOH_MSG, 31, "RWOH", "ffIffff", "DA,DT,TS,PX,PY,PZ,R", "rssmmmm", "00C0000"},
    log_structure_of<replay::BodyOdometry>(),
};
