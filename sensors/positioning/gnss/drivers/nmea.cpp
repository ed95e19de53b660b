#include "sensors/positioning/gnss/drivers/nmea.h"

#include <algorithm>
#include <cstring>
#include <span>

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

/// A term as receivers write a number: an optional sign, digits, and a point with more digits. A checksum vouches only
/// for the sentence's bytes, not for its sense, so "nan", letters, an exponent or anything after the digits make the
/// term no number at all rather than the 0 that a reader of leading digits would find.
struct WrittenNumber {
    enum class Sign : uint8_t { FORBIDDEN, ALLOWED };

    int sign = 1;
    int64_t whole = 0;
    size_t whole_digits = 0;
    bool has_point = false;
    const char* decimals = ""; ///< the digits after the point, up to the end of the term

    static std::optional<WrittenNumber> read(const char* text, Sign sign)
    {
        WrittenNumber number;
        if (sign == Sign::ALLOWED && (*text == '-' || *text == '+')) {
            number.sign = *text++ == '-' ? -1 : 1;
        }
        const char* const whole_start = text;
        number.whole = take_digits(text);
        number.whole_digits = size_t(text - whole_start);
        number.has_point = *text == '.';
        if (number.has_point) {
            text++;
        }
        number.decimals = text;
        while (is_digit(*text)) {
            text++;
        }
        const size_t decimal_digits = size_t(text - number.decimals);
        if (*text != '\0' || number.whole_digits + decimal_digits == 0) {
            return std::nullopt;
        }
        return number;
    }

    /// The first `places` decimals as an integer.
    int64_t first_decimals(int places) const
    {
        const char* digit = decimals;
        int64_t value = 0;
        while (places-- > 0) {
            value = value * 10 + (is_digit(*digit) ? *digit++ - '0' : 0);
        }
        return value;
    }
};

std::optional<int32_t> parse_integer(const char* text)
{
    const auto number = WrittenNumber::read(text, WrittenNumber::Sign::ALLOWED);
    if (!number || number->has_point) {
        return std::nullopt;
    }
    return saturate_cast<int32_t>(number->sign * number->whole);
}

