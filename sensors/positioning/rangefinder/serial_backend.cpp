/*
 * Runs a sensor on a serial port: init_serial looks the port up and opens it, and each update then
 * lets the driver's get_reading take what has come in. A reading goes to report; without one the
 * last state is left to lapse. Drivers finish get_reading through the helpers at the end, which
 * turn a mean or a lost echo into centimetres.
 */
#include "sensors/positioning/rangefinder/serial_backend.h"

#include "core/serial_manager/serial_manager.h"

namespace {

constexpr auto PROTOCOL = QX_SerialManager::SerialProtocol_Rangefinder;

} // namespace

bool QX_RangeFinder_Backend_Serial::detect(uint8_t serial_instance)
{
    return QX::serialmanager().have_serial(PROTOCOL, serial_instance);
}

uint32_t QX_RangeFinder_Backend_Serial::initial_baudrate(uint8_t serial_instance) const
{
    return QX::serialmanager().find_baudrate(PROTOCOL, serial_instance);
}

void QX_RangeFinder_Backend_Serial::init_serial(uint8_t serial_instance)
{
    _port = QX::serialmanager().find_serial(PROTOCOL, serial_instance);
    if (_port != nullptr) {
        _port->begin(initial_baudrate(serial_instance), rx_bufsize(), tx_bufsize());
    }
}

void QX_RangeFinder_Backend_Serial::update()
{
    if (_port == nullptr) {
        return;
    }
    // Starts from the last distance, so a driver that finds nothing and leaves the value alone
    // publishes the old one again. The flag is cleared before the call because beyond_range only
    // sets it.
    uint16_t reading_cm = distance_cm();
    _saw_nothing = false;
    if (get_reading(reading_cm)) {
        report(reading_cm, _saw_nothing);
    } else {
        _state.distance_cm = reading_cm; // a driver may publish a distance that it does not vouch for
        lapse_after(read_timeout_ms());
    }
}

bool QX_RangeFinder_Backend_Serial::truncate_mean(const Mean& distances_cm, uint16_t& distance_cm)
{
    if (distances_cm.empty()) {
        return false;
    }
    distance_cm = limited_cm(distances_cm.value());
    return true;
}

bool QX_RangeFinder_Backend_Serial::round_mean(const Mean& distances_m, uint16_t& distance_cm)
{
    if (distances_m.empty()) {
        return false;
    }
    distance_cm = limited_cm(std::round(100 * distances_m.value()));
    return true;
}

bool QX_RangeFinder_Backend_Serial::beyond_range(bool saw_nothing, uint16_t least_cm, uint16_t& distance_cm)
{
    if (saw_nothing) {
        distance_cm = out_of_range_cm(least_cm);
        _saw_nothing = true;
    }
    return saw_nothing;
}
