/*
 * Defines the parameter tables of the fixed and the harmonic notch, and applies each table's
 * defaults in the constructor of its class.
 */
#include "core/filter/notch_params.h"

QX_PARAM_TABLE(NotchFilterParams) = {
    QX_PARAM(1, "ENABLE", _enable, 0).enable_switch(),
    QX_PARAM(4, "ATT", _attenuation_db, 15),
    QX_PARAM(5, "FREQ", _center_freq_hz, 80),
    QX_PARAM(6, "BW", _bandwidth_hz, 20),
    QX_PARAM_END,
};

// Lists the inherited fields again with defaults of their own. HMNCS 3 sets bits 0 and 1, for
// notches at 80 and 160 Hz.
QX_PARAM_TABLE(HarmonicNotchFilterParams) = {
    QX_PARAM(1, "ENABLE", _enable, 0).enable_switch(),
    QX_PARAM(2, "FREQ", _center_freq_hz, 80),
    QX_PARAM(3, "BW", _bandwidth_hz, 40),
    QX_PARAM(4, "ATT", _attenuation_db, 40),
    QX_PARAM(5, "HMNCS", _harmonics, 3),
    QX_PARAM(6, "REF", _reference, 0),
    QX_PARAM(7, "MODE", _tracking_mode, 1),
    QX_PARAM(8, "OPTS", _options, 0),
    QX_PARAM_END,
};

NotchFilterParams::NotchFilterParams()
{
    QX_Param::setup_object_defaults(this, var_info);
}

HarmonicNotchFilterParams::HarmonicNotchFilterParams()
{
    QX_Param::setup_object_defaults(this, var_info);
}
