/*
 * Splits a count of microseconds since 1970 into a UTC date and time. from_unix_us() gets the time
 * of day by division and remainder, then walks the whole days forward, first by year and then by
 * month. The private helpers give the length of each step from the year and month reached so far,
 * so the two walks must stay in that order.
 */
#pragma once

#include <cstdint>

/// A UTC date and time. Unlike `gmtime`, the conversion takes no lock and outlives a 32-bit `time_t`.
struct CalendarTime {
    uint16_t year = 0;
    uint8_t month = 0; ///< from 1
    uint8_t day = 0;   ///< from 1
    uint8_t hour = 0;
    uint8_t minute = 0;
    uint8_t second = 0;
    uint16_t millisecond = 0;

    static constexpr CalendarTime from_unix_us(uint64_t time_us)
    {
        const uint64_t time_s = time_us / 1'000'000;
        CalendarTime time{.year = 1970,
                          .month = 1,
                          .hour = uint8_t(time_s / 3600 % 24),
                          .minute = uint8_t(time_s / 60 % 60),
                          .second = uint8_t(time_s % 60),
                          .millisecond = uint16_t(time_us / 1000 % 1000)};
        // Noon on 2024-03-01 is 19783 whole days. The years up to 2023 use 19723 of them, January
        // 31 and February 29, which leaves 0 and so day 1.
        uint64_t days = time_s / 86400;
        for (; days >= time.days_in_year(); time.year++) {
            days -= time.days_in_year();
        }
        for (; days >= time.days_in_month(); time.month++) {
            days -= time.days_in_month();
        }
        time.day = uint8_t(days + 1);
        return time;
    }

    constexpr float seconds() const { return second + millisecond * 0.001f; }

private:
    constexpr bool is_leap_year() const { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }
    constexpr unsigned days_in_year() const { return is_leap_year() ? 366 : 365; }
    constexpr unsigned days_in_month() const
    {
        constexpr uint8_t DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        return DAYS[month - 1] + (month == 2 && is_leap_year() ? 1 : 0);
    }
};
