/*
 * Defines the byte layouts of the log's records, each paired with the row that describes it: id,
 * length, name, format letters, labels, units and multipliers. Members stand in the order of the
 * format letters, because LogFrame puts a three-byte header in front and the bytes go out as they
 * lie in memory. Adding, resizing or moving a member therefore means changing its row as well, and
 * log_structure_of and LogFrame verify the pair at compile time. Rows that share a layout are
 * derived from another record or written out beside it.
 */
#pragma once

#include "logging/log_record.h"

// Describes the other formats, and unlike them carries no time. With one byte for the length, a
// described record cannot exceed 255 bytes, and the 16 bytes of `format` limit it to 16 fields.
struct [[gnu::packed]] FormatRecord {
    static constexpr LogStructure STRUCTURE{LOG_FMT_MSG, 89,     "FMT", "BBnNZ", "Type,Length,Name,Format,Columns",
                                            "-b---",     "-----"};
    uint8_t type, length;
    char name[4], format[16], labels[64];
};

struct [[gnu::packed]] UnitRecord {
    static constexpr LogStructure STRUCTURE{LOG_UNIT_MSG, 76, "UNIT", "QbZ", "TimeUS,Id,Label", "s--", "F--"};
    uint64_t time_us;
    int8_t id;
    char label[64];
};

// Each text has one character per field, so 16 bytes match the most letters that FormatRecord can
// hold.
struct [[gnu::packed]] FormatUnitsRecord {
    static constexpr LogStructure STRUCTURE{LOG_FMTU_MSG, 44,    "FMTU", "QBNN", "TimeUS,FmtType,UnitIds,MultIds",
                                            "s---",       "F---"};
    uint64_t time_us;
    uint8_t type;
    char units[16], multipliers[16];
};

// Packing matters here: 3 + 8 + 1 + 8 gives the stated 20, whereas an aligned double would add
// seven bytes of padding after `id`.
struct [[gnu::packed]] MultiplierRecord {
    static constexpr LogStructure STRUCTURE{LOG_MULT_MSG, 20, "MULT", "Qbd", "TimeUS,Id,Mult", "s--", "F--"};
    uint64_t time_us;
    int8_t id;
    double multiplier;
};

struct [[gnu::packed]] ParameterRecord {
    static constexpr LogStructure STRUCTURE{LOG_PARM_MSG, 31, "PARM", "QNf", "TimeUS,Name,Value", "s--", "F--"};
    uint64_t time_us;
    // A name of 16 characters leaves no room for a terminating zero, so read it by width and not
    // as a C string.
    char name[16];
    float value;
};

// The text has a fixed width, so even a one-word message takes 3 + 8 + 64 = 75 bytes of log.
struct [[gnu::packed]] MessageRecord {
    static constexpr LogStructure STRUCTURE{LOG_MSG_MSG, 75, "MSG", "QZ", "TimeUS,Message", "s-", "F-"};
    uint64_t time_us;
    char text[64];
};

struct [[gnu::packed]] EventRecord {
    static constexpr LogStructure STRUCTURE{LOG_EV_MSG, 12, "EV", "QB", "TimeUS,Id", "s-", "F-"};
    uint64_t time_us;
    // The stated length of 12 leaves one byte for this, so LogEvent must keep a one-byte
    // underlying type.
    LogEvent event;
};

struct [[gnu::packed]] ErrorRecord {
    static constexpr LogStructure STRUCTURE{LOG_ERR_MSG, 13, "ERR", "QBB", "TimeUS,Subsys,ECode", "s--", "F--"};
    uint64_t time_us;
    LogErrorSubsystem subsystem;
    LogErrorCode code;
};

struct [[gnu::packed]] ModeRecord {
    static constexpr LogStructure STRUCTURE{LOG_MODE_MSG, 14,    "MODE", "QMBB", "TimeUS,Mode,ModeNum,Rsn",
                                            "s---",       "F---"};
    uint64_t time_us;
    uint8_t mode, mode_number, reason;
};

