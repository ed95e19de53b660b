#include "sensors/positioning/rangefinder/rangefinder.h"

#include "platform/hal/system.h"
#include "platform/hal/util.h"
#include "sensors/positioning/rangefinder/backend.h"
#include "sensors/positioning/rangefinder/log_records.h"

namespace {

/// A setting of the former layout, which had two sensors directly under the group's key.
struct RetiredSetting {
    const char* name;
    qx_var_type type;
    std::array<uint8_t, 2> element_of_sensor;
};

constexpr uint16_t GROUP_KEY = 35;

constexpr RetiredSetting RETIRED_SETTINGS[] = {
    {"TYPE", VarType_Int8, {0, 12}},     {"PIN", VarType_Int8, {1, 13}},       {"SCALING", VarType_Float, {2, 14}},
    {"OFFSET", VarType_Float, {3, 15}},  {"FUNCTION", VarType_Int8, {4, 16}},  {"MIN_CM", VarType_Int16, {5, 17}},
    {"MAX_CM", VarType_Int16, {6, 18}},  {"STOP_PIN", VarType_Int8, {7, 19}},  {"RMETRIC", VarType_Int8, {9, 21}},
    {"PWRRNG", VarType_Int16, {10, 10}}, {"GNDCLEAR", VarType_Int8, {11, 22}}, {"ADDR", VarType_Int8, {23, 24}},
    {"POS", VarType_Vector3f, {49, 50}}, {"ORIENT", VarType_Int8, {53, 54}},
};

void mark_not_connected(RangeFinder::RangeFinder_State& state)
{
    state.status = RangeFinder::Status::NotConnected;
    state.range_valid_count = 0;
}

/// The driver's answer, or the type's zero without a driver.
template <typename Answer>
Answer ask(const QX_RangeFinder_Backend* driver, Answer (QX_RangeFinder_Backend::*query)() const)
{
    return driver != nullptr ? (driver->*query)() : Answer{};
}

} // namespace

RangeFinder* RangeFinder::_singleton = nullptr;
const QX_Param::GroupInfo* RangeFinder::backend_var_info[MAX_INSTANCES] = {};

/// An instance's settings, followed under the same prefix by those of its driver.
#define INSTANCE_ROWS(instance, prefix, settings_index, driver_index)                                                  \
    QX_PARAM_GROUP(settings_index, prefix, _params[instance]),                                                         \
        QX_PARAM_DRIVER(driver_index, prefix, _drivers[instance], backend_var_info[instance])

QX_PARAM_TABLE(RangeFinder) = {
    INSTANCE_ROWS(0, "1_", 25, 57),
    INSTANCE_ROWS(1, "2_", 27, 58),
    INSTANCE_ROWS(2, "3_", 29, 59),
    INSTANCE_ROWS(3, "4_", 31, 60),
    INSTANCE_ROWS(4, "5_", 33, 34),
    INSTANCE_ROWS(5, "6_", 35, 36),
    INSTANCE_ROWS(6, "7_", 37, 38),
    INSTANCE_ROWS(7, "8_", 39, 40),
    INSTANCE_ROWS(8, "9_", 41, 42),
    INSTANCE_ROWS(9, "A_", 43, 44),
    QX_PARAM_END,
};

RangeFinder* QX::rangefinder()
{
    return RangeFinder::get_singleton();
}

RangeFinder::RangeFinder()
{
    QX_Param::setup_object_defaults(this, var_info);
    _singleton = this;
}

RangeFinder::~RangeFinder()
{
    for (uint8_t instance = 0; instance < MAX_INSTANCES; instance++) {
        backend_var_info[instance] = nullptr;
        delete _drivers[instance].load();
    }
    _singleton = nullptr;
}

void RangeFinder::init(Rotation default_orientation)
{
    if (std::exchange(_init_done, true)) {
        return;
    }
    convert_params();
    for (QX_RangeFinder_Params& params : _params) {
        params.orientation.set_default(static_cast<int8_t>(default_orientation));
    }

    uint8_t serial_instance = 0;
    for (uint8_t instance = 0; instance < MAX_INSTANCES; instance++) {
        WITH_SEMAPHORE(_detect_semaphore);
        detect_instance(instance, serial_instance);
        mark_not_connected(_state[instance]);
        if (_drivers[instance] != nullptr) {
            _num_instances = instance + 1;
        }
    }
}

