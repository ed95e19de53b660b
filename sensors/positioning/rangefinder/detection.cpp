// Which driver each RNGFNDn_TYPE gets, and where its sensor is looked for.

#include "core/internal_error/internal_error.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"
#include "sensors/positioning/rangefinder/drivers/analog.h"
#include "sensors/positioning/rangefinder/drivers/benewake.h"
#include "sensors/positioning/rangefinder/drivers/gyus42v2.h"
#include "sensors/positioning/rangefinder/drivers/hc_sr04.h"
#include "sensors/positioning/rangefinder/drivers/lanbao.h"
#include "sensors/positioning/rangefinder/drivers/leddar_one.h"
#include "sensors/positioning/rangefinder/drivers/leddar_vu8.h"
#include "sensors/positioning/rangefinder/drivers/lidar_lite.h"
#include "sensors/positioning/rangefinder/drivers/lightware_i2c.h"
#include "sensors/positioning/rangefinder/drivers/lightware_serial.h"
#include "sensors/positioning/rangefinder/drivers/maxsonar_i2c.h"
#include "sensors/positioning/rangefinder/drivers/maxsonar_serial.h"
#include "sensors/positioning/rangefinder/drivers/message_fed.h"
#include "sensors/positioning/rangefinder/drivers/nmea.h"
#include "sensors/positioning/rangefinder/drivers/pwm.h"
#include "sensors/positioning/rangefinder/drivers/sonrel.h"
#include "sensors/positioning/rangefinder/drivers/teraranger.h"
#include "sensors/positioning/rangefinder/drivers/tfmini_plus.h"
#include "sensors/positioning/rangefinder/drivers/ulanding.h"
#include "sensors/positioning/rangefinder/drivers/vl53l0x.h"
#include "sensors/positioning/rangefinder/drivers/vl53l1x.h"
#include "sensors/positioning/rangefinder/drivers/wasp.h"

namespace {

using Type = RangeFinder::Type;
using DriverPtr = QX_HAL::OwnPtr<QX_RangeFinder_Backend>;

/// The instance for which a sensor is sought.
struct Slot {
    // The references tie a driver to the frontend's own storage for this instance, and let a port
    // taken here advance the caller's counter.
    RangeFinder::RangeFinder_State& state;
    const QX_RangeFinder_Params& params;
    const float& terrain_height_m;
    uint8_t& next_serial_instance;

