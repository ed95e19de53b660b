#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "core/param/param.h"
#include "platform/hal/functor.h"
#include "platform/hal/semaphore.h"

/// UTC, taken from the best source seen so far and carried on by the monotonic clock. It never runs back. Any thread.
/// The board configuration owns the vehicle's clock.
class QX_RTC {
public:
    QX_HAS_PARAMS(QX_RTC);

    /// Lower is preferred. The numbers are the bits of BRD_RTC_TYPES.
    enum source_type : uint8_t {
        SOURCE_GPS = 0,
        SOURCE_GROUND_STATION = 1,
        SOURCE_HARDWARE = 2,
        SOURCE_NONE = 3,
    };

    QX_RTC();

    /// Null in a program that has no clock.
    static QX_RTC* get_singleton() { return _singleton; }

    /// Offers a time in microseconds since 1970. Taken only from an allowed source that is better than the last.
    void set_utc_usec(uint64_t time_us, source_type source);
    /// Both are false until a source has set the clock.
    bool get_utc_usec(uint64_t& time_us) const;
    bool get_system_clock_utc(uint8_t& hour, uint8_t& minute, uint8_t& second, uint16_t& millisecond) const;

    /// Milliseconds until the given time of day. Leading fields of -1 mean "any": (-1, -1, 30, 0) is the next half
    /// minute. 0 while the clock is unset or when every field is -1.
    uint32_t get_time_utc(int32_t hour, int32_t minute, int32_t second, int32_t millisecond) const;

    source_type get_source_type() const { return _source; }
    int16_t get_time_zone_minutes() const { return _time_zone_minutes; }

    /// Hears each accepted time: message signing needs it. Install during start-up.
    void set_listener(Functor<void, uint64_t> listener) { _listener = listener; }

    /// Seconds since 1970 for a UTC date and time; -1 before 1970.
    static int64_t mktime(const struct tm* time);

private:
    static QX_RTC* _singleton;

    QX_ParamInt8 _allowed_sources;
    QX_ParamInt16 _time_zone_minutes;

    Functor<void, uint64_t> _listener;
    HAL_Semaphore _semaphore; ///< serialises setters; readers use the atomics
    std::atomic<source_type> _source{SOURCE_NONE};
    std::atomic<int64_t> _offset_us{0};
};

namespace QX {
QX_RTC& rtc();
}
