/*
 * Loads shared objects from a directory and lets their functions observe the vehicle.
 * QX_Module::init walks the directory, and load_module enters the hooks it finds in five
 * HookLists, one for each symbol name. The AHRS and sample methods then fill a zeroed record on
 * the stack and pass its address to the functions in the matching list; the set-up hooks get just
 * the time. The lists have no lock, so loading must be over before other threads call hooks.
 */
#include "accessories/modules/module.h"

#include "accessories/modules/hooks.h"
#include "estimation/ahrs/ahrs_navekf.h"
#include "platform/hal/setup_hooks.h"
#include "platform/hal/system.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

// Modules are built apart from the vehicle, and rely on these.
static_assert(sizeof(ModuleGyroSample) == 32 && offsetof(ModuleGyroSample, gyro_rads) == 20);
// The flag follows the three floats at 20 to 31; the 64-bit time gives the struct 8-byte
// alignment, which pads 33 bytes to 40.
static_assert(sizeof(ModuleAccelSample) == 40 && offsetof(ModuleAccelSample, fsync_set) == 32);
static_assert(sizeof(ModuleAHRSState) == 144 && offsetof(ModuleAHRSState, origin) == 48 &&
              offsetof(ModuleAHRSState, primary_accel) == 116);

namespace {

/// The functions that modules define under one name. They stay for the life of the process.
template <typename Argument>
class HookList {
public:
    // Being constexpr, it allows the constinit lists below, which are therefore ready before any
    // dynamic initialisation runs.
    constexpr explicit HookList(const char* symbol) : _symbol(symbol) {}

    bool empty() const { return _head == nullptr; }

    /// False when the library has no such function.
    bool add_from(void* library)
    {
        void* const function = dlsym(library, _symbol);
        if (function != nullptr) {
            // The new node goes in front: after loading A and then B, call() runs B first. Nodes
            // are not freed.
            _head = new Node{_head, reinterpret_cast<void (*)(Argument)>(function)};
        }
        return function != nullptr;
    }

    void call(Argument argument) const
    {
        for (const Node* node = _head; node != nullptr; node = node->next) {
            node->function(argument);
        }
    }

private:
    struct Node {
        const Node* next;
        void (*function)(Argument);
    };