    // The I2C address parameter, narrowed to a byte. Several finders below give zero a meaning of
    // its own: a default address, or no search at all.
    uint8_t address() const { return static_cast<uint8_t>(params.address); }
};

// Builds the driver without asking any hardware, so a type that uses this directly gets its driver
// whether or not a sensor answers.
template <typename Driver>
DriverPtr create(const Slot& slot)
{
    return DriverPtr(new Driver(slot.state, slot.params));
}

/// Serial sensors take the rangefinder ports in the order of their instances.
template <typename Driver>
DriverPtr on_next_port(const Slot& slot)
{
    // Asked before anything is built or counted, so an instance without a port leaves the counter
    // as it was.
    if (!QX_RangeFinder_Backend_Serial::detect(slot.next_serial_instance)) {
        return nullptr;
    }
    DriverPtr driver = create<Driver>(slot);
    // The driver gets the old count and the caller's counter moves on. With the counter at 0, the
    // first serial instance opens port 0 and the next one port 1.
    driver->init_serial(slot.next_serial_instance++);
    return driver;
}

// Looks for one kind of sensor at one bus and address, and returns null when there is no device or
// the driver does not recognise it.
template <typename Driver>
DriverPtr probe(const Slot& slot, uint8_t bus, uint8_t address)
{
    QX_HAL::OwnPtr<QX_HAL::I2CDevice> device = hal.i2c_mgr->get_device(bus, address);
    if (!device) {
        return nullptr;
    }
    // The device moves into the driver before detection, because the driver does the talking. If
    // detection fails, both are destroyed on return, so the next driver type starts with a device
    // of its own.
    QX_HAL::OwnPtr<Driver> driver(new Driver(slot.state, slot.params, std::move(device)));
    return driver->detect() ? DriverPtr(std::move(driver)) : nullptr;
}

/// Tries the drivers in turn on each bus, from the lowest up.
template <typename... Drivers>
DriverPtr on_any_bus(const Slot& slot, uint8_t address)
{
    // The mask has 32 bits, and a shift by 32 or more would be undefined for it, so the loop must
    // stop at this count.
    constexpr uint8_t BUSES_IN_MASK = 32;
    const uint32_t buses = hal.i2c_mgr->get_bus_mask();
    DriverPtr driver;
    for (uint8_t bus = 0; bus < BUSES_IN_MASK; bus++) {
        // A bus is tried only if its bit is set: a mask of 0b0110 gives buses 1 and 2. The fold
        // stops at the first driver that detects its sensor, so the order of the template
        // arguments is the order of preference on each bus. A failed probe leaves `driver` null,
        // and the search goes on.
        if ((buses >> bus & 1U) != 0 && (... || (driver = probe<Drivers>(slot, bus, address)))) {
            break;
        }
    }
    // Null when no bus had the sensor.
    return driver;
}

// Passes the address on as it is, zero included. Finders that treat zero specially check it before
// they come here.
template <typename... Drivers>
DriverPtr at_configured_address(const Slot& slot)
{
    return on_any_bus<Drivers...>(slot, slot.address());
}

DriverPtr find_maxsonar_i2c(const Slot& slot)
{
    using Driver = QX_RangeFinder_MaxsonarI2CXL;
    // An address of zero selects the driver's default, so this sensor is searched for even when no
    // address is configured.
    return on_any_bus<Driver>(slot, slot.address() != 0 ? slot.address() : Driver::DEFAULT_ADDRESS);
}

DriverPtr find_lidar_lite(const Slot& slot)
{
    // The address is the driver's constant, and the configured one plays no part.
    return on_any_bus<QX_RangeFinder_PulsedLightLRF>(slot, QX_RangeFinder_PulsedLightLRF::ADDRESS);
}

DriverPtr find_lightware_i2c(const Slot& slot)
{
    // Checked before the delay, so an instance without an address does not hold up the start.
    if (slot.address() == 0) {
        return nullptr;
    }
    // After a watchdog reset the sensor is already running, and an armed vehicle cannot spare the time.
    if (!hal.util->was_watchdog_armed()) {
        // One wait serves the whole scan, as it comes before the first bus and not before each
        // probe.
        hal.scheduler->delay(QX_RangeFinder_LightWareI2C::BOOT_TIME_MS);
    }
    return at_configured_address<QX_RangeFinder_LightWareI2C>(slot);
}

DriverPtr find_teraranger(const Slot& slot)
{
    // Zero means not configured here, and no bus is touched.
    return slot.address() != 0 ? at_configured_address<QX_RangeFinder_TeraRangerI2C>(slot) : nullptr;
}

DriverPtr find_analog(const Slot& slot)
{
    // No voltage is measured to decide this. The sensor counts as present once its pin is set.
    return QX_RangeFinder_analog::detect(slot.params) ? create<QX_RangeFinder_analog>(slot) : nullptr;
}

DriverPtr find_hc_sr04(const Slot& slot)
{
    // Needs both the echo pin and the trigger pin to be set, and does not ping to see whether a
    // sensor answers.
    return QX_RangeFinder_HC_SR04::detect(slot.params) ? create<QX_RangeFinder_HC_SR04>(slot) : nullptr;
}

DriverPtr create_pwm(const Slot& slot)
{
    // Not made by `create`, which passes only state and parameters, while this driver also takes
    // the terrain height.
    return DriverPtr(new QX_RangeFinder_PWM(slot.state, slot.params, slot.terrain_height_m));
}

// Pairs a type with the function that finds its sensor. A plain function pointer is enough, as
// everything a finder needs comes in the slot, and it lets the table be a constant.
struct Finder {
    Type type;
    DriverPtr (*find)(const Slot&);
};

// A type without an entry gets no driver. List each type once, because the lookup does not stop at
// the first match. Where an entry names two drivers, the first is tried before the second on each
// bus.
constexpr Finder FINDERS[] = {
    {Type::ANALOG, find_analog},
    {Type::MAXSONAR_I2C, find_maxsonar_i2c},
    {Type::LIDAR_LITE, find_lidar_lite},
    {Type::LIGHTWARE_I2C, find_lightware_i2c},
    {Type::LIGHTWARE_SERIAL, on_next_port<QX_RangeFinder_LightWareSerial>},
    {Type::MAVLINK, create<QX_RangeFinder_MAVLink>},
    {Type::ULANDING, on_next_port<QX_RangeFinder_uLanding>},
    {Type::LEDDAR_ONE, on_next_port<QX_RangeFinder_LeddarOne>},
    {Type::MAXSONAR_SERIAL, on_next_port<QX_RangeFinder_MaxsonarSerialLV>},
    {Type::TERARANGER_I2C, find_teraranger},
    {Type::LIDAR_LITE_V2, find_lidar_lite},
    {Type::VL53LX_LONG, at_configured_address<QX_RangeFinder_VL53L0X, QX_RangeFinder_VL53L1X>},
    {Type::NMEA, on_next_port<QX_RangeFinder_NMEA>},
    {Type::WASP, on_next_port<QX_RangeFinder_Wasp>},
    {Type::BENEWAKE_TF02, on_next_port<QX_RangeFinder_Benewake_TF02>},
    {Type::BENEWAKE_TFMINI, on_next_port<QX_RangeFinder_Benewake_TFMini>},
    {Type::LIDAR_LITE_V3HP, find_lidar_lite},
    {Type::PWM, create_pwm},
    {Type::SONREL, on_next_port<QX_RangeFinder_Sonrel>},
    {Type::BENEWAKE_TFMINI_PLUS, at_configured_address<QX_RangeFinder_Benewake_TFMiniPlus>},
    {Type::LANBAO, on_next_port<QX_RangeFinder_Lanbao>},
    {Type::BENEWAKE_TF03, on_next_port<QX_RangeFinder_Benewake_TF03>},
    {Type::VL53LX_SHORT, at_configured_address<QX_RangeFinder_VL53L0X, QX_RangeFinder_VL53L1X>},
    {Type::LEDDAR_VU8, on_next_port<QX_RangeFinder_LeddarVu8>},
    {Type::HC_SR04, find_hc_sr04},
    {Type::GYUS42V2, on_next_port<QX_RangeFinder_GYUS42v2>},
    {Type::MSP, create<QX_RangeFinder_MSP>},
};

} // namespace

