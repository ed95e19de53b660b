#include "sensors/positioning/gnss/drivers/nmea.h"

#include <algorithm>
#include <cstring>

#include "core/nmea/nmea_printf.h"
#include "platform/hal/system.h"

namespace {

constexpr uint32_t EPOCH_SPREAD_MS = 150;
constexpr uint32_t HEADING_LIFETIME_MS = 300;
constexpr uint32_t PHD_LIFETIME_MS = 999;

bool is_digit(char character)
{
    return character >= '0' && character <= '9';
}

/// Takes the digits at the front of `text`. The result stops growing far beyond any field, so that it can be scaled.
int64_t take_digits(const char*& text)
{
    int64_t value = 0;
    for (; is_digit(*text); text++) {
        value = std::min<int64_t>(value * 10 + (*text - '0'), UINT32_MAX);
    }
    return value;
}

int take_sign(const char*& text)
{
    const char sign = *text;
    if (sign == '-' || sign == '+') {
        text++;
    }
    return sign == '-' ? -1 : 1;
}

/// The first `places` decimals as an integer, for a text that goes on with its decimal point or has none.
int64_t decimals(const char* text, int places)
{
    text = *text == '.' ? text + 1 : "";
    int64_t value = 0;
    while (places-- > 0) {
        value = value * 10 + (is_digit(*text) ? *text++ - '0' : 0);
    }
    return value;
}

int32_t parse_integer(const char* text)
{
    const int sign = take_sign(text);
    return saturate_cast<int32_t>(sign * take_digits(text));
}

GPS_FixStatus status_of_quality(char quality)
{
    switch (quality) {
    case '2':
        return GPS_OK_FIX_3D_DGPS;
    case '4':
        return GPS_OK_FIX_3D_RTK_FIXED;
    case '5':
        return GPS_OK_FIX_3D_RTK_FLOAT;
    case '6': // dead reckoning
        return NO_FIX;
    default:
        return GPS_OK_FIX_3D;
    }
}

} // namespace

bool QX_GPS_NMEA::_detect(NMEA_detect_state& state, uint8_t byte)
{
    using Step = NMEA_detect_state::Step;
    constexpr uint8_t DIGITS[] = "0123456789ABCDEF";

    switch (state.step) {
    case Step::START:
        state = {byte == '$' ? Step::BODY : Step::START};
        break;
    case Step::BODY:
        if (byte == '*') {
            state.step = Step::HIGH_DIGIT;
        } else {
            state.checksum ^= byte;
        }
        break;
    case Step::HIGH_DIGIT:
        state.step = byte == DIGITS[state.checksum >> 4] ? Step::LOW_DIGIT : Step::START;
        break;
    case Step::LOW_DIGIT:
        state.step = Step::START;
        return byte == DIGITS[state.checksum & 0x0F];
    }
    return false;
}

int32_t QX_GPS_NMEA::_parse_decimal_100(const char* text)
{
    const int sign = take_sign(text);
    const int64_t whole = take_digits(text);
    return saturate_cast<int32_t>(sign * (whole * 100 + (decimals(text, 3) + 5) / 10));
}

int32_t QX_GPS_NMEA::_parse_degrees(const char* text)
{
    constexpr int64_t UNITS_PER_DEGREE = 10'000'000;
    constexpr int64_t NANOMINUTES_PER_UNIT = 6000;

    const int64_t whole = take_digits(text);
    return saturate_cast<int32_t>(whole / 100 * UNITS_PER_DEGREE + whole % 100 * UNITS_PER_DEGREE / 60 +
                                  decimals(text, 9) / NANOMINUTES_PER_UNIT);
}

void QX_GPS_NMEA::Arrival::note()
{
    time_ms = QX_HAL::millis();
}

bool QX_GPS_NMEA::Arrival::is_within(uint32_t age_ms) const
{
    return time_ms && QX_HAL::millis() - *time_ms <= age_ms;
}

bool QX_GPS_NMEA::read()
{
    return read_port([this](uint8_t byte) { return _sentence.feed(byte) && handle_sentence(); });
}

bool QX_GPS_NMEA::handle_sentence()
{
    if (_sentence.is("RMC")) {
        handle_rmc();
    } else if (_sentence.is("GGA")) {
        handle_gga();
    } else if (_sentence.is("VTG")) {
        handle_vtg();
    } else if (_sentence.is("THS") && _sentence.term(2)[0] != 'A') {
        _state.have_gps_yaw = false;
    } else if (_sentence.is("HDT") || _sentence.is("THS")) {
        handle_heading();
    } else if (std::strcmp(_sentence.term(0), "PHD") == 0) {
        handle_phd();
    }

    if (!is_epoch_complete()) {
        return false;
    }
    finish_epoch();
    return true;
}

void QX_GPS_NMEA::handle_rmc()
{
    enum Term { TIME = 1, STATUS = 2, POSITION = 3, SPEED = 7, COURSE = 8, DATE = 9 };

    if (_sentence.term(STATUS)[0] != 'A') {
        _state.status = NO_FIX;
        return;
    }
    _rmc.note();
    take_position(POSITION);
    take_track(SPEED, COURSE);
    take_term(TIME, _parse_decimal_100, _terms.time);
    take_term(DATE, parse_integer, _terms.date);
    make_gps_time(_terms.date, uint32_t(_terms.time) * 10);
    set_uart_timestamp(_sentence.length());
    _state.last_gps_time_ms = QX_HAL::millis();
}

