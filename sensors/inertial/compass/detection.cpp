/*
 * Brings the compasses up and ties each device id to a priority slot and a stored record. init()
 * first tidies the stored priority list and puts the records in its order, then probes the
 * possible chips one after another. register_compass() looks for a slot and then for a record, and
 * otherwise lists the device as an extra. Later probes depend on what earlier ones left behind,
 * namely the bus addresses taken and the number of extras.
 */
#include "sensors/inertial/compass/compass.h"

#include "platform/hal/hal.h"
#include "platform/hal/i2c_device.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/spi_device.h"
#include "platform/hal/system.h"
#include "platform/hal/uart_driver.h"
#include "sensors/inertial/compass/context.h"
#include "sensors/inertial/compass/drivers/ak09916.h"
#include "sensors/inertial/compass/drivers/bmm150.h"
#include "sensors/inertial/compass/drivers/hmc5843.h"
#include "sensors/inertial/compass/drivers/ist83xx.h"
#include "sensors/inertial/compass/drivers/lis3mdl.h"
#include "sensors/inertial/compass/drivers/message_fed.h"
#include "sensors/inertial/compass/drivers/mmc3416.h"
#include "sensors/inertial/compass/drivers/mmc5xx3.h"
#include "sensors/inertial/compass/drivers/qmc5883l.h"
#include "sensors/inertial/compass/drivers/rm3100.h"

#include <algorithm>

using QX_HAL::Device;

namespace {

constexpr bool EXTERNAL = true;
constexpr bool INTERNAL = false;

constexpr uint8_t BOARD_AK09916_BUS = 1;
constexpr uint8_t AK09916_ADDRESS = 0x0C;
constexpr uint8_t ICM20948_ADDRESS = 0x69;
// The bus masks are 32 bits wide, and shifting one by 32 or more is undefined, so this must not
// grow.
constexpr uint8_t MAX_I2C_BUSES = 32;

constexpr uint32_t RETIRED_PRIMARY_SELECTOR_INDEX = 12;
constexpr uint16_t FIRST_SAMPLES_WAIT_MS = 100;

} // namespace

/// A chip that may be on an I2C bus, and how the modules that carry it usually have it mounted.
struct Compass::I2cCandidate {
    DriverType type;
    CompassProbe probe; ///< Null for the compass inside an ICM20948, which takes two devices.
    // Both ends are probed, so 0x20 to 0x23 gives four addresses. The board's own AK09916 leaves
    // both at zero, because probe_i2c() is told the address separately.
    uint8_t first_address;
    uint8_t last_address;
    bool external;
    Rotation rotation;
};

// Plain values of a record's settings, for swapping two records. The members must stay in the
// order in which stored() lists them, as that initialiser goes by position. The priority and the
// registered flag are left out, since register_compass() sets them.
struct Compass::mag_state::Stored {
    int8_t external;
    int8_t orientation;
    Vector3f offsets;
    Vector3f diagonals;
    Vector3f offdiagonals;
    float scale_factor;
    int32_t dev_id;
    Vector3f motor_comp;
    int32_t detected_id;
    int32_t expected_id;
};

Compass::mag_state::Stored Compass::mag_state::stored() const
{
    return {external,     orientation, offsets,    diagonals,   offdiagonals,
            scale_factor, dev_id,      motor_comp, detected_id, expected_id};
}

void Compass::mag_state::copy_from(const Stored& other)
{
    external.set_and_save_ifchanged(other.external);
    orientation.set_and_save_ifchanged(other.orientation);
    offsets.set_and_save_ifchanged(other.offsets);
    diagonals.set_and_save_ifchanged(other.diagonals);
    offdiagonals.set_and_save_ifchanged(other.offdiagonals);
    scale_factor.set_and_save_ifchanged(other.scale_factor);
    dev_id.set_and_save_ifchanged(other.dev_id);
    motor_comp.set_and_save_ifchanged(other.motor_comp);
    detected_id = other.detected_id;
    // The ids must travel with the calibration, or choose_record() would match a device to another
    // one's settings.
    expected_id = other.expected_id;
}

