#pragma once

#include "accessories/telemetry/rc_telemetry.h"
#include "sensors/positioning/minor/optional_component.h"

/// The place of a Spektrum receiver's telemetry, which is offered the status texts once something fills it.
class QX_Spektrum_Telem : public QX_RCTelemetry, public OptionalComponent<QX_Spektrum_Telem> {};

namespace QX {

/// Null on this vehicle.
inline QX_Spektrum_Telem* spektrum_telem()
{
    return QX_Spektrum_Telem::get_singleton();
}

} // namespace QX
