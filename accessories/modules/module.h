#pragma once

#include "core/math/vector3.h"

class QX_AHRS_NavEKF;

/// Lets shared objects in the module directory observe the vehicle; hooks.h is their side of it. Hooks run on the
/// caller's thread, the most recently loaded first.
class QX_Module {
public:
    /// Has the platform load the modules and call their two set-up hooks. Before `hal.run`.
    static void attach_to_platform();

    /// Loads every "*.so" in the directory, skipping those that cannot be loaded and those that anyone but root or the
    /// process's user could have changed (the directory too). Before any thread calls a hook.
    static void init(const char* directory);

    static void call_hook_setup_start();
    static void call_hook_setup_complete();
    static void call_hook_AHRS_update(const QX_AHRS_NavEKF& ahrs);
    static void call_hook_gyro_sample(uint8_t instance, float dt_s, const Vector3f& gyro);
    static void call_hook_accel_sample(uint8_t instance, float dt_s, const Vector3f& accel, bool fsync_set);
};
