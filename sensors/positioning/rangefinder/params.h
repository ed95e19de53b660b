#pragma once

#include "core/param/param.h"

/// One rangefinder's settings, RNGFNDn_*.
class QX_RangeFinder_Params {
public:
    QX_HAS_PARAMS(QX_RangeFinder_Params);

    static constexpr int8_t NO_PIN = -1;

    QX_RangeFinder_Params();

    QX_ParamVector3f pos_offset_m; ///< from the vehicle's reference point, in body axes
    QX_ParamFloat scaling;         ///< analogue: scale of the voltage-to-distance function
    QX_ParamFloat offset;          ///< analogue: volts; PWM: centimetres added
    QX_ParamInt16 power_save_height_m;
    QX_ParamInt16 min_distance_cm;
    QX_ParamInt16 max_distance_cm;
    QX_ParamInt8 type; ///< a RangeFinder::Type
    QX_ParamInt8 pin;
    QX_ParamInt8 ratiometric;
    QX_ParamInt8 stop_pin; ///< PWM: the enable pin; HC-SR04: the trigger pin
    QX_ParamInt8 function;
    QX_ParamInt8 ground_clearance_cm; ///< what the sensor reads while the vehicle rests on the bottom
    QX_ParamInt8 address;             ///< on the I2C bus or the Modbus line
    QX_ParamInt8 orientation;         ///< a Rotation
};
