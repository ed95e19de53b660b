/*
 * Checks the compass drivers from the registers up: simulated chips answer on a bus, the front end
 * finds and reads them, and the tests compare the field in the body frame, the device IDs and the
 * health. The board's own two compasses come with SimulatedBoard, while external chips are
 * register maps that a script fills for one parameterised test. A chip must be attached and filled
 * before start(), because that is when the drivers look for it. Health is checked after 700 ms
 * without usable samples, long enough for a compass to lose it.
 */
#include "sensors/inertial/compass/test/bench.h"
#include "tests/support/buses.h"
#include "tests/support/simulated_board.h"

using namespace test;

namespace {

// The byte above the lowest 16 bits is the device type, here 0x13 = 19. The same number is the bit
// that shuts the driver out in COMPASS_TYPEMASK.
constexpr int32_t MMC5983_ID = 0x13010A;
constexpr int32_t AK09916_ID = 0x090C09;
constexpr uint8_t EXTERNAL_BUS = 6;

TEST(BoardCompasses, ReadEachAxisWithTheRightSign)
{
    SimulatedBoard board;
    board.hull().set_held(true);
    // A tilt on all three axes gives each one a different share of the field, so swapped axes or a
    // wrong sign cannot go unnoticed.
    board.hull().orient(20, -35, 130);
    CompassBench bench;
    bench.start();
    EXPECT_EQ(bench.params.get("COMPASS_PRIO1_ID"), MMC5983_ID);
    EXPECT_EQ(bench.params.get("COMPASS_PRIO2_ID"), AK09916_ID);
    EXPECT_EQ(bench.compass.get_count(), 2);

    const Vector3f field = to_vector(board.world.magnetic_field_gauss() * 1000);
    EXPECT_TRUE(near(bench.compass.get_field(0), field, 3));
    EXPECT_TRUE(near(bench.compass.get_field(1), field, 4));

    // A yaw of 90 takes x to y and y to -x. The two reads in 200 ms bring in samples with the new
    // orientation.
    bench.compass.set_board_orientation(Rotation::YAW_90);
    bench.run(200ms);
    EXPECT_TRUE(near(bench.compass.get_field(1), {-field.y, field.x, field.z}, 4));
}

TEST(BoardCompasses, TurnUnhealthyWhileDeadAndComeBack)
{
    SimulatedBoard board;
    CompassBench bench;
    bench.start();
    // One compass at a time, so each has to lose its health without dragging the other along.
    board.set_dead("ak09916");
    bench.run(700ms);
    EXPECT_TRUE(bench.compass.healthy(0));
    EXPECT_FALSE(bench.compass.healthy(1));

    board.set_dead("ak09916", false);
    board.set_dead("mmc5983");
    bench.run(700ms);
    EXPECT_FALSE(bench.compass.healthy(0));
    EXPECT_TRUE(bench.compass.healthy(1));
}

TEST(BoardCompasses, CanBeShutOut)
{
    SimulatedBoard board;
    // Bit 19 is the type of the MMC5983. The mask shows only after enabling, when the AK09916
    // alone is left and moves up to the first priority.
    CompassBench bench({{"COMPASS_ENABLE", 0}, {"COMPASS_TYPEMASK", 1 << 19}});
    bench.start();
    EXPECT_EQ(bench.compass.get_count(), 0);
    EXPECT_EQ(bench.compass.get_num_enabled(), 0);

    bench.params.set("COMPASS_ENABLE", 1);
    bench.start();
    EXPECT_EQ(bench.compass.get_count(), 1);
    EXPECT_EQ(bench.params.get("COMPASS_PRIO1_ID"), AK09916_ID);
}

TEST(MMC5983, MeasuresItsOffsetAfreshAfterFiveSecondsAndAfterAFailure)
{
    RegisterMap chip(0x7F);
    chip[0x2F] = 0x30;
    chip[0x08] = 0x01;
    int polarity = 0;
    int offset = 400;
    chip.on_write = [&](uint8_t reg, uint8_t value) {
        // Writing 0x08 to register 0x09 reverses the polarity and other values except 0x01 restore
        // it, while the offset stays the same. Half the difference of the two readings is then the
        // field, half their sum the offset.
        polarity = reg != 0x09 || value == 0x01 ? polarity : value == 0x08 ? -1 : 1;
        // The field is 2048 counts, which is 500 milligauss at 4096 counts to the gauss.
        const int z = 32768 + offset + polarity * 2048;
        chip.set(0x00, {0x80, 0, 0x80, 0, static_cast<uint8_t>(z >> 8), static_cast<uint8_t>(z)});
    };
    attach_spi("mmc5983", chip);
    CompassBench bench;
    bench.start();
    EXPECT_NEAR(bench.compass.get_field().z, 500, 0.01);

    // The offset grows by one gauss. Until it is measured again, the whole change shows up in the
    // field: 500 + 1000 = 1500.
    offset += 4096;
    bench.run(4800ms);
    EXPECT_NEAR(bench.compass.get_field().z, 1500, 0.01);
    bench.run(300ms);
    // The new offset is averaged with the old one: (400 + 4496) / 2 = 2448. That leaves 4496 +
    // 2048 - 2448 = 4096 counts, or 1000 milligauss.
    EXPECT_NEAR(bench.compass.get_field().z, 1000, 0.01);

    // A short failure makes the driver measure the offset at once. The average becomes (2448 +
    // 4496) / 2 = 3472, which leaves 3072 counts, or 750 milligauss.
    chip.failing = true;
    run_for(3ms);
    chip.failing = false;
    bench.run(200ms);
    EXPECT_NEAR(bench.compass.get_field().z, 750, 0.01);
}

/// 100, 200 and 300.
const Bytes LITTLE_ENDIAN_COUNTS{100, 0, 200, 0, 0x2C, 1};

void script_ak099xx(RegisterMap& chip, uint8_t id)
{
    chip[0x01] = id;
    chip[0x10] = 0x01;
    chip.set(0x11, LITTLE_ENDIAN_COUNTS);
}

void script_hmc5843(RegisterMap& chip, const Bytes& test_field)
{
    chip.set(0x0A, {'H', '4', '3'});
    // Chosen at each read, because the chip gives the test field only while register 0x00 holds
    // 0x11. Otherwise it gives 109, 327 and 218, high byte first.
    chip.on_read = [&chip, test_field](uint8_t) {
        chip.set(0x03, chip[0x00] == 0x11 ? test_field : Bytes{0, 109, 0x01, 0x47, 0, 218});
    };
}

/// Answers the reads of its reset register with zero.
void script_ist83xx(RegisterMap& chip, uint8_t id, uint8_t reset_register, uint8_t data)
{
    chip[0x00] = id;
    chip.reply(reset_register, {0});
    chip[0x10] = 0x01;
    chip.set(data, LITTLE_ENDIAN_COUNTS);
}

struct ChipCase {
    const char* name;
    uint8_t address;
    uint8_t device_type;
    void (*script)(RegisterMap&);
    // Writes that must have happened, in any order and perhaps among others.
    std::vector<RegisterMap::Write> configuration;
    Vector3f field; ///< In the body frame, as worked out by hand from the counts and the module's mounting.
    void (*spoil)(RegisterMap&) = nullptr; ///< Makes the chip's samples unfit for use.
};

// The expected fields follow from the counts. The AK chips give 1.5 milligauss a count, so 100,
// 200 and 300 become 150, 300 and 450 before the mounting swaps axes and signs.
const ChipCase CHIPS[] = {
    {"AK09918",
     0x0C,
     20,
     [](RegisterMap& c) { script_ak099xx(c, 0x0C); },
     {{0x31, 0x08}},
     {300, -150, 450},
     [](RegisterMap& c) { c[0x18] = 0x08; }},
    {"AK09915",
     0x0C,
     21,
     [](RegisterMap& c) { script_ak099xx(c, 0x10); },
     {{0x31, 0x0A}},
     {300, -150, 450},
     [](RegisterMap& c) { c.set(0x11, Bytes(6)); }},
    {"HMC5843",
     0x1E,
     7,
     [](RegisterMap& c) {
         script_hmc5843(c, {0x02, 0x44, 0x02, 0xB8, 0x02, 0x88});
     },
     {{0x00, 0x98}, {0x01, 0x20}},
     {-240, 100, 300},
     [](RegisterMap& c) {
         // 0xF000 is -4096; that one axis is enough to make the sample unfit.
         c.reply(0x03, {0, 1, 0xF0, 0x00, 0, 1});
     }},
    {"HMC5843NearAMagnet",
     0x1E,
     7,
     [](RegisterMap& c) {
         // 1792 counts on every axis are no use for scaling, so the plain factor remains: 218 /
         // 1.09 = 200, where the row above has 240.
         script_hmc5843(c, {0x07, 0, 0x07, 0, 0x07, 0});
     },
     {{0x00, 0x98}},
     {-200, 100, 300}},
    {"QMC5883L",
     0x0D,
     13,
     [](RegisterMap& c) {
         c.set(0x0C, {0x01, 0xFF});
         c.set(0x00, LITTLE_ENDIAN_COUNTS);
         c[0x06] = 0x04;
     },
     {{0x0B, 0x01}, {0x20, 0x40}, {0x21, 0x01}, {0x09, 0x19}},
     {-66.67f, 33.33f, 100},
     [](RegisterMap& c) { c[0x06] = 0x01; }},
    {"LIS3MDL",
     0x1E,
     8,
     [](RegisterMap& c) {
         c[0x0F] = 0x3D;
         c[0x27] = 0x08;
         c.set(0x28, LITTLE_ENDIAN_COUNTS);
     },
     {{0x20, 0xFC}, {0x23, 0x0C}, {0x24, 0x40}},
     {-29.23f, 14.62f, 43.85f},
     [](RegisterMap& c) { c[0x27] = 0; }},
    {"IST8310",
     0x0E,
     10,
     [](RegisterMap& c) { script_ist83xx(c, 0x10, 0x0B, 0x03); },
     {{0x41, 0x24}, {0x42, 0xC0}, {0x0A, 0x01}},
     {-300, 600, 900},
     [](RegisterMap& c) {
         // 0x14D7 is 5335 counts, at 3 milligauss each about 16 gauss.
         c.set(0x03, {0xD7, 0x14});
     }},
    {"IST8308",
     0x0C,
     16,
     [](RegisterMap& c) { script_ist83xx(c, 0x08, 0x32, 0x11); },
     {{0x32, 0x08}, {0x41, 0x24}, {0x31, 0x08}},
     {151.5f, 303, -454.5f},
     [](RegisterMap& c) { c[0x10] = 0; }},
    {"MMC3416",
     0x30,
     12,
     [](RegisterMap& c) {
         c[0x20] = 0x06;
         c[0x06] = 0x01;
         c.on_write = [&c](uint8_t, uint8_t value) {
             if (value == 0x20 || value == 0x40) {
                 // Half the difference between the two polarities is the field: on the first axis
                 // (0x8300 - 0x7F00) / 2 = 512 counts, which is 250 milligauss at 2048 to the
                 // gauss.
                 c.set(0x00, value == 0x20 ? Bytes{0, 0x83, 0, 0x7E, 0, 0x84} : Bytes{0, 0x7F, 0, 0x80, 0, 0x7C});
             }
         };
     },
     {{0x08, 0x80}, {0x07, 0x80}},
     {250, -125, 500},
     [](RegisterMap& c) { c[0x06] = 0; }},
    {"RM3100",
     0x22,
     17,
     [](RegisterMap& c) {
         c.set(0x04, {0, 200, 0, 200, 0, 200});
         c[0x34] = 0x80;
         // Three signed 24-bit values, high byte first: 750, -1500 and 2250. At 7.5 counts to the
         // milligauss they are 100, -200 and 300.
         c.set(0x24, {0, 0x02, 0xEE, 0xFF, 0xFA, 0x24, 0, 0x08, 0xCA});
     },
     {{0x0B, 0x94}, {0x01, 0x71}},
     {100, -200, 300},
     [](RegisterMap& c) { c[0x34] = 0; }},
    // Counts of 100, -200 and 300 at a hall resistance of 6800, by the maker's floating-point formulas.
    {"BMM150",
     0x11,
     5,
     [](RegisterMap& c) {
         c[0x40] = 0x32;
         c.set(0x5D, {2, 0xFD, 0, 0, 0, 10, 0, 26, 28, 0, 0, 0xFB, 0x02, 0xAB, 0x60, 0x58, 0x1B, 0x64, 0, 0xFD, 29});
         // Low byte first and shifted left, by 3 for x and y, by 1 for z and by 2 for the
         // resistance: 0x0320 = 800 is 100, and 0x6A41 is 6800 with the ready bit set.
         c.set(0x42, {0x20, 0x03, 0xC0, 0xF9, 0x58, 0x02, 0x41, 0x6A});
     },
     {{0x51, 0x17}, {0x52, 0x52}, {0x4C, 0x38}},
     {374.5f, -751.8f, 1007.4f},
     [](RegisterMap& c) {
         // Still marked as ready, but the resistance above that bit is now zero.
         c.set(0x48, {0x01, 0x00});
     }},
};

class ExternalChip : public testing::TestWithParam<ChipCase> {};

TEST_P(ExternalChip, IsFoundConfiguredAndRead)
{
    const ChipCase& expected = GetParam();
    RegisterMap chip;
    expected.script(chip);
    attach_i2c(EXTERNAL_BUS, expected.address, chip);
    CompassBench bench;
    bench.start();

    EXPECT_EQ(bench.compass.get_count(), 1);
    // For the AK09918 this is 0x140C31: type 20, address 0x0C, and 0x31 for the bus.
    EXPECT_EQ(bench.params.get("COMPASS_DEV_ID"), expected.device_type << 16 | expected.address << 8 | 0x31);
    EXPECT_EQ(bench.params.get("COMPASS_EXTERNAL"), 1);
    for (const auto [reg, value] : expected.configuration) {
        EXPECT_TRUE(chip.was_written(reg, value)) << "register " << int{reg};
    }
    EXPECT_TRUE(near(bench.compass.get_field(), expected.field, 1));
    // Reading on for two seconds shows that the field does not come from the first sample alone.
    bench.run(2s);
    EXPECT_TRUE(near(bench.compass.get_field(), expected.field, 1));

    chip.failing = true;
    bench.run(700ms);
    EXPECT_FALSE(bench.compass.healthy());
    chip.failing = false;
    bench.run(300ms);
    EXPECT_TRUE(bench.compass.healthy());

    if (expected.spoil != nullptr) {
        // Here the bus keeps working and only the samples are bad, so the driver itself has to
        // reject them.
        expected.spoil(chip);
        bench.run(700ms);
        EXPECT_FALSE(bench.compass.healthy());
    }
}

INSTANTIATE_TEST_SUITE_P(, ExternalChip, testing::ValuesIn(CHIPS), [](const auto& row) { return row.param.name; });

TEST(ICM20948, ShowsItsCompassOnlyThroughTheBypass)
{
    RegisterMap imu;
    RegisterMap compass;
    imu[0x00] = 0xEA;
    script_ak099xx(compass, 0x09);
    attach_i2c(EXTERNAL_BUS, 0x69, imu);
    attach_i2c(EXTERNAL_BUS, 0x0C, compass);
    // Here the compass answers on the bus whatever the IMU is told, so it cannot be taken for the
    // one behind the bypass.
    earlier_boot([] {
        CompassBench({{"COMPASS_TYPEMASK", 1 << 6}}).start();
        EXPECT_EQ(console().take_text(), "ICM20948: AK09916 bus conflict\nNo Compass backends available\n");
    });

    // After any write to the IMU, the compass answers only if register 0x0F holds 0x02.
    imu.on_write = [&](uint8_t, uint8_t) { compass.failing = imu[0x0F] != 0x02; };
    CompassBench bench;
    bench.start();
    EXPECT_EQ(bench.compass.get_count(), 1);
    // The same counts as for the AK09918, but this mounting reverses x and z.
    EXPECT_TRUE(near(bench.compass.get_field(), {-300, -150, -450}, 0.01f));
}

} // namespace
