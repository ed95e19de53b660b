#include "accessories/nmea_output/nmea_output.h"

#include "accessories/telemetry/readings.h"
#include "core/nmea/degrees_minutes.h"
#include "core/nmea/nmea_printf.h"
#include "estimation/ahrs/ahrs.h"
#include "platform/hal/system.h"
#include "platform/hal/uart_driver.h"
#include "platform/hal/util.h"

namespace {

constexpr auto PROTOCOL = QX_SerialManager::SerialProtocol_NMEAOutput;
constexpr uint32_t PERIOD_MS = 100;
constexpr float KNOTS_PER_MS = 1.9438444f;

// An estimate has neither satellites nor a dilution, but equipment judges a fix by them.
constexpr int SATELLITES_WITH_FIX = 6;
constexpr int SATELLITES_WITHOUT_FIX = 3;
constexpr double HDOP = 2.0;

/// What the two sentences share.
struct Fields {
    char time[12] = {};
    char latitude[16] = {};
    char longitude[16] = {};
};

Fields format_fields(const CalendarTime& utc, const Location& location)
{
    constexpr uint32_t STEPS_PER_MINUTE = 100000;
    const DegreesMinutes latitude = DegreesMinutes::rounded(location.lat, STEPS_PER_MINUTE);
    const DegreesMinutes longitude = DegreesMinutes::rounded(location.lng, STEPS_PER_MINUTE);

    Fields fields;
    QX_HAL::Util::snprintf(fields.time, sizeof fields.time, "%02u%02u%06.3f", utc.hour, utc.minute, utc.seconds());
    QX_HAL::Util::snprintf(fields.latitude, sizeof fields.latitude, "%04u.%05u,%c", latitude.ddmm(),
                           unsigned(latitude.fraction), location.lat < 0 ? 'S' : 'N');
    QX_HAL::Util::snprintf(fields.longitude, sizeof fields.longitude, "%05u.%05u,%c", longitude.ddmm(),
                           unsigned(longitude.fraction), location.lng < 0 ? 'W' : 'E');
    return fields;
}

NmeaSentence format_gga(const Fields& fields, const std::optional<Location>& location)
{
    return nmea_format("$GPGGA,%s,%s,%s,%01d,%02d,%04.1f,%07.2f,M,0.0,M,,", fields.time, fields.latitude,
                       fields.longitude, location ? 1 : 0, location ? SATELLITES_WITH_FIX : SATELLITES_WITHOUT_FIX,
                       HDOP, location ? location->alt * 0.01 : 0.0);
}

NmeaSentence format_rmc(const Fields& fields, bool is_valid, const CalendarTime& utc)
{
    const Vector2f velocity_ms = QX::ahrs().groundspeed_vector();
    const float course_deg = wrap_360(degrees(std::atan2(velocity_ms.y, velocity_ms.x)));
    char date[8];
    QX_HAL::Util::snprintf(date, sizeof date, "%02u%02u%02u", utc.day, utc.month, utc.year % 100U);
    return nmea_format("$GPRMC,%s,%c,%s,%s,%.2f,%.2f,%s,,", fields.time, is_valid ? 'A' : 'V', fields.latitude,
                       fields.longitude, velocity_ms.length() * KNOTS_PER_MS, course_deg, date);
}

} // namespace

QX_NMEA_Output* QX_NMEA_Output::probe()
{
    const QX_SerialManager* const ports = QX_SerialManager::get_singleton();
    if (_singleton == nullptr && ports != nullptr && ports->have_serial(PROTOCOL, 0)) {
        _singleton = new QX_NMEA_Output;
    }
    return _singleton;
}

QX_NMEA_Output::QX_NMEA_Output()
{
    for (size_t instance = 0; instance < _ports.size(); instance++) {
        _ports[instance] = QX::serialmanager().find_serial(PROTOCOL, instance);
    }
}

void QX_NMEA_Output::update()
{
    const uint32_t now_ms = QX_HAL::millis();
    if (now_ms - _last_output_ms < PERIOD_MS) {
        return;
    }
    _last_output_ms = now_ms;
    const std::optional<CalendarTime> utc = telemetry::utc();
    if (!utc) {
        return;
    }
    const std::optional<Location> location = telemetry::position().location;
    const Fields fields = format_fields(*utc, location.value_or(Location()));
    const NmeaSentence gga = format_gga(fields, location);
    const NmeaSentence rmc = format_rmc(fields, location.has_value(), *utc);
    for (QX_HAL::UARTDriver* const port : _ports) {
        if (port != nullptr && port->txspace() >= gga.length + rmc.length) {
            gga.write_to(*port);
            rmc.write_to(*port);
        }
    }
}