// The order of the first steps matters: the old selector may fill the first slot, so it is
// converted before the list is settled, and the settled list then drives the reordering. A later
// call probes again only while no compass has a slot.
void Compass::init()
{
    if (!available()) {
        return;
    }
    convert_primary_selector();
    settle_priority_list();
    for (mag_state& record : records()) {
        // Kept apart from dev_id, which is cleared below for a compass that did not turn up, so
        // that choose_record() can still recognise it.
        record.expected_id = record.dev_id;
    }
    _reorder_compass_params();
    forget_implausible_calibrations();

    if (_num_slots_used == 0) {
        // Ids left from an earlier run could fill the list, and list_extra_compass() would then
        // find no entry for a new one.
        std::ranges::for_each(_extra_ids, [](QX_ParamInt32& id) { id.set(0); });
        _detect_backends();
        std::ranges::for_each(_extra_ids, [](QX_ParamInt32& id) { id.save(); });
    }
    if (_num_slots_used > 0) {
        hal.scheduler->delay(FIRST_SAMPLES_WAIT_MS);
        read();
    }

    // The stored id stays, so that a compass that is only unplugged keeps its calibration.
    for (mag_state& record : records()) {
        // This has to wait until probing is over: choose_record() takes a zero dev_id for an empty
        // record, and would give an absent compass's record away too early.
        if (!record.registered) {
            record.dev_id.set(0);
        }
    }
    _context.announce(*this);
    _init_done = true;
}

/// Before there was a priority list, a parameter named the primary compass's record.
void Compass::convert_primary_selector()
{
    uint16_t key = 0;
    if (_stored_priority_ids[0] != 0 || !QX_Param::find_top_level_key_by_pointer(this, key)) {
        return;
    }
    const QX_Param::ConversionInfo retired{key, RETIRED_PRIMARY_SELECTOR_INDEX, VarType_Int8};
    QX_ParamInt8 primary;
    // A selector of 2 puts the id in records()[2] into the first slot. If that record has no id,
    // the slot simply stays zero.
    if (QX_Param::find_old_parameter(&retired, &primary) && primary > 0 && primary < MAX_INSTANCES) {
        _stored_priority_ids[0].set_and_save_ifchanged(records()[primary].dev_id);
    }
}

/// Closes the gaps in the stored list and puts it in force.
void Compass::settle_priority_list()
{
    for (uint8_t slot = 0; slot < MAX_INSTANCES; slot++) {
        QX_ParamInt32& stored = _stored_priority_ids[slot];
        // Takes from later slots until this one is filled, which keeps the order. From 0, A, B the
        // first slot gets A, leaving A, 0, B; the second then gets B, leaving A, B, 0.
        for (uint8_t donor = slot + 1; stored == 0 && donor < MAX_INSTANCES; donor++) {
            stored.set_and_save_ifchanged(_stored_priority_ids[donor]);
            _stored_priority_ids[donor].set_and_save_ifchanged(0);
        }
        _priority_ids[Priority(slot)] = stored;
    }
}

/// Lets the operator find the first compass's calibration under the first set of names, and so on.
void Compass::_reorder_compass_params()
{
    for (uint8_t slot = 0; slot < MAX_INSTANCES; slot++) {
        const int32_t id = _priority_ids[Priority(slot)];
        mag_state& home = records()[slot];
        if (id == 0 || home.dev_id == id) {
            continue;
        }
        const auto holder = std::ranges::find_if(records(), [id](const mag_state& r) { return r.dev_id == id; });
        if (holder != records().end()) {
            // Copied before home is overwritten, so that neither calibration is lost. With slots
            // A, B and records B, A, the first swap already puts both in place.
            const mag_state::Stored displaced = home.stored();
            home.copy_from(holder->stored());
            holder->copy_from(displaced);
        }
    }
}

/// A new compass takes the first free slot, so the order here prefers those that are far from the vehicle's currents.
void Compass::_detect_backends()
{
    if (const auto port = _context.external_ahrs_port(); port && may_probe(DriverType::EXTERNAL_AHRS)) {
        add_backend(QX_Compass_ExternalAHRS::probe(*port));
    }
    _probe_external_i2c_compasses();
    for (uint8_t instance = 0; instance < MAX_MSP_INSTANCES; instance++) {
        if ((_msp_instances >> instance & 1U) != 0 && may_probe(DriverType::MSP)) {
            add_backend(QX_Compass_MSP::probe(instance));
        }
    }

    if (may_probe(DriverType::MMC5XX3)) {
        add_backend(probe_compass<QX_Compass_MMC5XX3>(hal.spi->get_device("mmc5983"), INTERNAL, Rotation::YAW_180));
    }
    probe_i2c({.type = DriverType::AK09916,
               .probe = probe_compass<QX_Compass_AK09916>,
               .external = INTERNAL,
               .rotation = Rotation::YAW_270},
              BOARD_AK09916_BUS, AK09916_ADDRESS);

    if (backends().empty()) {
        hal.console->printf("No Compass backends available\n");
    }
}