// Runs the finder that matches the instance's configured type. A null result leaves the instance
// without a driver, and a type listed twice would reach `add_backend` twice for the same instance.
void RangeFinder::detect_instance(uint8_t instance, uint8_t& serial_instance)
{
    const Slot slot{_state[instance], _params[instance], _estimated_terrain_height_m, serial_instance};
    const Type type = slot.params.type.as<Type>();
    for (const Finder& finder : FINDERS) {
        if (DriverPtr driver = finder.type == type ? finder.find(slot) : nullptr) {
            add_backend(instance, std::move(driver));
        }
    }
}

// Takes over a driver that must not be null, and expects the instance to be empty. An index past
// the array stops the system before anything is written.
void RangeFinder::add_backend(uint8_t instance, DriverPtr driver)
{
    if (instance >= MAX_INSTANCES) {
        QX_HAL::panic("Too many RANGERS backends");
    }
    // The exchange publishes the finished driver in one atomic step and shows at the same time
    // whether the place was taken, which is reported as an internal error.
    if (_drivers[instance].exchange(driver.release()) != nullptr) {
        QX_INTERNAL_ERROR(flow_of_ctrl);
    }

    // Only drivers with parameters of their own have a table here. The driver is already in its
    // place, since its saved values are loaded into it, and the parameter count is renewed because
    // the table adds to it.
    if (const QX_Param::GroupInfo* table = _state[instance].var_info) {
        std::atomic_ref{backend_var_info[instance]}.store(table);
        QX_Param::load_object_from_eeprom(_drivers[instance].load(), table);
        QX_Param::invalidate_count();
    }
}
