#pragma once

#include "core/param/param.h"

/// One battery's settings.
class QX_BattMonitor_Params {
public:
    QX_HAS_PARAMS(QX_BattMonitor_Params);

    /// BATTn_MONITOR.
    enum class Type : int8_t {
        NONE = 0,
        ANALOG_VOLTAGE = 3,
        ANALOG_VOLTAGE_AND_CURRENT = 4,
        SMBUS_SOLO = 5,
        SMBUS_GENERIC = 7,
        SUM = 10,
        FUEL_FLOW = 11,
        FUEL_LEVEL_PWM = 12,
        SMBUS_SUI3 = 13,
        SMBUS_SUI6 = 14,
        SMBUS_NEODESIGN = 15,
        SMBUS_MAXELL = 16,
        GENERATOR_ELECTRICAL = 17,
        GENERATOR_FUEL_LEVEL = 18,
        SMBUS_ROTOYE = 19,
    };

    /// BATTn_FS_VOLTSRC.
    enum class VoltageSource : int8_t { RAW = 0, SAG_COMPENSATED = 1 };

    QX_BattMonitor_Params();

    Type type() const { return monitor.as<Type>(); }

    QX_ParamInt8 monitor;
    QX_ParamInt8 voltage_pin;
    QX_ParamInt8 current_pin; ///< Also the pulse input of the fuel sensors.
    QX_ParamFloat voltage_multiplier;
    QX_ParamFloat amps_per_volt; ///< Millilitres a pulse for fuel flow.
    QX_ParamFloat current_offset_v;
    QX_ParamInt32 capacity_mah; ///< Millilitres for a fuel tank.
    QX_ParamInt16 max_watts;
    QX_ParamInt32 serial_number;
    QX_ParamInt8 low_timer_s; ///< 0 or less turns the voltage failsafes off.
    QX_ParamInt8 failsafe_voltage_source;
    QX_ParamFloat low_voltage; ///< This and the other thresholds are off at 0.
    QX_ParamFloat low_remaining_mah;
    QX_ParamFloat critical_voltage;
    QX_ParamFloat critical_remaining_mah;
    QX_ParamInt8 low_action;
    QX_ParamInt8 critical_action;
    QX_ParamFloat arming_voltage;
    QX_ParamInt32 arming_remaining_mah;
    QX_ParamInt8 i2c_bus;
    QX_ParamInt32 options;
};
