// A module with all five hooks, which prints a line from each and says which file it was loaded from.

#include "accessories/modules/hooks.h"

#include <cstdio>
#include <dlfcn.h>

namespace {

// Also serves say() as an address that is certain to lie within this library.
bool ahrs_reported = false;
unsigned gyro_samples = 0;
unsigned accel_samples = 0;
// Reports come for samples 0, 1000, 2000 and so on, so that the output does not swamp the bus
// thread.
constexpr unsigned SAMPLES_PER_REPORT = 1000;

template <typename... Values>
void say(const char* format, Values... values)
{
    Dl_info self{};
    // dladdr finds the loaded file that contains the address, which tells copies of this module
    // apart.
    dladdr(&ahrs_reported, &self);
    char text[200];
    std::snprintf(text, sizeof text, format, values...);
    std::printf("\n%s: %s\n", self.dli_fname, text);
    // Output to a pipe or file is buffered, and the line should appear at once.
    std::fflush(stdout);
}

} // namespace

void qx_hook_setup_start(uint64_t time_us)
{
    // A double prints the same way whatever type uint64_t is, and is exact up to 2^53
    // microseconds.
    say("setup_start %.0f", double(time_us));
}

void qx_hook_setup_complete(uint64_t time_us)
{
    say("setup_complete %.0f", double(time_us));
}

void qx_hook_AHRS_update(const ModuleAHRSState* state)
{
    // Reports a single time, at the first healthy state, although the hook runs in every pass.
    if (!ahrs_reported && state->status == MODULE_AHRS_HEALTHY) {
        ahrs_reported = true;
        say("AHRS_update %u %.1f %.0f", state->version, double(state->quaternion[0]),
            double(state->accel_earth_mss[2]));
    }
}

void qx_hook_gyro_sample(const ModuleGyroSample* sample)
{
    if (gyro_samples++ % SAMPLES_PER_REPORT == 0) {
        say("gyro_sample %u %u %.2f %.0f", sample->version, sample->instance, double(sample->delta_time_s),
            double(sample->gyro_rads[2]));
    }
}

void qx_hook_accel_sample(const ModuleAccelSample* sample)
{
    if (accel_samples++ % SAMPLES_PER_REPORT == 0) {
        say("accel_sample %u %u %.0f %d", sample->version, sample->instance, double(sample->accel_mss[2]),
            sample->fsync_set);
    }
}
