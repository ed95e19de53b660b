/*
 * Keeps UTC as an offset from the monotonic microsecond counter. set_utc_usec() decides whether an
 * offered time may replace the offset, while the time of day and the wait until another are both
 * worked out from get_utc_usec(), which fails until a source has been accepted. mktime() stands
 * apart and touches no state.
 */
#include "core/rtc/rtc.h"

#include "platform/hal/hal.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"

// The default mask, 1, admits GPS alone. The time zone is only stored here: the conversions below
// stay in UTC.
QX_PARAM_TABLE(QX_RTC) = {
    QX_PARAM(1, "_TYPES", _allowed_sources, 1 << SOURCE_GPS),
    QX_PARAM(2, "_TZ_MIN", _time_zone_minutes, 0),
    QX_PARAM_END,
};

QX_RTC* QX_RTC::_singleton = nullptr;

namespace {

/// Rejects clocks that have never been set.
constexpr uint64_t EARLIEST_TIME_US = 1546300800000;

constexpr int64_t SECOND_MS = 1000;
constexpr int64_t MINUTE_MS = 60 * SECOND_MS;
constexpr int64_t HOUR_MS = 60 * MINUTE_MS;
constexpr int64_t DAY_MS = 24 * HOUR_MS;

} // namespace

QX_RTC::QX_RTC()
{
    _singleton = this;
    QX_Param::setup_object_defaults(this, var_info);
}

void QX_RTC::set_utc_usec(uint64_t time_us, source_type source)
{
    WITH_SEMAPHORE(_semaphore);
    const auto offset_us = static_cast<int64_t>(time_us - QX_HAL::micros64());
    // An equal source is refused as well, so once a GPS time is accepted later ones change
    // nothing. A smaller offset would turn the clock back.
    if (source >= _source || !_allowed_sources.bit(source) || time_us < EARLIEST_TIME_US || offset_us < _offset_us) {
        return;
    }
    // Stored before _source, because get_utc_usec() tests the source without the semaphore: the
    // other way round, a reader could find a source set and still add the old offset.
    _offset_us = offset_us;
    if (source != SOURCE_HARDWARE) {
        hal.util->set_hw_rtc(time_us);
    }
    _source = source;
    if (_listener) {
        _listener(time_us);
    }
}

bool QX_RTC::get_utc_usec(uint64_t& time_us) const
{
    if (_source == SOURCE_NONE) {
        return false;
    }
    time_us = QX_HAL::micros64() + static_cast<uint64_t>(_offset_us.load());
    return true;
}

bool QX_RTC::get_system_clock_utc(uint8_t& hour, uint8_t& minute, uint8_t& second, uint16_t& millisecond) const
{
    uint64_t time_us = 0;
    if (!get_utc_usec(time_us)) {
        return false;
    }
    const uint64_t time_ms = time_us / 1000;
    hour = static_cast<uint8_t>(time_ms % DAY_MS / HOUR_MS);
    minute = static_cast<uint8_t>(time_ms % HOUR_MS / MINUTE_MS);
    second = static_cast<uint8_t>(time_ms % MINUTE_MS / SECOND_MS);
    millisecond = static_cast<uint16_t>(time_ms % SECOND_MS);
    return true;
}

uint32_t QX_RTC::get_time_utc(int32_t hour, int32_t minute, int32_t second, int32_t millisecond) const
{
    constexpr int32_t ANY = -1;
    const struct {
        int32_t value;
        int64_t unit_ms;
        int64_t period_ms;
    } fields[] = {{hour, HOUR_MS, DAY_MS},
                  {minute, MINUTE_MS, HOUR_MS},
                  {second, SECOND_MS, MINUTE_MS},
                  {millisecond, 1, SECOND_MS}};

    // The largest field that is given sets the period, and every field from there down counts as it stands.
    int64_t period_ms = 0;
    int64_t target_ms = 0;
    for (const auto& field : fields) {
        if (period_ms == 0 && field.value != ANY) {
            period_ms = field.period_ms;
        }
        target_ms += period_ms != 0 ? field.value * field.unit_ms : 0;
    }

    uint64_t now_us = 0;
    if (period_ms == 0 || !get_utc_usec(now_us)) {
        return 0;
    }
    // At 12:00:45.500, (-1, -1, 30, 0) has a period of 60000 and a target of 30000, so the wait is
    // 30000 - 45500 = -15500, which becomes 44500 in the next minute.
    const int64_t wait_ms = target_ms - static_cast<int64_t>(now_us / 1000) % period_ms;
    return static_cast<uint32_t>(wait_ms < 0 ? (wait_ms % period_ms + period_ms) % period_ms : wait_ms);
}

int64_t QX_RTC::mktime(const struct tm* time)
{
    constexpr int EPOCH_YEAR = 1970;
    constexpr int DAYS_BEFORE_MONTH[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const auto leap_days_through = [](int64_t year) { return year / 4 - year / 100 + year / 400; };

    // A receiver may send any month; one out of range carries into the year.
    const int64_t months = (time->tm_year + int64_t{1900}) * 12 + time->tm_mon;
    const int64_t year = months / 12;
    if (year < EPOCH_YEAR) {
        return -1;
    }
    const int64_t month = months % 12;
    const bool past_february = month > 1;
    // The current year's leap day counts only from March on. For March 2024 that is 491 - 477 = 14
    // days, for February 2024 one less.
    const int64_t leap_days = leap_days_through(past_february ? year : year - 1) - leap_days_through(EPOCH_YEAR - 1);
    const int64_t days = (year - EPOCH_YEAR) * 365 + leap_days + DAYS_BEFORE_MONTH[month] + time->tm_mday - 1;
    // Day, hour, minute and second are summed without a range check, so a second of 60 runs into
    // the next minute.
    return ((days * 24 + time->tm_hour) * 60 + time->tm_min) * 60 + time->tm_sec;
}

QX_RTC& QX::rtc()
{
    return *QX_RTC::get_singleton();
}