// The table's order decides who gets a shared address. 0x0C is tried as an ICM20948's compass,
// then as an AK09916, an IST8310 and an IST8308, and once a chip there has a record the later
// drivers are not given it. Moving a row can therefore change both the driver and the slot that a
// new compass gets.
void Compass::_probe_external_i2c_compasses()
{
    using enum DriverType;
    using enum Rotation;
    // clang-format off
    static constexpr I2cCandidate CANDIDATES[] = {
        {HMC5843,  probe_compass<QX_Compass_HMC5843>,  0x1E, 0x1E, EXTERNAL, ROLL_180},
        {HMC5843,  probe_compass<QX_Compass_HMC5843>,  0x1E, 0x1E, INTERNAL, YAW_270},
        {QMC5883L, probe_compass<QX_Compass_QMC5883L>, 0x0D, 0x0D, EXTERNAL, ROLL_180},
        {ICM20948, nullptr,                            0x0C, 0x0C, EXTERNAL, PITCH_180_YAW_90},
        {ICM20948, nullptr,                            0x0C, 0x0C, INTERNAL, PITCH_180_YAW_90},
        {LIS3MDL,  probe_compass<QX_Compass_LIS3MDL>,  0x1C, 0x1C, INTERNAL, NONE},
        {LIS3MDL,  probe_compass<QX_Compass_LIS3MDL>,  0x1E, 0x1E, INTERNAL, NONE},
        {LIS3MDL,  probe_compass<QX_Compass_LIS3MDL>,  0x1C, 0x1C, EXTERNAL, YAW_90},
        {LIS3MDL,  probe_compass<QX_Compass_LIS3MDL>,  0x1E, 0x1E, EXTERNAL, YAW_90},
        {AK09916,  probe_compass<QX_Compass_AK09916>,  0x0C, 0x0C, EXTERNAL, YAW_270},
        {AK09916,  probe_compass<QX_Compass_AK09916>,  0x0C, 0x0C, INTERNAL, NONE},
        {IST8310,  probe_compass<QX_Compass_IST8310>,  0x0C, 0x0C, EXTERNAL, PITCH_180},
        {IST8310,  probe_compass<QX_Compass_IST8310>,  0x0C, 0x0C, INTERNAL, PITCH_180},
        {IST8310,  probe_compass<QX_Compass_IST8310>,  0x0D, 0x0D, EXTERNAL, PITCH_180},
        {IST8310,  probe_compass<QX_Compass_IST8310>,  0x0D, 0x0D, INTERNAL, PITCH_180},
        {IST8310,  probe_compass<QX_Compass_IST8310>,  0x0E, 0x0E, EXTERNAL, PITCH_180},
        {IST8310,  probe_compass<QX_Compass_IST8310>,  0x0E, 0x0E, INTERNAL, PITCH_180},
        {IST8310,  probe_compass<QX_Compass_IST8310>,  0x0F, 0x0F, EXTERNAL, PITCH_180},
        {IST8310,  probe_compass<QX_Compass_IST8310>,  0x0F, 0x0F, INTERNAL, PITCH_180},
        {IST8308,  probe_compass<QX_Compass_IST8308>,  0x0C, 0x0C, EXTERNAL, NONE},
        {IST8308,  probe_compass<QX_Compass_IST8308>,  0x0C, 0x0C, INTERNAL, NONE},
        {MMC3416,  probe_compass<QX_Compass_MMC3416>,  0x30, 0x30, EXTERNAL, NONE},
        {MMC3416,  probe_compass<QX_Compass_MMC3416>,  0x30, 0x30, INTERNAL, NONE},
        {RM3100,   probe_compass<QX_Compass_RM3100>,   0x20, 0x23, EXTERNAL, NONE},
        {RM3100,   probe_compass<QX_Compass_RM3100>,   0x20, 0x23, INTERNAL, NONE},
        {BMM150,   probe_compass<QX_Compass_BMM150>,   0x10, 0x13, EXTERNAL, NONE},
    };
    // clang-format on

    for (const I2cCandidate& candidate : CANDIDATES) {
        const uint32_t buses =
            candidate.external ? hal.i2c_mgr->get_bus_mask_external() : hal.i2c_mgr->get_bus_mask_internal();
        for (uint8_t bus = 0; bus < MAX_I2C_BUSES; bus++) {
            if ((buses >> bus & 1U) == 0) {
                continue;
            }
            for (uint8_t address = candidate.first_address; address <= candidate.last_address; address++) {
                probe_i2c(candidate, bus, address);
            }
        }
    }
}

void Compass::probe_i2c(const I2cCandidate& candidate, uint8_t bus, uint8_t address)
{
    if (!may_probe(candidate.type)) {
        return;
    }
    // Another driver's probe would upset a chip that is already running.
    const auto device_at = [&](uint8_t at) -> QX_HAL::OwnPtr<Device> {
        return i2c_address_taken(bus, at) ? nullptr : hal.i2c_mgr->get_device(bus, at);
    };
    // The candidate's address leads to the compass, and ICM20948_ADDRESS to the part that switches
    // it onto the bus. If either is taken, probe_ICM20948() gets a null pointer and gives up.
    if (candidate.type == DriverType::ICM20948) {
        add_backend(QX_Compass_AK09916::probe_ICM20948(device_at(address), device_at(ICM20948_ADDRESS),
                                                       candidate.external, candidate.rotation));
    } else {
        add_backend(candidate.probe(device_at(address), candidate.external, candidate.rotation));
    }
}