/// A backend's writes in the last second.
struct [[gnu::packed]] WriteStatsRecord {
    static constexpr LogStructure STRUCTURE{LOG_DSF_MSG, 33,       "DSF", "QIHIIII", "TimeUS,Dp,Blk,Bytes,FMn,FMx,FAv",
                                            "s--bbbb",   "F--0000"};
    uint64_t time_us;
    uint32_t dropped;
    uint16_t blocks;
    // The order is minimum, maximum, mean, while StreamStatsRecord::Lengths starts with the mean;
    // positional initialisers cannot be carried from one to the other.
    uint32_t bytes, min_space, max_space, mean_space;
};

/// The MAVLink backend's queues in the last second.
struct [[gnu::packed]] StreamStatsRecord {
    static constexpr LogStructure STRUCTURE{LOG_DMS_MSG,
                                            36,
                                            "DMS",
                                            "QIIIIBBBBBBBBB",
                                            "TimeUS,N,Dp,RT,RS,Fa,Fmn,Fmx,Pa,Pmn,Pmx,Sa,Smn,Smx",
                                            "s-------------",
                                            "F-------------"};
    // Three of these in a row supply the nine B fields, in the order of the labels Fa, Fmn, Fmx. A
    // queue length above 255 does not fit.
    struct Lengths {
        uint8_t mean, min, max;
    };
    uint64_t time_us;
    uint32_t last_seqno, dropped, retries, resends;
    Lengths free, pending, sent;
};

// Tied to the fourteen H letters and the labels C1 to C14; changing it alone breaks the match with
// the RCIN row, whose length is 3 + 8 + 14 * 2 = 39.
constexpr uint8_t RC_RECORD_CHANNELS = 14;

struct [[gnu::packed]] RcInputRecord {
    static constexpr LogStructure STRUCTURE{LOG_RCIN_MSG,
                                            39,
                                            "RCIN",
                                            "QHHHHHHHHHHHHHH",
                                            "TimeUS,C1,C2,C3,C4,C5,C6,C7,C8,C9,C10,C11,C12,C13,C14",
                                            "sYYYYYYYYYYYYYY",
                                            "F--------------"};
    uint64_t time_us;
    uint16_t pulse_us[RC_RECORD_CHANNELS];
};

// Channels 15 and 16 need a record of their own: with the time, sixteen channels would take 17
// format letters, one more than FormatRecord has room for.
struct [[gnu::packed]] RcInputExtraRecord {
    static constexpr LogStructure STRUCTURE{LOG_RCI2_MSG, 17, "RCI2", "QHHH", "TimeUS,C15,C16,OMask", "sYY-", "F---"};
    uint64_t time_us;
    uint16_t channel15_us, channel16_us, override_mask;
};

struct [[gnu::packed]] RcOutputRecord {
    // Only the id and name differ from RCIN, so the members below must stay identical to those of
    // RcInputRecord.
    static constexpr LogStructure STRUCTURE = log_structure_of<RcInputRecord>(LOG_RCOU_MSG, "RCOU");
    uint64_t time_us;
    uint16_t pulse_us[RC_RECORD_CHANNELS];
};

// Already has 16 fields, which fills FormatRecord::format; another value would need a second
// record.
struct [[gnu::packed]] MavlinkCommandRecord {
    static constexpr LogStructure STRUCTURE{LOG_MAVC_MSG,
                                            48,
                                            "MAVC",
                                            "QBBBHBBffffiifBB",
                                            "TimeUS,TS,TC,Fr,Cmd,Cur,AC,P1,P2,P3,P4,X,Y,Z,Res,WL",
                                            "s---------------",
                                            "F---------------"};
    uint64_t time_us;
    uint8_t target_system, target_component, frame;
    uint16_t command;
    uint8_t current, autocontinue;
    float param1, param2, param3, param4;
    int32_t x, y;
    float z;
    uint8_t result;
    bool was_command_long;
};

