#include "sensors/positioning/rangefinder/params.h"

#include "core/math/vector3.h"

QX_PARAM_TABLE(QX_RangeFinder_Params) = {
    QX_PARAM(1, "TYPE", type, 0).enable_switch(),
    QX_PARAM(2, "PIN", pin, NO_PIN),
    QX_PARAM(3, "SCALING", scaling, 3.0),
    QX_PARAM(4, "OFFSET", offset, 0),
    QX_PARAM(5, "FUNCTION", function, 0),
    QX_PARAM(6, "MIN_CM", min_distance_cm, 20),
    QX_PARAM(7, "MAX_CM", max_distance_cm, 700),
    QX_PARAM(8, "STOP_PIN", stop_pin, NO_PIN),
    QX_PARAM(10, "RMETRIC", ratiometric, 1),
    QX_PARAM(11, "PWRRNG", power_save_height_m, 0),
    QX_PARAM(12, "GNDCLEAR", ground_clearance_cm, 10),
    QX_PARAM(23, "ADDR", address, 0),
    QX_PARAM(49, "POS", pos_offset_m, 0),
    QX_PARAM(53, "ORIENT", orientation, Rotation::PITCH_270),
    QX_PARAM_END,
};

QX_RangeFinder_Params::QX_RangeFinder_Params()
{
    QX_Param::setup_object_defaults(this, var_info);
}
