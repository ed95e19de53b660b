// The search for pressure sensors at start-up.

#include "core/board_config/board_config.h"
#include "core/math/scalar.h"
#include "platform/hal/hal.h"
#include "platform/hal/i2c_device.h"
#include "platform/hal/system.h"
#include "sensors/inertial/baro/drivers/bmp085.h"
#include "sensors/inertial/baro/drivers/bmp280.h"
#include "sensors/inertial/baro/drivers/bmp388.h"
#include "sensors/inertial/baro/drivers/dps280.h"
#include "sensors/inertial/baro/drivers/fbm320.h"
#include "sensors/inertial/baro/drivers/keller_ld.h"
#include "sensors/inertial/baro/drivers/lps2xh.h"
#include "sensors/inertial/baro/drivers/message_fed.h"
#include "sensors/inertial/baro/drivers/ms56xx.h"
#include "sensors/inertial/baro/drivers/spl06.h"
#include "sensors/positioning/external_ahrs/external_ahrs.h"

namespace {

using DevicePtr = QX_Baro_BusBackend::DevicePtr;
using Variant = QX_Baro_MS56XX::MS56XX_TYPE;

constexpr uint8_t BOARD_BUS = 1;
// The external-bus mask has 32 bits. Shifting it by 32 or more would be undefined, so the bus loop
// must stop here.
constexpr uint8_t BUS_MASK_BITS = 32;
constexpr uint8_t MSP_INSTANCES = 8;
constexpr uint8_t NO_ADDRESS = 0;

/// Bit numbers in BARO_PROBE_EXT.
enum class Probe : uint8_t {
    BMP085 = 0,
    BMP280 = 1,
    MS5611 = 2,
    MS5607 = 3,
    MS5637 = 4,
    FBM320 = 5,
    DPS280 = 6,
    LPS25H = 7,
    KELLER_LD = 8,
    MS5837 = 9,
    BMP388 = 10,
    SPL06 = 11,
    MSP = 12,
};

// Candidate holds a plain two-argument function pointer, so the variant goes in as a template
// argument and each instantiation has the right signature.
template <Variant VARIANT>
QX_Baro_Backend* probe_ms56xx(QX_Baro& frontend, DevicePtr device)
{
    return QX_Baro_MS56XX::probe(frontend, std::move(device), VARIANT);
}

QX_Baro_Backend* probe_dps280(QX_Baro& frontend, DevicePtr device)
{
    return QX_Baro_DPS280::probe(frontend, std::move(device), false);
}

} // namespace

// One chip type to look for. A list with a single address leaves the second at zero, which probe()
// skips: {0x77} becomes {0x77, NO_ADDRESS}.
struct QX_Baro::Candidate {
    QX_Baro_Backend* (*probe)(QX_Baro&, DevicePtr) = nullptr;
    std::array<uint8_t, 2> addresses{};
};

// Adds drivers in a fixed order, which sets their index in _drivers: the external AHRS unit, the
// on-board chip, the two sensors on the configured bus, the optional chips, then MSP. The earlier
// ones win both the free slots and a shared I2C address.
void QX_Baro::init()
{
    _init_done = true;
    if (!is_zero(_user_ground_temperature)) {
        _user_ground_temperature.set_and_save(0);
        _user_ground_temperature.notify();
    }
    for (Sensor& state : _sensors) {
        state.bus_id.set(0);
    }

    if (const QX_ExternalAHRS* unit = QX_ExternalAHRS::get_singleton(); unit != nullptr && unit->get_port() >= 0) {
        add_driver(new QX_Baro_ExternalAHRS(*this, static_cast<uint8_t>(unit->get_port())));
    }
    probe({QX_Baro_BMP280::probe, {0x76}}, BOARD_BUS);
    if (_external_bus >= 0) {
        probe({probe_ms56xx<Variant::MS5837>, {0x76}}, static_cast<uint8_t>(_external_bus));
        probe({QX_Baro_KellerLD::probe, {0x40}}, static_cast<uint8_t>(_external_bus));
    }
    probe_optional_sensors();
    add_msp_sensors();

    // A driver object alone is not enough: without a registered sensor there is nothing to read,
    // so either count at zero is reported.
    if (_num_drivers == 0 || _num_sensors == 0) {
        QX_BoardConfig::config_error("Baro: unable to initialise driver");
    }
}