void RangeFinder::convert_params()
{
    // The first sensor's stored TYPE marks the conversion as done.
    QX_ParamInt8& marker = _params[0].type;
    if (marker.configured_in_storage()) {
        return;
    }
    for (const RetiredSetting& setting : RETIRED_SETTINGS) {
        for (unsigned sensor = 0; sensor < setting.element_of_sensor.size(); sensor++) {
            char name[QX_Param::MAX_NAME_LENGTH + 1];
            QX_HAL::Util::snprintf(name, sizeof(name), "RNGFND%X_%s", sensor + 1, setting.name);
            const QX_Param::ConversionInfo info{GROUP_KEY, setting.element_of_sensor[sensor], setting.type, name};
            QX_Param::convert_old_parameter(&info, 1.0f);
        }
    }
    marker.save(true);

    // A converted orientation must count as stored before the default is applied.
    QX_Param::flush();
}

void RangeFinder::update()
{
    for (uint8_t instance = 0; instance < _num_instances; instance++) {
        if (QX_RangeFinder_Backend* driver = get_backend(instance)) {
            driver->update();
        } else {
            mark_not_connected(_state[instance]);
        }
    }
    Log_RFND();
}

void RangeFinder::handle_msg(const mavlink_message_t& message)
{
    for (uint8_t instance = 0; instance < _num_instances; instance++) {
        if (QX_RangeFinder_Backend* driver = get_backend(instance)) {
            driver->handle_msg(message);
        }
    }
}

void RangeFinder::handle_msp(const MSP::msp_rangefinder_data_message_t& message)
{
    for (uint8_t instance = 0; instance < _num_instances; instance++) {
        QX_RangeFinder_Backend* driver = get_backend(instance);
        if (driver != nullptr && driver->type() == Type::MSP) {
            driver->handle_msp(message);
        }
    }
}

bool RangeFinder::prearm_healthy(char* reason, size_t size) const
{
    for (unsigned instance = 0; instance < MAX_INSTANCES; instance++) {
        if (_params[instance].type != 0 && _drivers[instance] == nullptr) {
            QX_HAL::Util::snprintf(reason, size, "Rangefinder %X was not detected", instance + 1);
            return false;
        }
    }
    return true;
}

QX_RangeFinder_Backend* RangeFinder::get_backend(uint8_t instance) const
{
    return instance < _num_instances && _params[instance].type != 0 ? _drivers[instance].load() : nullptr;
}

QX_RangeFinder_Backend* RangeFinder::find_instance(Rotation orientation) const
{
    QX_RangeFinder_Backend* first = nullptr;
    for (uint8_t instance = 0; instance < _num_instances; instance++) {
        QX_RangeFinder_Backend* driver = get_backend(instance);
        if (driver == nullptr || driver->orientation() != orientation) {
            continue;
        }
        if (driver->status() == Status::Good) {
            return driver;
        }
        if (first == nullptr) {
            first = driver;
        }
    }
    return first;
}

RangeFinder::Status RangeFinder::status_orient(Rotation orientation) const
{
    return ask(find_instance(orientation), &QX_RangeFinder_Backend::status);
}

bool RangeFinder::has_data_orient(Rotation orientation) const
{
    return ask(find_instance(orientation), &QX_RangeFinder_Backend::has_data);
}

uint16_t RangeFinder::distance_cm_orient(Rotation orientation) const
{
    return ask(find_instance(orientation), &QX_RangeFinder_Backend::distance_cm);
}

int16_t RangeFinder::max_distance_cm_orient(Rotation orientation) const
{
    return ask(find_instance(orientation), &QX_RangeFinder_Backend::max_distance_cm);
}

int16_t RangeFinder::min_distance_cm_orient(Rotation orientation) const
{
    return ask(find_instance(orientation), &QX_RangeFinder_Backend::min_distance_cm);
}

int16_t RangeFinder::ground_clearance_cm_orient(Rotation orientation) const
{
    return ask(find_instance(orientation), &QX_RangeFinder_Backend::ground_clearance_cm);
}

uint8_t RangeFinder::range_valid_count_orient(Rotation orientation) const
{
    return ask(find_instance(orientation), &QX_RangeFinder_Backend::range_valid_count);
}

Vector3f RangeFinder::get_pos_offset_orient(Rotation orientation) const
{
    return ask(find_instance(orientation), &QX_RangeFinder_Backend::get_pos_offset);
}

void RangeFinder::Log_RFND() const
{
    if (_log_bit == NO_LOG_BIT || !should_log(_log_bit)) {
        return;
    }
    for (uint8_t instance = 0; instance < _num_instances; instance++) {
        if (const QX_RangeFinder_Backend* driver = get_backend(instance)) {
            log_write(RangeFinderRecord{
                .time_us = QX_HAL::micros64(),
                .instance = instance,
                .distance_cm = driver->distance_cm(),
                .status = static_cast<uint8_t>(driver->status()),
                .orientation = static_cast<uint8_t>(driver->orientation()),
            });
        }
    }
}