struct [[gnu::packed]] MissionCommandRecord {
    static constexpr LogStructure STRUCTURE{LOG_CMD_MSG,
                                            46,
                                            "CMD",
                                            "QHHHffffLLfB",
                                            "TimeUS,CTot,CNum,CId,Prm1,Prm2,Prm3,Prm4,Lat,Lng,Alt,Frame",
                                            "s-------DUm-",
                                            "F-------GG0-"};
    uint64_t time_us;
    uint16_t total, index, command;
    float param1, param2, param3, param4;
    int32_t latitude, longitude;
    float altitude_m;
    uint8_t frame;
};

struct [[gnu::packed]] RallyRecord {
    static constexpr LogStructure STRUCTURE{LOG_RALY_MSG, 23,      "RALY", "QBBLLh", "TimeUS,Tot,Seq,Lat,Lng,Alt",
                                            "s--DUm",     "F--GG0"};
    uint64_t time_us;
    uint8_t total, sequence;
    int32_t latitude, longitude;
    // Whole metres from -32768 to 32767; any fraction is lost.
    int16_t altitude_m;
};

/// Field and offsets are in milligauss.
struct [[gnu::packed]] CompassRecord {
    static constexpr LogStructure STRUCTURE{LOG_MAG_MSG,
                                            35,
                                            "MAG",
                                            "QBhhhhhhhhhBI",
                                            "TimeUS,I,MagX,MagY,MagZ,OfsX,OfsY,OfsZ,MOX,MOY,MOZ,Health,S",
                                            "s#GGGGGGGGG-s",
                                            "F-CCCCCCCCC-F"};
    // `field` starts at offset 9, after the time and the instance. Packing Axes itself gives it an
    // alignment of one, so a reference to it stays valid at an odd address.
    struct [[gnu::packed]] Axes {
        int16_t x, y, z;
    };
    uint64_t time_us;
    uint8_t instance;
    Axes field, offsets, motor_offsets;
    bool healthy;
    // Being 32 bits wide, this wraps after about 71.6 minutes, unlike the 64-bit time_us; compare
    // the two modulo 2^32.
    uint32_t last_update_us;
};

/// Also the layout of PIDP, PIDY, PIDA, PIDS, PIDN and PIDE.
struct [[gnu::packed]] PidRecord {
    static constexpr LogStructure STRUCTURE{
        LOG_PIDR_MSG,  48,           "PIDR", "QfffffffffB", "TimeUS,Tar,Act,Err,P,I,D,FF,Dmod,SRate,Limit",
        "s----------", "F----------"};
    uint64_t time_us;
    float target, actual, error, P, I, D, FF, Dmod, slew_rate;
    bool limit;
};

/// PSCN; PSCE and PSCD differ only in their labels.
struct [[gnu::packed]] PositionAxisRecord {
    static constexpr LogStructure STRUCTURE{
        LOG_PSCN_MSG, 43, "PSCN", "Qffffffff", "TimeUS,TPN,PN,DVN,TVN,VN,DAN,TAN,AN", "smmnnnooo", "F00000000"};
    uint64_t time_us;
    float target_pos, pos, desired_vel, target_vel, vel, desired_accel, target_accel, accel;
};

// Written out in full because log_structure_of can replace only the id and name, not the labels. A
// change to the members of PositionAxisRecord has to be repeated here and in PSCD_STRUCTURE.
inline constexpr LogStructure PSCE_STRUCTURE{
    LOG_PSCE_MSG, 43, "PSCE", "Qffffffff", "TimeUS,TPE,PE,DVE,TVE,VE,DAE,TAE,AE", "smmnnnooo", "F00000000"};
inline constexpr LogStructure PSCD_STRUCTURE{
    LOG_PSCD_MSG, 43, "PSCD", "Qffffffff", "TimeUS,TPD,PD,DVD,TVD,VD,DAD,TAD,AD", "smmnnnooo", "F00000000"};

/// The row of a record that keeps its name and id in the table although nothing writes it.
constexpr LogStructure reserved_log_structure(LogMessages id, const char* name)
{
    // The smallest timed layout: three header bytes and the eight of TimeUS make 11.
    return {id, 11, name, "Q", "TimeUS", "s", "F"};
}
