#pragma once

#include "core/param/table.h"

/// Hears every announced or saved parameter value, on the thread that announces or stores it. `type` is a scalar type.
using ParamListener = void (*)(const char* name, qx_var_type type, float value);

/// The ground-station link installs itself here. Until it does, announcements go nowhere.
void set_param_listener(ParamListener listener);