void QX_GPS_NMEA::handle_gga()
{
    enum Term { TIME = 1, POSITION = 2, QUALITY = 6, SATELLITES = 7, HDOP = 8, ALTITUDE = 9 };

    const char quality = _sentence.term(QUALITY)[0];
    if (!is_digit(quality) || quality == '0') {
        _state.status = NO_FIX;
        return;
    }
    _gga.note();
    take_position(POSITION);
    take_term(TIME, _parse_decimal_100, _terms.time);
    take_term(SATELLITES, parse_integer, _terms.satellites);
    take_term(HDOP, _parse_decimal_100, _terms.hdop);
    take_term(ALTITUDE, _parse_decimal_100, _terms.altitude_cm);
    _state.location.alt = _terms.altitude_cm;
    _state.num_sats = saturate_cast<uint8_t>(_terms.satellites);
    _state.hdop = saturate_cast<uint16_t>(_terms.hdop);
    _state.status = status_of_quality(quality);
}

void QX_GPS_NMEA::handle_vtg()
{
    enum Term { COURSE = 1, SPEED = 5, MODE = 9 };

    if (_sentence.term(MODE)[0] != 'N') {
        _sends_vtg = true;
        _vtg.note();
        take_track(SPEED, COURSE);
    }
}

void QX_GPS_NMEA::handle_heading()
{
    constexpr size_t HEADING = 1;

    // A receiver that has lost its heading goes on sending HDT, with the term empty.
    if (_sentence.has(HEADING)) {
        _heading.note();
        set_yaw(_parse_decimal_100(_sentence.term(HEADING)) / 100.0f);
        _state.gps_yaw_configured = true;
    }
}

void QX_GPS_NMEA::handle_phd()
{
    enum Term { CLASS = 1, ID = 2, FIRST_FIELD = 6 };
    constexpr int32_t NAVIGATION_CLASS = 1;
    constexpr int32_t VELOCITY_ID = 12;
    constexpr int32_t ACCURACY_ID = 26;

    if (parse_integer(_sentence.term(CLASS)) != NAVIGATION_CLASS) {
        return;
    }
    auto& fields = _terms.phd_fields;
    for (size_t i = 0; i < fields.size(); i++) {
        take_term(FIRST_FIELD + i, parse_integer, fields[i]);
    }

    const int32_t id = parse_integer(_sentence.term(ID));
    if (id == VELOCITY_ID) {
        _phd_velocity.note();
        _state.velocity = Vector3f(fields[0], fields[1], fields[2]) * 0.01f;
        _state.have_vertical_velocity = true;
    } else if (id == ACCURACY_ID) {
        _phd_accuracy.note();
        set_position_accuracy(std::max(fields[0], fields[1]) * 0.001f, fields[2] * 0.001f);
        set_speed_accuracy(std::max(fields[3], fields[4]) * 0.001f);
    }
}

void QX_GPS_NMEA::take_term(size_t index, int32_t (*parse)(const char*), int32_t& value) const
{
    if (_sentence.has(index)) {
        value = parse(_sentence.term(index));
    }
}

/// Four terms: the latitude, its hemisphere, the longitude and its hemisphere.
void QX_GPS_NMEA::take_position(size_t first_index)
{
    const auto take_angle = [this](size_t index, char negative_side, int32_t& angle) {
        if (_sentence.has(index)) {
            angle = _parse_degrees(_sentence.term(index)) * (_sentence.term(index + 1)[0] == negative_side ? -1 : 1);
        }
    };
    take_angle(first_index, 'S', _terms.latitude);
    take_angle(first_index + 2, 'W', _terms.longitude);
    _state.location.lat = _terms.latitude;
    _state.location.lng = _terms.longitude;
}

void QX_GPS_NMEA::take_track(size_t speed_index, size_t course_index)
{
    constexpr int64_t MM_PER_S_PER_KNOT = 514;

    take_term(speed_index, _parse_decimal_100, _terms.speed_centiknots);
    take_term(course_index, _parse_decimal_100, _terms.course_cd);
    const int64_t speed_cms = _terms.speed_centiknots * MM_PER_S_PER_KNOT / 1000;
    _state.ground_speed = speed_cms / 100.0f;
    _state.ground_course = wrap_360(_terms.course_cd / 100.0f);
    if (!_phd_velocity.is_within(PHD_LIFETIME_MS)) {
        fill_3d_velocity();
    }
}

bool QX_GPS_NMEA::is_epoch_complete() const
{
    // A "$PHD" message that has been missing for a second is no longer waited for.
    const auto is_awaited = [](const Arrival& phd) {
        return phd.is_within(PHD_LIFETIME_MS) && !phd.is_within(EPOCH_SPREAD_MS);
    };
    return _rmc.is_within(EPOCH_SPREAD_MS) && _gga.is_within(EPOCH_SPREAD_MS) &&
           (!_sends_vtg || _vtg.is_within(EPOCH_SPREAD_MS)) && !is_awaited(_phd_velocity) && !is_awaited(_phd_accuracy);
}

void QX_GPS_NMEA::finish_epoch()
{
    constexpr int64_t RATE_TOLERANCE_MS = 50;

    _rmc = _gga = _vtg = {};
    if (!_heading.is_within(HEADING_LIFETIME_MS)) {
        _state.have_gps_yaw = false;
    }

    const uint32_t now_ms = QX_HAL::millis();
    const int64_t interval_ms = now_ms - std::exchange(_last_fix_ms, now_ms);
    const unsigned wanted_ms = _gps.get_rate_ms(_state.instance);
    if (_gps.get_type(_state.instance) == QX_GPS::GPS_TYPE_NMEA_PHD &&
        std::abs(interval_ms - wanted_ms) > RATE_TOLERANCE_MS) {
        nmea_printf(_port, "$PHD,06,42,UUUUTTTT,BB,0,%u,55,0,%u,0,0,0", 1000 / wanted_ms, wanted_ms);
    }
}