/// GGA's fix quality is a single digit.
std::optional<char> parse_quality(const char* text)
{
    if (!is_digit(text[0]) || text[1] != '\0') {
        return std::nullopt;
    }
    return text[0];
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

std::optional<int32_t> QX_GPS_NMEA::_parse_decimal_100(const char* text)
{
    const auto number = WrittenNumber::read(text, WrittenNumber::Sign::ALLOWED);
    if (!number) {
        return std::nullopt;
    }
    return saturate_cast<int32_t>(number->sign * (number->whole * 100 + (number->first_decimals(3) + 5) / 10));
}

std::optional<int32_t> QX_GPS_NMEA::_parse_degrees(const char* text)
{
    constexpr int64_t UNITS_PER_DEGREE = 10'000'000;
    constexpr int64_t NANOMINUTES_PER_UNIT = 6000;
    constexpr int64_t MINUTES_PER_DEGREE = 60;

    // Degrees and minutes are the digits before the point; a term that has none names no angle.
    const auto number = WrittenNumber::read(text, WrittenNumber::Sign::FORBIDDEN);
    if (!number || number->whole_digits == 0) {
        return std::nullopt;
    }
    const int64_t whole = number->whole;
    // Minutes run to 59: "5075.0000" names no angle, and read as it stands it would be 51.25 degrees.
    if (whole % 100 >= MINUTES_PER_DEGREE) {
        return std::nullopt;
    }
    return saturate_cast<int32_t>(whole / 100 * UNITS_PER_DEGREE + whole % 100 * UNITS_PER_DEGREE / MINUTES_PER_DEGREE +
                                  number->first_decimals(9) / NANOMINUTES_PER_UNIT);
}

void QX_GPS_NMEA::Arrival::note(std::optional<int32_t> utc, bool is_readable, bool is_sound)
{
    time_ms = QX_HAL::millis();
    utc_time = utc;
    readable = is_readable;
    sound = is_sound;
}

bool QX_GPS_NMEA::Arrival::is_within(uint32_t age_ms) const
{
    return time_ms && QX_HAL::millis() - *time_ms <= age_ms;
}

int32_t QX_GPS_NMEA::SatelliteTally::last_count(Talker talker) const
{
    const std::span used(_counts.data(), _used);
    const auto found = std::ranges::find(used, talker, &Count::talker);
    return found != used.end() ? found->satellites : 0;
}

QX_GPS_NMEA::SatelliteTally::Count* QX_GPS_NMEA::SatelliteTally::slot_for(Talker talker,
                                                                          std::optional<int32_t> utc_time)
{
    const std::span used(_counts.data(), _used);
    if (const auto own = std::ranges::find(used, talker, &Count::talker); own != used.end()) {
        return &*own;
    }
    if (_used < _counts.size()) {
        return &_counts[_used++];
    }
    // A talker that has not spoken in this epoch makes room.
    const auto stale =
        std::ranges::find_if(used, [&](const Count& count) { return !utc_time || count.utc_time != utc_time; });
    return stale != used.end() ? &*stale : nullptr;
}

uint8_t QX_GPS_NMEA::SatelliteTally::add(Talker talker, std::optional<int32_t> utc_time, int32_t satellites)
{
    const auto count = saturate_cast<uint8_t>(satellites);
    if (Count* const slot = slot_for(talker, utc_time)) {
        *slot = {talker, utc_time, count};
    }
    if (!utc_time) {
        return count;
    }
    unsigned constellations_total = 0;
    unsigned combined = 0;
    for (const Count& other : std::span(_counts.data(), _used)) {
        if (other.utc_time != utc_time) {
            continue;
        }
        if (std::ranges::find(ONE_CONSTELLATION, other.talker) != ONE_CONSTELLATION.end()) {
            constellations_total += other.satellites;
        } else {
            // A combined or derived talker counts every constellation's satellites: added, each would count twice.
            combined = std::max<unsigned>(combined, other.satellites);
        }
    }
    return saturate_cast<uint8_t>(std::max(constellations_total, combined));
}

bool QX_GPS_NMEA::read()
{
    return read_port([this](uint8_t byte) {
        _bytes_read++;
        return _sentence.feed(byte) && handle_sentence();
    });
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
    const bool is_fix = epoch_gives_a_fix();
    const bool is_sound = epoch_is_sound();
    end_epoch();
    if (is_fix) {
        show_fix();
    } else {
        // An RMC and a GGA of a fix with a VTG of none would leave the last fix's status shown, and dated anew.
        set_fix_status(NO_FIX);
    }
    // A whole epoch of sentences that say there is no fix is a message all the same: a receiver that has lost the sky,
    // or has yet to find it, is there, and is not to be given up, detected again and sent another receiver's set-up.
    // One that sends terms that are not numbers is given up as before.
    return is_fix || is_sound;
}

// An RMC or GGA with a term that is not a number, or with no position yet, counts as one without a valid fix: it sets
// no value and completes no fix, where reading the term as 0 would put the vehicle at 0 N 0 E.
void QX_GPS_NMEA::handle_rmc()
{
    enum Term { TIME = 1, STATUS = 2, POSITION = 3, SPEED = 7, COURSE = 8, DATE = 9 };

    Terms terms = _terms;
    const bool readable = _sentence.term(STATUS)[0] == 'A' && take_position(terms, POSITION) &&
                          take_track(terms, SPEED, COURSE) && take_term(TIME, _parse_decimal_100, terms.time) &&
                          take_term(DATE, parse_integer, terms.date);
    const bool sound = are_numbers({{TIME, _parse_decimal_100},
                                    {POSITION, _parse_degrees},
                                    {POSITION + 2, _parse_degrees},
                                    {SPEED, _parse_decimal_100},
                                    {COURSE, _parse_decimal_100},
                                    {DATE, parse_integer}});
    note_timed_sentence(_rmc, utc_time_of(TIME), readable, sound);
    if (!readable) {
        set_fix_status(NO_FIX);
        return;
    }
    _terms = terms;
    _state.location.lat = *_terms.latitude;
    _state.location.lng = *_terms.longitude;
    apply_track();
    make_gps_time(_terms.date, uint32_t(_terms.time) * 10);
    set_uart_timestamp(_sentence.length());
    _state.last_gps_time_ms = QX_HAL::millis();
}

void QX_GPS_NMEA::handle_gga()
{
    enum Term { TIME = 1, POSITION = 2, QUALITY = 6, SATELLITES = 7, HDOP = 8, ALTITUDE = 9 };

    const std::optional<char> quality = parse_quality(_sentence.term(QUALITY));
    const SatelliteTally::Talker talker{_sentence.term(0)[0], _sentence.term(0)[1]};
    Terms terms = _terms;
    terms.satellites = _satellites.last_count(talker);
    const bool readable =
        quality && *quality != '0' && take_position(terms, POSITION) &&
        take_term(TIME, _parse_decimal_100, terms.time) && take_term(SATELLITES, parse_integer, terms.satellites) &&
        take_term(HDOP, _parse_decimal_100, terms.hdop) && take_term(ALTITUDE, _parse_decimal_100, terms.altitude_cm);
    const bool sound = (quality || !_sentence.has(QUALITY)) && are_numbers({{TIME, _parse_decimal_100},
                                                                            {POSITION, _parse_degrees},
                                                                            {POSITION + 2, _parse_degrees},
                                                                            {SATELLITES, parse_integer},
                                                                            {HDOP, _parse_decimal_100},
                                                                            {ALTITUDE, _parse_decimal_100}});
    const std::optional<int32_t> utc_time = utc_time_of(TIME);
    note_timed_sentence(_gga, utc_time, readable, sound);
    if (!readable) {
        set_fix_status(NO_FIX);
        return;
    }
    _terms = terms;
    _state.location.lat = *_terms.latitude;
    _state.location.lng = *_terms.longitude;
    if (_terms.altitude_cm) {
        _state.location.alt = *_terms.altitude_cm;
    }
    // Receivers that send a GGA for each constellation count each one's satellites in its own; the last alone would
    // leave a ten-satellite fix with two.
    _state.num_sats = _satellites.add(talker, utc_time, _terms.satellites);
    _state.hdop = saturate_cast<uint16_t>(_terms.hdop);
    const GPS_FixStatus status = status_of_quality(*quality);
    // Without an altitude ever given, a 3D fix would put the vehicle at sea level.
    set_fix_status(_terms.altitude_cm ? status : std::min(status, GPS_OK_FIX_2D));
}

void QX_GPS_NMEA::handle_vtg()
{
    enum Term { COURSE = 1, SPEED = 5, MODE = 9 };

    Terms terms = _terms;
    const bool readable = _sentence.term(MODE)[0] != 'N' && take_track(terms, SPEED, COURSE);
    _sends_vtg = true;
    if (readable) {
        _terms = terms;
        apply_track();
    }
    place_vtg(readable, are_numbers({{COURSE, _parse_decimal_100}, {SPEED, _parse_decimal_100}}));
}

// A VTG gives no time, and receivers send it after their epoch's RMC and GGA, between them or before them. Each counts
// for one epoch, and each epoch takes one: one within an epoch under way is that epoch's, and one after an epoch that
// has had its own leads the next. Where it came after an epoch that had none, the next RMC or GGA places it. Either way
// the next RMC or GGA judges it again by the line, so that a VTG once taken for the wrong epoch is not carried on.
void QX_GPS_NMEA::place_vtg(bool readable, bool sound)
{
    const LineMark now{QX_HAL::millis(), _bytes_read};
    Arrival vtg;
    vtg.note(std::nullopt, readable, sound);
    vtg.at_byte = _bytes_read;
    // A second VTG in an epoch under way replaces the first, which was the epoch before's: the next RMC or GGA, of a
    // new time, lets that epoch go.
    const bool epoch_under_way = _rmc.time_ms || _gga.time_ms;
    const bool after_epoch_without_vtg = !epoch_under_way && std::exchange(_epoch_lacked_vtg, false);
    if (!after_epoch_without_vtg) {
        _vtg = vtg;
    }
    _vtg_to_place = SentVtg{vtg, now, idle_line_ms(_last_timed, now), !epoch_under_way && !after_epoch_without_vtg};
}

// A receiver sends each epoch's sentences back to back as soon as it has the epoch, and then leaves the line idle: a
// VTG that the line carried at once after the sentences before it was sent with them, and one that the next sentence
// followed at once was sent with that. Time alone cannot tell: at 4800 baud the long sentences of the receiver's own
// between an RMC and its VTG hold the VTG nearer to the next epoch's GGA than to its own RMC. An RMC or GGA counts
// whether or not it gives a fix: the VTG after one of no fix is that epoch's, not the next fix's.
void QX_GPS_NMEA::note_timed_sentence(Arrival& kind, std::optional<int32_t> utc_time, bool readable, bool sound)
{
    const LineMark now{QX_HAL::millis(), _bytes_read};
    if (kind.time_ms && !is_of_epoch(kind, utc_time)) {
        drop_all_but_the_epoch_of(kind, utc_time);
    }
    _epoch_lacked_vtg = false;
    // A sentence's end is seen up to a reading of the port late, so the line tells only by more than two of them; where
    // it lies busy throughout, the VTG stays where it was placed when it came.
    constexpr uint32_t UNCERTAIN_IDLE_MS = 40;
    if (const std::optional<SentVtg> vtg = std::exchange(_vtg_to_place, std::nullopt)) {
        const uint32_t idle_after_ms = idle_line_ms(vtg->mark, now);
        if (idle_after_ms + UNCERTAIN_IDLE_MS < vtg->idle_before_ms) {
            _vtg = vtg->arrival; // the first of this epoch's sentences
        } else if (idle_after_ms > vtg->idle_before_ms + UNCERTAIN_IDLE_MS && vtg->leads &&
                   _vtg.time_ms == vtg->arrival.time_ms) {
            _vtg = {}; // the last of the epoch before's
        }
    }
    kind.note(utc_time, readable, sound);
    kind.at_byte = _bytes_read;
    _last_timed = now;
}

bool QX_GPS_NMEA::is_of_epoch(const Arrival& sentence, std::optional<int32_t> utc_time)
{
    return sentence.time_ms &&
           (sentence.utc_time && utc_time ? *sentence.utc_time == *utc_time : sentence.is_within(EPOCH_SPREAD_MS));
}

// A second one of a kind in the epoch under way, of another time or long after the first, begins the next epoch: the
// one under way will not be completed. Of what it held, the other timed sentence stays if it is of the new one's epoch,
// and so does a VTG that came after that; any other VTG stays only if the line places it with the new sentence.
void QX_GPS_NMEA::drop_all_but_the_epoch_of(const Arrival& kind, std::optional<int32_t> utc_time)
{
    Arrival& other = &kind == &_rmc ? _gga : _rmc;
    // Or came with it: an RMC and a GGA side by side are one epoch whatever their times say.
    const bool other_is_new = is_of_epoch(other, utc_time) || other.is_within(EPOCH_SPREAD_MS);
    if (!other_is_new || !_vtg.time_ms || _vtg.at_byte < other.at_byte) {
        _vtg = {};
    }
    if (!other_is_new) {
        other = {};
    }
}

uint32_t QX_GPS_NMEA::idle_line_ms(const LineMark& from, const LineMark& to) const
{
    constexpr uint64_t BITS_PER_BYTE = 10; // with the start and stop bits
    constexpr uint64_t MS_PER_S = 1000;

    const std::optional<uint32_t> baud = _gps.detected_baud(_state.instance);
    const uint64_t busy_ms = baud && *baud > 0 ? uint64_t(to.bytes - from.bytes) * BITS_PER_BYTE * MS_PER_S / *baud : 0;
    const uint32_t elapsed_ms = to.time_ms - from.time_ms;
    return elapsed_ms > busy_ms ? uint32_t(elapsed_ms - busy_ms) : 0;
}

void QX_GPS_NMEA::handle_heading()
{
    constexpr size_t HEADING = 1;

    // A receiver that has lost its heading goes on sending HDT, with the term empty.
    if (!_sentence.has(HEADING)) {
        return;
    }
    const std::optional<int32_t> heading_cd = _parse_decimal_100(_sentence.term(HEADING));
    if (!heading_cd) {
        return;
    }
    _heading.note();
    set_yaw(*heading_cd / 100.0f);
    _state.gps_yaw_configured = true;
}

void QX_GPS_NMEA::handle_phd()
{
    enum Term { CLASS = 1, ID = 2, FIRST_FIELD = 6 };
    constexpr int32_t NAVIGATION_CLASS = 1;
    constexpr int32_t VELOCITY_ID = 12;
    constexpr int32_t ACCURACY_ID = 26;
    constexpr size_t VELOCITY_FIELDS = 3;
    constexpr size_t ACCURACY_FIELDS = 5;

    if (parse_integer(_sentence.term(CLASS)) != NAVIGATION_CLASS) {
        return;
    }
    const std::optional<int32_t> id = parse_integer(_sentence.term(ID));
    const size_t used_fields = id == VELOCITY_ID ? VELOCITY_FIELDS : id == ACCURACY_ID ? ACCURACY_FIELDS : 0;
    if (used_fields == 0) {
        return;
    }
    Terms terms = _terms;
    for (size_t i = 0; i < used_fields; i++) {
        if (!take_term(FIRST_FIELD + i, parse_integer, terms.phd_fields[i])) {
            return;
        }
    }
    _terms = terms;

    const auto& fields = _terms.phd_fields;
    if (id == VELOCITY_ID) {
        _phd_velocity.note();
        _state.velocity = Vector3f(fields[0], fields[1], fields[2]) * 0.01f;
        _state.have_vertical_velocity = true;
    } else {
        _phd_accuracy.note();
        set_position_accuracy(std::max(fields[0], fields[1]) * 0.001f, fields[2] * 0.001f);
        set_speed_accuracy(std::max(fields[3], fields[4]) * 0.001f);
    }
}

bool QX_GPS_NMEA::are_numbers(std::initializer_list<std::pair<size_t, Parse>> terms) const
{
    return std::ranges::all_of(terms, [this](const std::pair<size_t, Parse>& term) {
        return !_sentence.has(term.first) || term.second(_sentence.term(term.first)).has_value();
    });
}

bool QX_GPS_NMEA::take_term(size_t index, Parse parse, std::optional<int32_t>& value) const
{
    if (!_sentence.has(index)) {
        return true;
    }
    const std::optional<int32_t> parsed = parse(_sentence.term(index));
    if (parsed) {
        value = parsed;
    }
    return parsed.has_value();
}

bool QX_GPS_NMEA::take_term(size_t index, Parse parse, int32_t& value) const
{
    if (!_sentence.has(index)) {
        return true;
    }
    const std::optional<int32_t> parsed = parse(_sentence.term(index));
    if (parsed) {
        value = *parsed;
    }
    return parsed.has_value();
}

/// Four terms: the latitude, its hemisphere, the longitude and its hemisphere. False too while no sentence has given
/// both angles.
bool QX_GPS_NMEA::take_position(Terms& terms, size_t first_index) const
{
    const auto take_angle = [this](size_t index, char negative_side, std::optional<int32_t>& angle) {
        if (!_sentence.has(index)) {
            return angle.has_value();
        }
        const std::optional<int32_t> size = _parse_degrees(_sentence.term(index));
        if (size) {
            angle = *size * (_sentence.term(index + 1)[0] == negative_side ? -1 : 1);
        }
        return size.has_value();
    };
    return take_angle(first_index, 'S', terms.latitude) && take_angle(first_index + 2, 'W', terms.longitude);
}

bool QX_GPS_NMEA::take_track(Terms& terms, size_t speed_index, size_t course_index) const
{
    return take_term(speed_index, _parse_decimal_100, terms.speed_centiknots) &&
           take_term(course_index, _parse_decimal_100, terms.course_cd);
}

void QX_GPS_NMEA::apply_track()
{
    constexpr int64_t MM_PER_S_PER_KNOT = 514;

    const int64_t speed_cms = _terms.speed_centiknots * MM_PER_S_PER_KNOT / 1000;
    _state.ground_speed = speed_cms / 100.0f;
    _state.ground_course = wrap_360(_terms.course_cd / 100.0f);
    if (!_phd_velocity.is_within(PHD_LIFETIME_MS)) {
        fill_3d_velocity();
    }
}

std::optional<int32_t> QX_GPS_NMEA::utc_time_of(size_t index) const
{
    return _sentence.has(index) ? _parse_decimal_100(_sentence.term(index)) : std::nullopt;
}

// A fix is shown once its epoch completes, where a GGA's alone would show the station one from a receiver that
// completes none until the front end gives it up; losing the fix is shown at once.
void QX_GPS_NMEA::set_fix_status(GPS_FixStatus status)
{
    _fix_status = status;
    if (status <= NO_FIX) {
        _state.status = status;
    }
}

bool QX_GPS_NMEA::is_epoch_complete() const
{
    // A "$PHD" message that has been missing for a second is no longer waited for.
    const auto is_awaited = [](const Arrival& phd) {
        return phd.is_within(PHD_LIFETIME_MS) && !phd.is_within(EPOCH_SPREAD_MS);
    };
    return (share_a_time() || arrived_together()) && !is_awaited(_phd_velocity) && !is_awaited(_phd_accuracy);
}

bool QX_GPS_NMEA::arrived_together() const
{
    return _rmc.is_within(EPOCH_SPREAD_MS) && _gga.is_within(EPOCH_SPREAD_MS) &&
           (!_sends_vtg || _vtg.is_within(EPOCH_SPREAD_MS));
}

// Paired by their time of day as well as by arrival: at 9600 baud the GSA and GSV sentences between them can hold a
// GGA and its RMC 540 ms apart, and at 4800 twice that. A VTG is still awaited once an epoch. Sentences that repeat the
// time of the last epoch belong to it, so a receiver whose time stands still is paired by arrival alone.
bool QX_GPS_NMEA::share_a_time() const
{
    return _rmc.time_ms && _gga.time_ms && _rmc.utc_time && _rmc.utc_time == _gga.utc_time &&
           _rmc.utc_time != _last_epoch_utc_time && (!_sends_vtg || _vtg.time_ms);
}

bool QX_GPS_NMEA::epoch_gives_a_fix() const
{
    return _rmc.readable && _gga.readable && (!_vtg.time_ms || _vtg.readable);
}

bool QX_GPS_NMEA::epoch_is_sound() const
{
    return _rmc.sound && _gga.sound && (!_vtg.time_ms || _vtg.sound);
}

void QX_GPS_NMEA::end_epoch()
{
    _last_epoch_utc_time = _rmc.utc_time;
    _epoch_lacked_vtg = !_vtg.time_ms;
    drop_epoch();
}

void QX_GPS_NMEA::drop_epoch()
{
    _rmc = _gga = _vtg = {};
}

void QX_GPS_NMEA::show_fix()
{
    constexpr int64_t RATE_TOLERANCE_MS = 50;

    _state.status = _fix_status;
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
