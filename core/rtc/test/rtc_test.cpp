/*
 * Checks which offered times the clock accepts, the time of day and waits it derives from them,
 * and the calendar arithmetic of mktime(). The first two tests use a fresh clock from the fixture
 * and move time on explicitly; the last needs no clock and compares with timegm().
 */
#include "core/rtc/rtc.h"
#include "tests/support/clock.h"
#include "tests/support/params.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t NOON_US = 1709294400ULL * 1000000; // 2024-03-01

class Rtc : public testing::Test {
protected:
    uint64_t utc_us() const
    {
        uint64_t time_us = 0;
        return rtc.get_utc_usec(time_us) ? time_us : 0;
    }

    // Declared before params, which is constructed from it.
    QX_RTC rtc;
    test::Params params{"RTC", rtc};
};

uint64_t heard_us = 0;

void hear(uint64_t time_us)
{
    heard_us = time_us;
}

TEST_F(Rtc, TakesOnlyABetterAllowedSourceAndNeverRunsBack)
{
    rtc.set_listener(Functor<void, uint64_t>::bind<hear>());
    // Refused: the default mask lacks the ground station's bit.
    rtc.set_utc_usec(NOON_US, QX_RTC::SOURCE_GROUND_STATION);
    rtc.set_utc_usec(1546300799999, QX_RTC::SOURCE_GPS);
    EXPECT_EQ(utc_us(), 0u);

    // Bits 0 and 1: GPS and ground station.
    params.set("RTC_TYPES", 3);
    rtc.set_utc_usec(NOON_US, QX_RTC::SOURCE_GROUND_STATION);
    test::run_for(2s);
    // One microsecond behind the running clock, so even the better source is refused.
    rtc.set_utc_usec(NOON_US + 1999999, QX_RTC::SOURCE_GPS);
    EXPECT_EQ(utc_us(), NOON_US + 2000000);

    rtc.set_utc_usec(NOON_US + 3000000, QX_RTC::SOURCE_GPS);
    // The same source again, and then a worse one: neither moves the clock nor reaches the
    // listener.
    rtc.set_utc_usec(NOON_US + 4000000, QX_RTC::SOURCE_GPS);
    rtc.set_utc_usec(NOON_US + 5000000, QX_RTC::SOURCE_GROUND_STATION);
    EXPECT_EQ(utc_us(), NOON_US + 3000000);
    EXPECT_EQ(heard_us, NOON_US + 3000000);
}

TEST_F(Rtc, TellsTheTimeOfDayAndTheWaitUntilAnother)
{
    EXPECT_EQ(rtc.get_time_utc(13, 0, 0, 0), 0u);
    rtc.set_utc_usec(NOON_US + 45500000, QX_RTC::SOURCE_GPS);

    uint8_t hour = 0, minute = 0, second = 0;
    uint16_t millisecond = 0;
    ASSERT_TRUE(rtc.get_system_clock_utc(hour, minute, second, millisecond));
    EXPECT_EQ(std::tuple(hour, minute, second, millisecond), std::tuple(12, 0, 45, 500));

    EXPECT_EQ(rtc.get_time_utc(-1, -1, -1, -1), 0u);
    EXPECT_EQ(rtc.get_time_utc(-1, -1, -1, 200), 700u);
    EXPECT_EQ(rtc.get_time_utc(-1, -1, 30, 0), 44500u);
    EXPECT_EQ(rtc.get_time_utc(-1, 2, -1, 0), 73500u) << "a trailing -1 counts as it stands";
    // Noon passed 45.5 seconds ago, so the wait runs to the next day.
    EXPECT_EQ(rtc.get_time_utc(12, 0, 0, 0), 86400000u - 45500);
}

TEST(RtcCalendar, AgreesWithTheCLibrary)
{
    // 2000 is a leap year and 2100 is not; months -1 and 12 carry into the neighbouring years.
    for (const int year : {70, 72, 100, 123, 124, 200, 201}) {
        for (int month = -1; month <= 12; ++month) {
            tm date{.tm_sec = 59, .tm_min = 7, .tm_hour = 23, .tm_mday = 28, .tm_mon = month, .tm_year = year};
            const int64_t seconds = QX_RTC::mktime(&date);
            // Skips dates that a 32-bit time_t cannot hold.
            if (seconds <= std::numeric_limits<time_t>::max()) {
                EXPECT_EQ(seconds, std::max<int64_t>(timegm(&date), -1)) << year << " " << month;
            }
        }
    }
}

} // namespace
