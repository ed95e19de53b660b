#pragma once

// For a library that reports its state through `QX_Notify::flags` and `QX_Notify::events`. Neither needs a manager to
// exist; state.h lists their members.

#include "accessories/notify/notify.h"
#include "accessories/notify/state.h"
