#include "sensors/inertial/airspeed/drivers/nmea.h"

#include "core/serial_manager/serial_manager.h"
#include "platform/hal/system.h"
#include "platform/hal/uart_driver.h"

namespace {

constexpr auto PROTOCOL = QX_SerialManager::SerialProtocol_Airspeed;
constexpr uint32_t TIMEOUT_MS = 2000;
constexpr size_t VHW_SPEED_KMH = 7;
constexpr size_t MTW_TEMPERATURE = 1;
constexpr float MS_PER_KMH = 0.2777778f;

} // namespace

bool QX_Airspeed_NMEA::init()
{
    _port = QX::serialmanager().find_serial(PROTOCOL, 0);
    if (_port == nullptr) {
        return false;
    }
    _port->begin(QX::serialmanager().find_baudrate(PROTOCOL, 0));
    // The estimators would take it for a speed through air.
    _settings.use.set(0);
    return true;
}

bool QX_Airspeed_NMEA::get_airspeed(float& speed_ms)
{
    const uint64_t now_ms = QX_HAL::millis64();
    for (uint32_t waiting = _port->available(); waiting > 0; waiting--) {
        const int16_t byte = _port->read();
        if (byte >= 0 && _parser.feed(static_cast<uint8_t>(byte)) && take_sentence()) {
            _last_sentence_ms = now_ms;
        }
    }
    speed_ms = _speed_ms.take();
    return now_ms - _last_sentence_ms < TIMEOUT_MS;
}

/// False for a sentence of another kind, and for one whose value is empty or not written as a number. Such a term is no
/// reading, and keeps the sensor no healthier: read as 0, as written, it would report a still log or water at 0
/// degrees.
bool QX_Airspeed_NMEA::take_sentence()
{
    if (_parser.is("VHW")) {
        const std::optional<float> speed_kmh = _parser.number(VHW_SPEED_KMH);
        if (speed_kmh) {
            _speed_ms.add(*speed_kmh * MS_PER_KMH);
        }
        return speed_kmh.has_value();
    }
    if (_parser.is("MTW")) {
        const std::optional<float> temperature_degc = _parser.number(MTW_TEMPERATURE);
        if (temperature_degc) {
            WITH_SEMAPHORE(_semaphore);
            _temperature.add(*temperature_degc);
        }
        return temperature_degc.has_value();
    }
    return false;
}

std::optional<float> QX_Airspeed_NMEA::get_temperature()
{
    WITH_SEMAPHORE(_semaphore);
    return _temperature.take();
}