void QX_Baro::probe_optional_sensors()
{
    // Row order is search order. Several chips share 0x76 and 0x77, and a sensor registered there
    // by one row keeps the later rows off that address.
    static constexpr struct {
        Probe bit;
        Candidate candidate;
    } OPTIONAL_SENSORS[] = {
        {Probe::BMP085, {QX_Baro_BMP085::probe, {0x77}}},
        {Probe::BMP280, {QX_Baro_BMP280::probe, {0x76, 0x77}}},
        {Probe::SPL06, {QX_Baro_SPL06::probe, {0x76, 0x77}}},
        {Probe::BMP388, {QX_Baro_BMP388::probe, {0x76, 0x77}}},
        {Probe::MS5611, {probe_ms56xx<Variant::MS5611>, {0x77, 0x76}}},
        {Probe::MS5607, {probe_ms56xx<Variant::MS5607>, {0x77}}},
        {Probe::MS5637, {probe_ms56xx<Variant::MS5637>, {0x76}}},
        {Probe::FBM320, {QX_Baro_FBM320::probe, {0x6C, 0x6D}}},
        {Probe::DPS280, {probe_dps280, {0x76, 0x77}}},
        {Probe::LPS25H, {QX_Baro_LPS2XH::probe, {0x5D}}},
        {Probe::KELLER_LD, {QX_Baro_KellerLD::probe, {0x40}}},
        {Probe::MS5837, {probe_ms56xx<Variant::MS5837>, {0x76}}},
    };

    const uint32_t external_buses = hal.i2c_mgr->get_bus_mask_external();
    for (const auto& [bit, candidate] : OPTIONAL_SENSORS) {
        for (uint8_t bus = 0; bus < BUS_MASK_BITS && _probe_external.bit(bit); bus++) {
            // A configured bus replaces the mask altogether. With _external_bus at -1 and a mask
            // of 0b110, buses 1 and 2 are searched; with _external_bus at 2, only bus 2 is,
            // whatever the mask says.
            if (_external_bus < 0 ? (external_buses >> bus & 1) != 0 : bus == _external_bus) {
                probe(candidate, bus);
            }
        }
    }
}

void QX_Baro::probe(const Candidate& candidate, uint8_t bus)
{
    for (const uint8_t address : candidate.addresses) {
        // Two drivers on one chip would read each other's conversions.
        if (address != NO_ADDRESS && !is_full() && !has_driver_at(bus, address)) {
            add_driver(candidate.probe(*this, hal.i2c_mgr->get_device(bus, address)));
        }
    }
}

bool QX_Baro::has_driver_at(uint8_t bus, uint8_t address) const
{
    using QX_HAL::Device;
    for (uint8_t i = 0; i < _num_sensors; i++) {
        const auto id = static_cast<uint32_t>(_sensors[i].bus_id);
        // The stored id also holds the device type, which the caller cannot know yet. Rebuilding
        // the id with its own type leaves the comparison to bus type, bus and address alone.
        if (id == Device::make_bus_id(Device::BUS_TYPE_I2C, bus, address, Device::devid_get_devtype(id))) {
            return true;
        }
    }
    return false;
}

void QX_Baro::add_msp_sensors()
{
    // With nothing announced, the MSP probe bit asks for instance 0 alone. An announced mask of
    // 0b101 gives instances 0 and 2.
    uint8_t announced = _msp_instance_mask;
    if (announced == 0 && _probe_external.bit(Probe::MSP)) {
        announced = 1;
    }
    for (uint8_t msp_instance = 0; msp_instance < MSP_INSTANCES && !is_full(); msp_instance++) {
        if (announced >> msp_instance & 1) {
            add_driver(new QX_Baro_MSP(*this, msp_instance));
        }
    }
}

void QX_Baro::add_driver(QX_Baro_Backend* driver)
{
    // A null result from a probe takes no slot, so callers can pass it on unchecked.
    if (driver == nullptr) {
        return;
    }
    if (_num_drivers == MAX_INSTANCES) {
        QX_HAL::panic("Too many barometer drivers");
    }
    _drivers[_num_drivers] = driver;
    _num_drivers++;
}