    const char* _symbol;
    const Node* _head = nullptr;
};

constinit HookList<uint64_t> setup_start_hooks("qx_hook_setup_start");
constinit HookList<uint64_t> setup_complete_hooks("qx_hook_setup_complete");
constinit HookList<const ModuleAHRSState*> ahrs_hooks("qx_hook_AHRS_update");
constinit HookList<const ModuleGyroSample*> gyro_hooks("qx_hook_gyro_sample");
constinit HookList<const ModuleAccelSample*> accel_hooks("qx_hook_accel_sample");

/// A module runs with the vehicle's rights, so only the owner of the process or root may have put it or its directory
/// there. A path that cannot be examined is left for the loader to report.
bool only_trusted_can_change(const char* path)
{
    struct stat status {};
    if (stat(path, &status) != 0) {
        return true;
    }
    const bool trusted_owner = status.st_uid == 0 || status.st_uid == geteuid();
    // Mode 0755 passes, while 0775 and 0757 fail on their group and others write bits.
    return trusted_owner && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void load_module(const char* path)
{
    if (!only_trusted_can_change(path)) {
        std::printf("QX_Module: %s may be changed by others, not loaded\n", path);
        return;
    }
    // RTLD_NOW resolves all functions during loading, so a module with a missing one fails here
    // and not at its first call in flight.
    void* const library = dlopen(path, RTLD_NOW);
    if (library == nullptr) {
        std::printf("dlopen(%s) -> %s\n", path, dlerror());
        return;
    }
    // Each add_from counts as 0 or 1. The sum makes all five run, where a logical "or" would stop
    // at the first hook found.
    const unsigned found = setup_start_hooks.add_from(library) + setup_complete_hooks.add_from(library) +
                           ahrs_hooks.add_from(library) + gyro_hooks.add_from(library) + accel_hooks.add_from(library);
    // No list points into this library, so it can be closed. One with hooks has to stay open,
    // because the lists hold addresses of its code.
    if (found == 0) {
        dlclose(library);
        return;
    }
    std::printf("QX_Module: Loaded %u hooks from %s\n", found, path);
}

bool is_module_name(const char* name)
{
    // Only the text from the last dot counts: "a.so" passes, "b.so.1" ends in ".1" and does not,
    // and a name without a dot gives null.
    const char* const suffix = std::strrchr(name, '.');
    return suffix != nullptr && std::strcmp(suffix, ".so") == 0;
}

/// Zeroes the padding too, and stamps the record.
template <typename Record>
void begin_record(Record& record, uint32_t version)
{
    std::memset(&record, 0, sizeof record);
    record.version = version;
    // This is the time at which the record is built, not one handed over with the sample.
    record.time_us = QX_HAL::micros64();
}

void copy(float (&field)[3], const Vector3f& vector)
{
    for (unsigned axis = 0; axis < 3; axis++) {
        field[axis] = vector[axis];
    }
}

void copy(ModulePosition& field, const Location& location)
{
    // Set only when there is a location to copy; otherwise the zero from begin_record tells the
    // module that there is none.
    field.valid = 1;
    field.latitude = location.lat;
    field.longitude = location.lng;
    // Centimetres to metres: 12345 becomes 123.45.
    field.altitude_m = float(location.alt) * 0.01f;
}

void describe_attitude(ModuleAHRSState& state, const QX_AHRS_NavEKF& ahrs)
{
    Quaternion attitude;
    attitude.from_rotation_matrix(ahrs.get_rotation_body_to_ned());
    for (unsigned i = 0; i < 4; i++) {
        state.quaternion[i] = attitude[i];
    }
    copy(state.eulers_rad, {ahrs.roll, ahrs.pitch, ahrs.yaw});
    copy(state.gyro_rads, ahrs.get_gyro());
    copy(state.gyro_drift_rads, ahrs.get_gyro_drift());
    copy(state.accel_earth_mss, ahrs.get_accel_ef());
    state.primary_accel = ahrs.get_primary_accel_index();
    state.primary_gyro = ahrs.get_primary_gyro_index();
}

void describe_position(ModuleAHRSState& state, const QX_AHRS_NavEKF& ahrs)
{
    // Each getter says whether it has an answer. When it has none, the field keeps its zeros.
    if (Location origin; ahrs.get_origin(origin)) {
        copy(state.origin, origin);
    }
    if (Location position; ahrs.get_position(position)) {
        copy(state.position, position);
    }
    if (Vector3f position_m; ahrs.get_relative_position_NED_origin(position_m)) {
        copy(state.position_from_origin_m, position_m);
    }
    if (Vector3f velocity_ms; ahrs.get_velocity_NED(velocity_ms)) {
        copy(state.velocity_ms, velocity_ms);
    }
}

} // namespace

void QX_Module::attach_to_platform()
{
    QX_HAL::setup_hooks.before = [](const char* module_directory) {
        // Loading comes first, so that the new modules also get the set-up start call.
        init(module_directory);
        call_hook_setup_start();
    };
    QX_HAL::setup_hooks.after = call_hook_setup_complete;
}

void QX_Module::init(const char* directory)
{
    DIR* const listing = opendir(directory);
    // A missing directory just means no modules, and nothing is printed.
    if (listing == nullptr) {
        return;
    }
    if (!only_trusted_can_change(directory)) {
        std::printf("QX_Module: %s may be changed by others, no modules loaded\n", directory);
        closedir(listing);
        return;
    }
    // readdir gives entries in no particular order, so the calling order of modules within one
    // directory is not fixed by their names.
    while (const dirent* entry = readdir(listing)) {
        char path[PATH_MAX];
        // snprintf returns the length it needed. A result of PATH_MAX or more means that the path
        // was cut short, and the entry is skipped.
        if (is_module_name(entry->d_name) &&
            std::snprintf(path, sizeof path, "%s/%s", directory, entry->d_name) < int{sizeof path}) {
            load_module(path);
        }
    }
    closedir(listing);
}

void QX_Module::call_hook_setup_start()
{
    setup_start_hooks.call(QX_HAL::micros64());
}

void QX_Module::call_hook_setup_complete()
{
    setup_complete_hooks.call(QX_HAL::micros64());
}

void QX_Module::call_hook_AHRS_update(const QX_AHRS_NavEKF& ahrs)
{
    // Without a listener, the work of describing the state is saved in every pass.
    if (ahrs_hooks.empty()) {
        return;
    }
    ModuleAHRSState state;
    begin_record(state, MODULE_AHRS_STATE_VERSION);
    // Until then the status keeps its 0, which is MODULE_AHRS_INITIALISING.
    if (ahrs.initialised()) {
        state.status = ahrs.healthy() ? MODULE_AHRS_HEALTHY : MODULE_AHRS_UNHEALTHY;
    }
    describe_attitude(state, ahrs);
    describe_position(state, ahrs);
    ahrs_hooks.call(&state);
}

void QX_Module::call_hook_gyro_sample(uint8_t instance, float dt_s, const Vector3f& gyro)
{
    // This runs for every raw sample, so with no hooks it returns before reading the clock or
    // building a record.
    if (gyro_hooks.empty()) {
        return;
    }
    ModuleGyroSample sample;
    begin_record(sample, MODULE_GYRO_SAMPLE_VERSION);
    sample.instance = instance;
    sample.delta_time_s = dt_s;
    copy(sample.gyro_rads, gyro);
    gyro_hooks.call(&sample);
}

void QX_Module::call_hook_accel_sample(uint8_t instance, float dt_s, const Vector3f& accel, bool fsync_set)
{
    if (accel_hooks.empty()) {
        return;
    }
    ModuleAccelSample sample;
    begin_record(sample, MODULE_ACCEL_SAMPLE_VERSION);
    sample.instance = instance;
    sample.delta_time_s = dt_s;
    copy(sample.accel_mss, accel);
    sample.fsync_set = fsync_set;
    accel_hooks.call(&sample);
}
