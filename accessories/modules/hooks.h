#pragma once

// What a loadable module needs, in C or C++. A module is a shared object in the module directory that defines any of
// the five functions below. It only observes: the records are copies, and last as long as the call.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { MODULE_GYRO_SAMPLE_VERSION = 1, MODULE_ACCEL_SAMPLE_VERSION = 2, MODULE_AHRS_STATE_VERSION = 3 };
enum { MODULE_AHRS_INITIALISING = 0, MODULE_AHRS_UNHEALTHY = 1, MODULE_AHRS_HEALTHY = 2 };

struct ModuleGyroSample {
    uint32_t version;
    uint8_t instance;
    uint64_t time_us; ///< since start
    float delta_time_s;
    float gyro_rads[3];
};

struct ModuleAccelSample {
    uint32_t version;
    uint8_t instance;
    uint64_t time_us;
    float delta_time_s;
    float accel_mss[3];
    bool fsync_set; ///< the sample carries the sensor's frame-sync flag
};

struct ModulePosition {
    uint8_t valid;
    int32_t latitude; ///< 1e-7 degrees
    int32_t longitude;
    float altitude_m;
};

/// Earth axes are north, east and down. What the estimator does not know is zero.
struct ModuleAHRSState {
    uint32_t version;
    uint64_t time_us;
    uint32_t status;     ///< MODULE_AHRS_...
    float quaternion[4]; ///< body to earth, scalar part first
    float eulers_rad[3];
    struct ModulePosition origin;
    struct ModulePosition position;
    float position_from_origin_m[3];
    float gyro_rads[3];
    float accel_earth_mss[3];
    uint8_t primary_accel;
    uint8_t primary_gyro;
    float gyro_drift_rads[3];
    float velocity_ms[3];
};

/// Main thread, before and after the vehicle's set-up.
void qx_hook_setup_start(uint64_t time_us);
void qx_hook_setup_complete(uint64_t time_us);

/// Main thread, in every pass of the control loop: it must not block.
void qx_hook_AHRS_update(const struct ModuleAHRSState* state);

/// The sensor's bus thread, for every raw sample: these must not block either.
void qx_hook_gyro_sample(const struct ModuleGyroSample* sample);
void qx_hook_accel_sample(const struct ModuleAccelSample* sample);

#ifdef __cplusplus
}
#endif