bool Compass::may_probe(DriverType type) const
{
    // Probing ends once the list of extras is full, because list_extra_compass() panics if one
    // more arrives.
    return driver_enabled(type) && _num_extra_compasses < MAX_EXTRA_COMPASSES;
}

bool Compass::i2c_address_taken(uint8_t bus, uint8_t address) const
{
    // The id is rebuilt with the record's own device type, so the comparison comes down to bus
    // type, bus and address. Unregistered records are passed over, as their id may belong to an
    // absent compass.
    return std::ranges::any_of(records(), [&](const mag_state& record) {
        const auto id = static_cast<uint32_t>(record.dev_id);
        return record.registered &&
               id == Device::make_bus_id(Device::BUS_TYPE_I2C, bus, address, Device::devid_get_devtype(id));
    });
}

void Compass::add_backend(QX_Compass_Backend* backend)
{
    const auto count = static_cast<uint8_t>(backends().size());
    // Null means that a probe found nothing, so callers can pass its result on unchecked.
    if (backend != nullptr && count < _backend_list.size()) {
        _backend_list[count] = backend;
        // Published after the entry is written, so that a thread that reads the count with acquire
        // ordering also sees the pointer.
        _num_backends.store(count + 1, std::memory_order_release);
    }
}

// The instance is the index of the record and independent of the priority: a compass in slot 0 may
// use record 1. An extra gets an instance beyond the records, and the result is false.
bool Compass::register_compass(int32_t dev_id, uint8_t& instance)
{
    const auto priority = assign_priority(dev_id);
    mag_state* record = priority ? choose_record(dev_id) : nullptr;
    if (record == nullptr) {
        list_extra_compass(dev_id, instance);
        return false;
    }
    record->priority = *priority;
    record->registered = true;
    instance = static_cast<uint8_t>(record - records().data());
    return true;
}

bool Compass::has_priority(int32_t dev_id) const
{
    // Free slots hold zero, so an id of zero would otherwise match them.
    return dev_id != 0 && std::ranges::count(_priority_ids, dev_id) > 0;
}

/// The slot that the device has, or else the first free one, which is then stored.
std::optional<Compass::Priority> Compass::assign_priority(int32_t dev_id)
{
    const bool known = has_priority(dev_id);
    for (uint8_t slot = 0; slot < MAX_INSTANCES; slot++) {
        // A known device goes to its own slot even if an earlier one is free. With a list of A, 0,
        // 0 and A unplugged, a new device takes slot 1, so A can still return to slot 0.
        if (known ? _priority_ids[Priority(slot)] == dev_id : _stored_priority_ids[slot] == 0) {
            _stored_priority_ids[slot].set_and_save_ifchanged(dev_id);
            _priority_ids[Priority(slot)] = dev_id;
            _num_slots_used = std::max<uint8_t>(_num_slots_used, slot + 1);
            return Priority(slot);
        }
    }
    return std::nullopt;
}

/// The device's own record; failing that an empty one; failing that one whose owner has no slot and so will not come.
Compass::mag_state* Compass::choose_record(int32_t dev_id)
{
    const auto first_free = [this](auto suitable) -> mag_state* {
        const auto found =
            std::ranges::find_if(records(), [&](const mag_state& r) { return !r.registered && suitable(r); });
        return found != records().end() ? &*found : nullptr;
    };
    if (mag_state* own = first_free([&](const mag_state& r) { return r.expected_id == dev_id; })) {
        return own;
    }
    // Tried before the last resort, which takes over a record that still holds another compass's
    // settings.
    if (mag_state* empty = first_free([](const mag_state& r) { return r.dev_id == 0; })) {
        return empty;
    }
    return first_free([this](const mag_state& r) { return !has_priority(r.expected_id); });
}

/// Shows the operator the id, so that the compass can be put into the priority list.
void Compass::list_extra_compass(int32_t dev_id, uint8_t& instance)
{
    if (_num_extra_compasses >= MAX_EXTRA_COMPASSES) {
        QX_HAL::panic("Too many compass instances");
    }
    for (uint8_t i = 0; i < MAX_EXTRA_COMPASSES; i++) {
        // A repeated id finds its earlier entry again and leaves the count alone.
        if (_extra_ids[i] == dev_id || _extra_ids[i] == 0) {
            _extra_ids[i].set(dev_id);
            _num_extra_compasses = std::max<uint8_t>(_num_extra_compasses, i + 1);
            instance = MAX_INSTANCES + i;
            return;
        }
    }
}
