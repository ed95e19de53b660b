/*
 * Brings a compass chip up on its bus and sets it polling. `init` takes ownership of the device
 * and calls `start`, which holds the bus lock while the driver's `set_up` talks to the chip, a
 * record is claimed and the timer is registered. The other methods give drivers register access
 * and console output.
 */
#include "sensors/inertial/compass/bus_backend.h"

#include "core/bytes/byte_reader.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"

#include <algorithm>
#include <cstdio>

namespace {

/// A chip that is missed at start-up stays lost, so detection forgives more than the timer, which must not dawdle.
constexpr uint8_t PROBE_RETRIES = 10;

} // namespace

bool QX_Compass_BusBackend::init(QX_HAL::OwnPtr<QX_HAL::Device> device, bool force_external, Rotation rotation)
{
    _dev = std::move(device);
    if (!start(force_external, rotation)) {
        return false;
    }
    // The bus lock was released when `start` returned, so the timer can already run during this
    // wait.
    if (extra_startup_ms() > 0) {
        hal.scheduler->delay(extra_startup_ms());
    }
    return true;
}

bool QX_Compass_BusBackend::start(bool force_external, Rotation rotation)
{
    WithSemaphore lock(_dev->get_semaphore());
    if (_dev->bus_type() == QX_HAL::Device::BUS_TYPE_SPI) {
        _dev->set_read_flag(_chip.spi_read_flag);
    }
    if (_chip.retries) {
        _dev->set_retries(PROBE_RETRIES);
    }
    if (!set_up()) {
        return false;
    }
    // The probe is over: the chip's own retry count replaces the generous one before the timer can
    // run.
    if (_chip.retries) {
        _dev->set_retries(*_chip.retries);
    }

    _dev->set_device_type(_chip.device_type);
    if (!register_compass(_dev->get_bus_id(), rotation, force_external)) {
        return false;
    }
    // Follows registration because `print_found_as_compass` prints the record's index, which is
    // assigned there.
    announce();
    _timer_handle =
        _dev->register_periodic_callback(_chip.period_us, Functor<void>::bind<&QX_Compass_BusBackend::timer>(this));
    return true;
}

std::optional<uint8_t> QX_Compass_BusBackend::read_register(uint8_t reg)
{
    uint8_t value = 0;
    return _dev->read_registers(reg, &value, 1) ? std::optional(value) : std::nullopt;
}

bool QX_Compass_BusBackend::read_block(uint8_t first_reg, std::span<uint8_t> bytes)
{
    return _dev->read_registers(first_reg, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

std::optional<Vector3f> QX_Compass_BusBackend::read_counts(uint8_t first_reg)
{
    std::array<uint8_t, 6> bytes{};
    if (!read_block(first_reg, bytes)) {
        return std::nullopt;
    }
    ByteReader in(bytes);
    // The braces matter: their elements are evaluated left to right, so the reads yield X, Y and Z
    // in order. Arguments in parentheses would have no fixed order.
    return Vector3i{in.i16_le(), in.i16_le(), in.i16_le()}.to_float();
}

bool QX_Compass_BusBackend::write_all(std::initializer_list<RegisterValue> values, bool checked)
{
    return std::ranges::all_of(values, [&](RegisterValue v) { return _dev->write_register(v.reg, v.value, checked); });
}

void QX_Compass_BusBackend::print_found_on_bus(const char* name) const
{
    std::printf("%s found on bus %u id %u address 0x%02x\n", name, unsigned{_dev->bus_num()},
                static_cast<unsigned>(_dev->get_bus_id()), unsigned{_dev->get_bus_address()});
}

void QX_Compass_BusBackend::print_found_as_compass(const char* name) const
{
    std::printf("Found a %s on 0x%x as compass %u\n", name, static_cast<unsigned>(_dev->get_bus_id()),
                unsigned{instance()});
}
