#pragma once

#include "core/math/vector3.h"
#include "core/param/param.h"

// A small vehicle whose tables use every kind of row.

struct Gains {
    QX_HAS_PARAMS(Gains);
    Gains() { QX_Param::setup_object_defaults(this, var_info); }

    QX_ParamFloat p;
    QX_ParamInt16 limit;
};

struct Actuator {
    QX_HAS_PARAMS(Actuator);
    Actuator() { QX_Param::setup_object_defaults(this, var_info); }

    QX_ParamInt8 pin;
};

/// Comes first among the winch's bases, so that the one with the table does not share the winch's address.
struct Powered {
    virtual ~Powered() = default;
};

struct Winch : Powered, Actuator {
    QX_HAS_PARAMS(Winch);
    Winch() { QX_Param::setup_object_defaults(this, var_info); }

    QX_ParamInt8 enabled;
    Gains rate;
    Gains* brake = nullptr;
    void* driver = nullptr;
    static inline const QX_Param::GroupInfo* driver_table = nullptr;
};

struct Magnet {
    QX_HAS_PARAMS(Magnet);
    Magnet() { QX_Param::setup_object_defaults(this, var_info); }

    QX_ParamVector3f offsets;
    QX_ParamInt32 id;
    QX_ParamInt8 ceiling;
};

struct Rig {
    QX_HAS_PARAMS(Rig);

    QX_Param registry{var_info, this};
    QX_ParamInt16 system_id;
    QX_ParamFloat gain;
    QX_ParamInt8 mode;
    Winch winch;
    Magnet magnet;
};

QX_PARAM_TABLE(Gains) = {
    QX_PARAM(0, "P", p, 0.25),
    QX_PARAM(1, "LIM", limit, 300),
    QX_PARAM_END,
};

QX_PARAM_TABLE(Actuator) = {
    QX_PARAM(0, "PIN", pin, -1).keep_index_zero(),
    QX_PARAM_END,
};

QX_PARAM_TABLE(Winch) = {
    QX_PARAM_BASE(2, "", Actuator),
    QX_PARAM(0, "ENABLE", enabled, 0).enable_switch(),
    QX_PARAM_GROUP(1, "RAT_", rate),
    QX_PARAM_POINTER(3, "BRK_", brake),
    QX_PARAM_DRIVER(4, "DRV_", driver, driver_table),
    QX_PARAM_END,
};

QX_PARAM_TABLE(Magnet) = {
    QX_PARAM(1, "OFS", offsets, 0),
    QX_PARAM(2, "ID", id, 100000).guarded(),
    QX_PARAM(3, "CEILING", ceiling, 9).frames(0x02),
    QX_PARAM_END,
};

QX_PARAM_TABLE(Rig) = {
    QX_PARAM(14, "SYSID", system_id, 1), QX_PARAM_GROUP(300, "WIN_", winch), QX_PARAM_GROUP(31, "MAG_", magnet),
    QX_PARAM(7, "GAIN", gain, 0.5),      QX_PARAM(8, "MODE", mode, 2),       QX_PARAM_END,
};
