#include "sensors/positioning/battery/params.h"

QX_PARAM_TABLE(QX_BattMonitor_Params) = {
    QX_PARAM(1, "MONITOR", monitor, Type::NONE).enable_switch(),
    QX_PARAM(2, "VOLT_PIN", voltage_pin, 5),
    QX_PARAM(3, "CURR_PIN", current_pin, 4),
    QX_PARAM(4, "VOLT_MULT", voltage_multiplier, 11.0),
    QX_PARAM(5, "AMP_PERVLT", amps_per_volt, 37.8788),
    QX_PARAM(6, "AMP_OFFSET", current_offset_v, 0.33),
    QX_PARAM(7, "CAPACITY", capacity_mah, 3300),
    QX_PARAM(8, "WATT_MAX", max_watts, 0),
    QX_PARAM(9, "SERIAL_NUM", serial_number, -1),
    QX_PARAM(10, "LOW_TIMER", low_timer_s, 10),
    QX_PARAM(11, "FS_VOLTSRC", failsafe_voltage_source, VoltageSource::RAW),
    QX_PARAM(12, "LOW_VOLT", low_voltage, 0),
    QX_PARAM(13, "LOW_MAH", low_remaining_mah, 0),
    QX_PARAM(14, "CRT_VOLT", critical_voltage, 0),
    QX_PARAM(15, "CRT_MAH", critical_remaining_mah, 0),
    QX_PARAM(16, "FS_LOW_ACT", low_action, 0),
    QX_PARAM(17, "FS_CRT_ACT", critical_action, 0),
    QX_PARAM(18, "ARM_VOLT", arming_voltage, 0),
    QX_PARAM(19, "ARM_MAH", arming_remaining_mah, 0),
    QX_PARAM(20, "BUS", i2c_bus, 0),
    QX_PARAM(21, "OPTIONS", options, 0),
    QX_PARAM_END,
};

QX_BattMonitor_Params::QX_BattMonitor_Params()
{
    QX_Param::setup_object_defaults(this, var_info);
}
