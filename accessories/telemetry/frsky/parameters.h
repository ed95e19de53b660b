#pragma once

#include "core/param/param.h"
#include "sensors/positioning/minor/optional_component.h"

/// The FRSKY_ parameters: which physical SPort ids, 0 to 27 or -1 for none, the passthrough protocol uses.
class QX_Frsky_Parameters : public OptionalComponent<QX_Frsky_Parameters> {
public:
    QX_HAS_PARAMS(QX_Frsky_Parameters);

    QX_Frsky_Parameters() { QX_Param::setup_object_defaults(this, var_info); }

    QX_ParamInt8 uplink_id;
    QX_ParamInt8 downlink_id; ///< the only one that carries the position
    QX_ParamInt8 downlink1_id;
    QX_ParamInt8 downlink2_id;
};
