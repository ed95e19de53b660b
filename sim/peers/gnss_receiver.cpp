/*
 * Reports the hull's place and motion as NMEA sentences, with noise and any set error added. Time
 * is cut into periods of 200 ms: the first call in a new period sends the fix held from the one
 * before, then measures the one to hold next. That hold is what makes each fix a period late.
 */
#include "sim/peers/gnss_receiver.h"

#include <cstdio>
#include <ctime>

namespace sim {
namespace {

constexpr uint64_t PERIOD_US = 200'000;
constexpr time_t START_UNIX_S = 1717243200;
constexpr double METRES_PER_DEGREE = 6378137.0 * RADIANS_PER_DEGREE;
constexpr double KNOTS_PER_MS = 3600.0 / 1852.0;
constexpr double POSITION_NOISE_M = 0.02;
constexpr double VELOCITY_NOISE_MS = 0.01;

template <typename... Values>
std::string format(const char* pattern, Values... values)
{
    char text[128];
    return std::snprintf(text, sizeof(text), pattern, values...) > 0 ? text : "";
}

/// Two terms: degrees and minutes, then the hemisphere.
std::string coordinate(double angle_deg, int degree_digits, char positive, char negative)
{
    constexpr long long PER_MINUTE = 1'000'000;
    // Rounding once, in millionths of a minute and before the split, keeps the minutes from
    // printing as 60. For example, 50.01 degrees is 3000600000 units, which gives 5000.600000.
    const long long units = std::llround(std::abs(angle_deg) * 60 * PER_MINUTE);
    return format("%0*lld%02lld.%06lld,%c", degree_digits, units / PER_MINUTE / 60, units / PER_MINUTE % 60,
                  units % PER_MINUTE, angle_deg < 0 ? negative : positive);
}

std::string sentence(const std::string& body)
{
    uint8_t parity = 0;
    for (const char character : body) {
        parity ^= uint8_t(character);
    }
    return format("$%s*%02X\r\n", body.c_str(), unsigned{parity});
}

} // namespace

void GnssReceiver::speak(std::vector<uint8_t>& output)
{
    const uint64_t epoch = _world.time_us / PERIOD_US;
    if (epoch == _epoch) {
        return;
    }
    // After a skipped period the held fix is too old and is dropped. In period 1 the held fix is
    // still empty, so the first one goes out in period 2.
    if (epoch == _epoch + 1) {
        output.assign(_last_fix.begin(), _last_fix.end());
    }
    _epoch = epoch;
    _last_fix = measure();
}

std::string GnssReceiver::measure()
{
    // The fix carries the start of its period, not the moment of the call.
    const uint64_t time_us = _epoch * PERIOD_US;
    const time_t unix_s = START_UNIX_S + time_t(time_us / 1'000'000);
    tm utc{};
    gmtime_r(&unix_s, &utc);
    const std::string time =
        format("%02d%02d%02d.%02d", utc.tm_hour, utc.tm_min, utc.tm_sec, int(time_us / 10'000 % 100));
    const std::string date = format("%02d%02d%02d", utc.tm_mday, utc.tm_mon + 1, utc.tm_year % 100);
    if (!has_fix) {
        return sentence("GPRMC," + time + ",V,,,,,,," + date + ",,") + sentence("GPGGA," + time + ",,,,,0,00,,,M,,M,,");
    }

    const Vector position_m = _world.hull.position_m() + error_m + _noise.vector(POSITION_NOISE_M);
    // A degree of longitude shrinks with the cosine of the latitude: about 71555 m at 50 degrees,
    // against 111319 m northwards.
    const double metres_per_degree_east = METRES_PER_DEGREE * std::cos(HOME_LATITUDE_DEG * RADIANS_PER_DEGREE);
    const std::string place = coordinate(HOME_LATITUDE_DEG + position_m.x / METRES_PER_DEGREE, 2, 'N', 'S') + ',' +
                              coordinate(HOME_LONGITUDE_DEG + position_m.y / metres_per_degree_east, 3, 'E', 'W');

    const Vector velocity_ms = _world.hull.velocity_ms() + _noise.vector(VELOCITY_NOISE_MS);
    const double speed_knots = std::hypot(velocity_ms.x, velocity_ms.y) * KNOTS_PER_MS;
    // Due west, atan2 gives -90, which becomes 270.
    const double course_deg = std::fmod(std::atan2(velocity_ms.y, velocity_ms.x) / RADIANS_PER_DEGREE + 360, 360);

    return sentence(format("GPRMC,%s,A,%s,%.3f,%.2f,%s,,", time.c_str(), place.c_str(), speed_knots, course_deg,
                           date.c_str())) +
           sentence(format("GPGGA,%s,%s,1,12,0.8,%.2f,M,0.0,M,,", time.c_str(), place.c_str(), -position_m.z));
}

} // namespace sim
