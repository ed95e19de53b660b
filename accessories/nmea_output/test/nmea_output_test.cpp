#include "accessories/nmea_output/nmea_output.h"
#include "accessories/telemetry/test/bench.h"

using namespace test;

namespace {

std::string sentence(const std::string& body)
{
    char end[8];
    std::snprintf(end, sizeof end, "*%02X\r\n", std::accumulate(body.begin(), body.end(), 0, std::bit_xor()));
    return "$" + body + end;
}

TEST(NmeaOutput, WritesTheEstimateOnceTheTimeIsKnown)
{
    Bench bench(-1);
    EXPECT_EQ(QX_NMEA_Output::probe(), nullptr);
    bench.params.set("SERIAL2_PROTOCOL", 20);
    const auto next = [&] {
        run_for(100ms, 10ms, [] { QX_NMEA_Output::probe()->update(); });
        return bench.port.take_text();
    };
    EXPECT_EQ(next(), "");

    Bench::set_clock();
    EXPECT_EQ(next(), sentence("GPGGA,123456.889,3507.40736,S,14915.00000,E,1,06,02.0,-003.50,M,0.0,M,,") +
                          sentence("GPRMC,123456.889,A,3507.40736,S,14915.00000,E,3.89,90.00,290224,,"));

    bench.ahrs.location = {9'999'999, -1'799'999'999, 1234, Location::AltFrame::ABSOLUTE};
    bench.ahrs.velocity_ms = {1, -1, 0};
    EXPECT_EQ(next(), sentence("GPGGA,123456.989,0059.99999,N,17959.99999,W,1,06,02.0,0012.34,M,0.0,M,,") +
                          sentence("GPRMC,123456.989,A,0059.99999,N,17959.99999,W,2.75,315.00,290224,,"));

    bench.ahrs.has_position = false;
    bench.ahrs.velocity_ms = {};
    EXPECT_EQ(next(), sentence("GPGGA,123457.089,0000.00000,N,00000.00000,E,0,03,02.0,0000.00,M,0.0,M,,") +
                          sentence("GPRMC,123457.089,V,0000.00000,N,00000.00000,E,0.00,0.00,290224,,"));
}

TEST(NmeaOutput, SkipsOnlyThePortThatLacksRoomForThePair)
{
    Bench bench(20);
    bench.params.set("SERIAL4_PROTOCOL", 20);
    bench.port.limit_tx(120);
    Bench::set_clock();
    run_for(1s, 5ms, [] { QX_NMEA_Output::probe()->update(); });
    EXPECT_EQ(bench.port.take_text(), "");
    EXPECT_EQ(std::count(serial(4).sent().begin(), serial(4).sent().end(), '$'), 20);
}

} // namespace
