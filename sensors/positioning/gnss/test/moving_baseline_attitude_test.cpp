#include "estimation/ahrs/test/rig.h"
#include "sensors/positioning/gnss/test/frames.h"
#include "tests/support/serial_port.h"

namespace {

using namespace frames;

/// The rover's view of its base, which lies `base_below_cm` lower than the rover's antenna, a metre away.
Bytes baseline(uint32_t itow_ms, int32_t base_below_cm)
{
    constexpr uint16_t RELPOSNED = 0x013C;
    constexpr uint32_t FIXED_FROM_A_MOVING_BASE = 0x137;
    return ubx(RELPOSNED, Fields(64)
                              .le<int32_t>(4, itow_ms, 0, 0, -base_below_cm, 100, 45 * 100000)
                              .le<uint32_t>(52, 50000, 0, FIXED_FROM_A_MOVING_BASE));
}

struct Lean {
    const char* label;
    double roll_deg;
    int32_t base_below_cm;
    bool believed;
};

class MovingBaselineAboard : public testing::TestWithParam<Lean> {};

// The base's antenna is a metre to starboard of the rover's, so a roll of 30 degrees to starboard drops it by 50 cm.
INSTANTIATE_TEST_SUITE_P(, MovingBaselineAboard,
                         testing::Values(Lean{"LevelAndFlat", 0, 0, true}, Lean{"LevelButDropped", 0, 50, false},
                                         Lean{"RolledAndDropped", 30, 50, true}, Lean{"RolledButFlat", 30, 0, false}),
                         [](const auto& row) { return row.param.label; });

TEST_P(MovingBaselineAboard, BelievesTheYawOnlyWhenTheBaselineLeansAsTheAhrsSaysTheHullDoes)
{
    const Lean& lean = GetParam();
    Rig rig({{"GPS_TYPE", QX_GPS::GPS_TYPE_UBLOX_MB_ROVER}, {"GPS_AUTO_CONFIG", 0}, {"GPS_POS2_Y", 1}});
    rig.board.hull().orient(lean.roll_deg, 0, 0);
    rig.start();
    for (int i = 0; i < 1000 && rig.gps.status() == NO_GPS; i++) {
        test::serial(3).feed(ubx_pvt(0));
        rig.run(20ms);
    }
    ASSERT_NE(rig.gps.status(), NO_GPS);

    // Fixes keep the receiver's driver while the AHRS finds the lean.
    uint32_t itow_ms = NOON_MS;
    for (int epoch = 0; epoch < 50; epoch++) {
        test::serial(3).feed(ubx_pvt(itow_ms += 200));
        rig.run(200ms);
    }
    ASSERT_NEAR(rig.attitude_deg().x, lean.roll_deg, 1);

    itow_ms += 200;
    test::serial(3).feed(ubx_pvt(itow_ms) + baseline(itow_ms, lean.base_below_cm));
    rig.run(40ms);
    const QX_GPS::GPS_State fix = rig.gps.get_state(0);
    ASSERT_EQ(fix.have_gps_yaw, lean.believed);
    if (lean.believed) {
        // The rover lies to port of its base, so the line from base to rover points 90 degrees left of the bow.
        EXPECT_NEAR(fix.gps_yaw, 45 + 90, 0.001);
    }
}

} // namespace
