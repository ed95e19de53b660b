// Expected readings are the makers' worked examples, or their formulas evaluated in exact arithmetic.

#include "platform/hal/spi_device.h"
#include "sensors/inertial/baro/baro.h"
#include "sensors/inertial/baro/drivers/bmp280.h"
#include "sensors/inertial/baro/drivers/bmp388.h"
#include "tests/support/buses.h"
#include "tests/support/clock.h"
#include "tests/support/params.h"
#include "tests/support/platform.h"
#include "tests/support/serial_port.h"

#include <gtest/gtest.h>

namespace {

using test::Bytes;
using test::RegisterMap;

// Appends the low `width` bytes of each value, highest first. The cast keeps eight bits, so a
// negative value comes out in two's complement: -72 at width 2 gives 0xFF, 0xB8.
Bytes big_endian(std::initializer_list<int> values, int width)
{
    Bytes bytes;
    for (const int value : values) {
        for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) {
            bytes.push_back(uint8_t(value >> shift));
        }
    }
    return bytes;
}

// `probe_bit` is a bit number in BARO_PROBE_EXT, not a mask. `script` fills the register map
// before the chip goes on the bus.
struct Candidate {
    int probe_bit;
    uint8_t address;
    void (*script)(RegisterMap&);
};

/// A chip on the external bus, and a front end that looks for it. An MSP instance follows the chip's, so that start-up
/// goes on where the chip is refused.
struct Bench {
    // The chip must be scripted and attached, and the parameter set, before `init` goes looking.
    // For the BMP280, bit 1 and the MSP bit 12 make 2 + 4096 = 4098.
    explicit Bench(const Candidate& candidate) : address(candidate.address)
    {
        candidate.script(chip);
        test::attach_i2c(6, address, chip);
        params.set("BARO_PROBE_EXT", float(1 << candidate.probe_bit | 1 << 12));
        baro.init();
    }
    ~Bench() { test::detach_i2c(6, address); }

    // The two are the chip and the MSP instance; a refused chip leaves one.
    bool found() const { return baro.num_instances() == 2; }

    void sample(test::Duration duration = 200ms)
    {
        test::run_for(duration);
        baro.update();
    }

    // The order of these members counts: `params` is built from `baro` and so must follow it, and
    // both are destroyed before `chip`.
    uint8_t address;
    RegisterMap chip;
    QX_Baro baro;
    test::Params params{"BARO", baro};
};

// Both results share 0xF6: writing 0x2E leaves the temperature there, any other value the
// pressure. The bytes are captured by value because the hook outlives this call, the chip by
// reference, so it must not move.
void convert_on_write(RegisterMap& chip, Bytes temperature, Bytes pressure)
{
    chip.on_write = [=, &chip](uint8_t, uint8_t command) { chip.set(0xF6, command == 0x2E ? temperature : pressure); };
}

void bmp085(RegisterMap& chip)
{
    chip[0xD0] = 0x55;
    // These eleven words fill 0xAA to 0xBF, which puts 23153 at 0xB4 and 2868 at 0xBE; later tests
    // overwrite those two.
    chip.set(0xAA, big_endian({408, -72, -14383, 32741, 32757, 23153, 6190, 4, -32768, -8711, 2868}, 2));
    convert_on_write(chip, big_endian({27898}, 2), big_endian({23843 << 8}, 3));
}

void bmp280(RegisterMap& chip)
{
    chip[0xD0] = 0x60;
    // Calibration words are low byte first: 0x70, 0x6B is 27504.
    chip.set(0x88, {0x70, 0x6B, 0x43, 0x67, 0x18, 0xFC, 0x7D, 0x8E, 0x43, 0xD6, 0xD0, 0x0B,
                    0x27, 0x0B, 0x8C, 0x00, 0xF9, 0xFF, 0x8C, 0x3C, 0xF8, 0xC6, 0x70, 0x17});
    // Pressure comes first, then temperature, each with its 20 bits at the top of three bytes:
    // 415148 << 4 is sent as 0x65, 0x5A, 0xC0.
    chip.set(0xF7, big_endian({415148 << 4, 519888 << 4}, 3));
}

void bmp388(RegisterMap& chip)
{
    chip[0x00] = 0x50;
    chip.set(0x31, {135, 108, 208, 74, 249, 77, 251, 220, 244, 35, 1, 119, 98, 48, 119, 243, 246, 190, 63, 22, 196});
    // A status with both ready bits, then two raw values, low byte first: 48 + 255 * 256 + 102 *
    // 65536 = 6750000 for pressure, and likewise 8450000 for temperature.
    chip.set(0x03, {0x60, 48, 255, 102, 208, 239, 128});
}

template <int PRESSURE = -100000, int TEMPERATURE = 76000>
void dps280(RegisterMap& chip)
{
    chip[0x0D] = 0x10;
    chip[0x28] = 0x8F;
    chip.set(0x10, {12, 206, 251, 19, 165, 95, 42, 15, 245, 13, 4, 191, 215, 65, 0, 87, 250, 191});
    chip.set(0x00, big_endian({PRESSURE, TEMPERATURE}, 3));
    // Raises the pressure-ready bit once 0x07 is written to register 0x08. The SPL06 set-up writes
    // 2 and 1 there, so it does not trigger this.
    chip.on_write = [&chip](uint8_t reg, uint8_t value) {
        if (reg == 0x08 && value == 0x07) {
            chip[0x08] |= 0x10;
        }
    };
}

// Identity and coefficients are those of the DPS280, so the probe bit has to pick the driver.
constexpr auto spl06 = dps280<-3000000, 2400000>;

template <int TEMPERATURE>
void fbm320(RegisterMap& chip)
{
    chip[0x6B] = 0x42;
    chip.set(0xAA, big_endian({0x1F4D, 0x8A31, 0x4C5B, 0x2F10, 0x3A77, 0x5123, 0x1C40, 0x6B2D, 0x2E16}, 2));
    chip[0xA4] = 0x31;
    chip[0xF1] = 0x47;
    convert_on_write(chip, big_endian({TEMPERATURE}, 3), big_endian({10600000}, 3));
}

template <uint8_t ID>
void lps2xh(RegisterMap& chip)
{
    chip[0x0F] = ID;
    chip[0x27] = 0x03;
    // 0xA8 is register 0x28 with the top bit set, which makes a read run on through the next
    // registers. Low byte first this is 4191629, and divided by 4096 about 1023.35 hPa.
    chip.reply(0xA8, {0x8D, 0xF5, 0x3F});
    chip.reply(0xAB, {0x40, 0xFC}); // -960
}

/// 0 to 30 bar.
template <uint8_t MODE = 0, int PRESSURE = 16384>
void keller(RegisterMap& chip)
{
    // The low two bits give the mode, and with it what is added to the reading: 1.01325 bar if
    // vented (0), 1 bar if sealed (1), nothing if absolute (2).
    chip.reply(0x12, {0x40, 0x15, 0x74 | MODE});
    // 0x41F0 is the upper half of the float 30.0, the top of the range. The words below that carry
    // only a status must count as zero for the range to be 0 to 30.
    chip.reply(0x15, {0x40, 0x41, 0xF0});
    for (const uint8_t command : {0x13, 0x14, 0x16}) {
        chip.reply(command, {0x40});
    }
    // Words 16384 to 49152 span the range, so 32768 is 15 bar. The temperature word 0x3E80 is
    // 16000, and (16000 / 16 - 24) * 0.05 - 50 = -1.2.
    chip.reply(0xAC, {0x40, PRESSURE >> 8, PRESSURE & 0xFF, 0x3E, 0x80});
}

void ms56xx(RegisterMap& chip, std::initializer_list<int> prom, int d1, int d2)
{
    chip.set(0xA0, big_endian(prom, 2));
    // Both results are read from 0x00, so the last command decides which is there: 0x44 leaves d1,
    // any other d2.
    chip.on_command = [=, &chip](uint8_t command) { chip.reply(0x00, big_endian({command == 0x44 ? d1 : d2}, 3)); };
}

template <int D2>
void ms5611(RegisterMap& chip)
{
    // The checksum is the low four bits of the eighth word, here 0.
    ms56xx(chip, {0, 40127, 36924, 23317, 23282, 33464, 28312, 0x0030}, 9085466, D2);
}

template <int D2>
void ms5607(RegisterMap& chip)
{
    ms56xx(chip, {0, 46372, 43981, 29059, 27842, 31553, 28165, 0x0008}, 6465444, D2);
}

template <int D2 = 6815414>
void ms5837(RegisterMap& chip)
{
    // This PROM has seven words, with the checksum in the top four bits of the first, here 2.
    ms56xx(chip, {0x2000, 34982, 36352, 20328, 22354, 26646, 26146}, 4958179, D2);
}

TEST(BaroDrivers, EachChipIsFoundSetUpAndRead)
{
    // The LPS rows share the raw temperature -960 and differ in scale: -960 / 100 = -9.6 for the
    // LPS22H, 42.5 - 960 / 480 = 40.5 for the LPS25H.
    const struct {
        const char* name;
        Candidate chip;
        int device_type;
        double pressure_pa, temperature;
        std::vector<RegisterMap::Write> setup;
    } rows[] = {
        {"BMP085", {0, 0x77, bmp085}, 2, 69963, 15.0, {{0xF4, 0x2E}, {0xF4, 0xF4}}},
        {"BMP280", {1, 0x77, bmp280}, 3, 100653.27, 25.08, {{0xF4, 0x57}, {0xF5, 0x08}}},
        {"BMP388", {10, 0x77, bmp388}, 4, 96261.8, 23.813, {{0x1B, 0x33}}},
        {"DPS280", {6, 0x77, dps280}, 5, 99522.4, 23.891, {{9, 0x0C}, {6, 0x54}, {7, 0xD4}, {8, 0x07}}},
        {"SPL06", {11, 0x77, spl06}, 12, 98925.5, 22.349, {{7, 0x83}, {6, 3}, {9, 0}, {8, 2}, {8, 1}}},
        {"FBM320 cool", {5, 0x6C, fbm320<8370000>}, 7, 93212, 19.19, {{0xF4, 0x2E}}},
        {"FBM320 warm", {5, 0x6D, fbm320<8200000>}, 7, 93385, 28.21},
        {"LPS22H", {7, 0x5D, lps2xh<0xB1>}, 10, 102334, -9.6, {{0x10, 0}, {0x10, 0x5E}, {0x11, 0x10}}},
        {"LPS25H", {7, 0x5D, lps2xh<0xBD>}, 10, 102334, 40.5, {{0x20, 0}, {0x21, 0}, {0x2E, 1}, {0x20, 0xC0}}},
        {"Keller vented", {8, 0x40, keller<0, 16384>}, 9, 101325, -1.2},
        {"Keller sealed", {8, 0x40, keller<1, 49152>}, 9, 3100000, -1.2},
        {"Keller absolute", {8, 0x40, keller<2, 32768>}, 9, 1500000, -1.2},
        {"MS5611", {2, 0x77, ms5611<8569150>}, 11, 100009.1, 20.08},
        {"MS5611 very cold", {2, 0x77, ms5611<7200000>}, 11, 88592.3, -34.829},
        {"MS5607", {3, 0x77, ms5607<8077636>}, 11, 110003.0, 20.002},
        {"MS5607 very cold", {3, 0x77, ms5607<6700000>}, 11, 96957.3, -35.089},
        {"MS5837", {9, 0x76, ms5837<6815414>}, 11, 399980, 19.82},
        {"MS5837 cold", {9, 0x76, ms5837<6300000>}, 11, 391810, 2.81},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Bench bench(row.chip);
        ASSERT_TRUE(bench.found());
        bench.sample();

        // Type, address, bus and a final 1 are packed together: for the BMP280, 3 << 16 | 0x77 <<
        // 8 | 6 << 3 | 1 = 227121.
        EXPECT_EQ(bench.params.get("BARO1_DEVID"), row.device_type << 16 | row.chip.address << 8 | 6 << 3 | 1);
        EXPECT_EQ(bench.baro.get_type(0) == QX_Baro::BARO_TYPE_WATER,
                  row.chip.probe_bit == 8 || row.chip.probe_bit == 9);
        EXPECT_NEAR(bench.baro.get_pressure(0), row.pressure_pa, 0.3);
        EXPECT_NEAR(bench.baro.get_temperature(0), row.temperature, 0.003);
        // Cuts off the writes that come after set-up, such as conversion commands. If the driver
        // wrote too little, the list is padded instead and the comparison fails.
        bench.chip.writes.resize(row.setup.size());
        EXPECT_EQ(bench.chip.writes, row.setup);

        // For the sanitizers: a faulty chip may give any number, but never undefined behaviour.
        bench.chip.on_write = nullptr;
        // With the hooks gone, a command no longer puts a sound sample back over the fill.
        bench.chip.on_command = nullptr;
        // As signed 16-bit words these fills are -1, -32640 and 0, the last of which turns up as a
        // divisor.
        for (const uint8_t fill : {0xFF, 0x80, 0x00}) {
            bench.chip.set(0, Bytes(256, fill));
            bench.sample(1100ms);
        }
    }
}

/// On BARO_EXT_BUS itself it would be taken for the depth sensor, whose PROM is laid out alike.
TEST(BaroDrivers, AnMs5637IsFoundWhenEveryExternalBusIsSearched)
{
    RegisterMap chip;
    // Coefficients and raw values are those of the very cold MS5607 row, yet 97293 Pa and -32.87
    // degrees are expected, not 96957.3 and -35.089: the two chips differ in their correction for
    // cold.
    ms56xx(chip, {0x8000, 46372, 43981, 29059, 27842, 31553, 28165}, 6465444, 6700000);
    test::attach_i2c(6, 0x76, chip);
    QX_Baro baro;
    test::Params params("BARO", baro, {{"BARO_EXT_BUS", -1}, {"BARO_PROBE_EXT", 1 << 4}});
    baro.init();
    EXPECT_EQ(test::console().take_text(), "MS5637 found on bus 6 address 0x76\n");

    test::run_for(20s); // long enough to overflow the sums, were they not halved
    baro.update();
    EXPECT_EQ(baro.get_type(0), QX_Baro::BARO_TYPE_AIR);
    EXPECT_EQ(baro.get_pressure(), 97293);
    EXPECT_FLOAT_EQ(baro.get_temperature(), -32.87f);
}

TEST(BaroDrivers, AChipWithAWrongIdentityOrCalibrationIsRefused)
{
    // Each fault spoils one thing in a sound chip, except the blank PROM. Flipping a bit at 0xA3
    // turns 34982 into 34983 under an unchanged checksum; a range top of 0x7F80 is the upper half
    // of infinity.
    const struct {
        const char* fault;
        Candidate chip;
        const char* console = "";
    } rows[] = {
        {"blank PROM", {9, 0x76, [](RegisterMap&) {}}},
        {"MS5837 CRC", {9, 0x76, [](RegisterMap& c) { ms5837(c), c[0xA3] ^= 1; }}},
        {"MS5611 CRC", {2, 0x77, [](RegisterMap& c) { ms5611<1>(c), c[0xAE] ^= 1; }}},
        {"BMP280 identity", {1, 0x77, [](RegisterMap& c) { bmp280(c), c[0xD0] = 0x59; }}},
        {"BMP280 set-up",
         {1, 0x77, [](RegisterMap& c) { bmp280(c), c.on_write = [&](auto...) { c.failing = true; }; }}},
        {"BMP085 AC6", {0, 0x77, [](RegisterMap& c) { bmp085(c), c[0xB4] = c[0xB5] = 0xFF; }}},
        {"LPS identity", {7, 0x5D, lps2xh<0x33>}, "LPS2XH whoami 0x33\n"},
        {"empty range", {8, 0x40, [](RegisterMap& c) { keller(c), c.reply(0x15, Bytes(3)); }}, "Cal read bad!\n"},
        {"endless range", {8, 0x40, [](RegisterMap& c) { keller(c), c.reply(0x15, big_endian({0x7F80}, 3)); }}},
    };
    for (const auto& row : rows) {
        // Drops text left by earlier rows, so that the check below sees only this one's.
        test::console().take_text();
        const Bench bench(row.chip);
        EXPECT_FALSE(bench.found()) << row.fault;
        EXPECT_TRUE(test::console().take_text().ends_with(row.console)) << row.fault;
    }
}

TEST(BaroDrivers, ASampleThatWouldDivideByZeroOrIsBlankIsDropped)
{
    // The zero divisors are the BMP280's first pressure coefficient, and for the BMP085 (27898 -
    // 23153) * 32757 / 32768 = 4743, to which -4743 is added. The Keller's 0x5000 lies within its
    // range, but its status byte is 0.
    const Candidate chips[] = {
        {1, 0x77, [](RegisterMap& c) { bmp280(c), c.set(0x8E, Bytes(2)); }},
        {0, 0x77, [](RegisterMap& c) { bmp085(c), c.set(0xBE, big_endian({-4743}, 2)); }},
        {8, 0x40, [](RegisterMap& c) { keller(c), c.reply(0xAC, big_endian({0x5000}, 3)); }},
    };
    for (const Candidate& chip : chips) {
        Bench bench(chip);
        ASSERT_TRUE(bench.found());
        bench.sample();
        // An update time of 0 means that nothing was published.
        EXPECT_EQ(bench.baro.get_last_update(0), 0U) << chip.probe_bit;
    }
}

/// The 0 to 30 bar sensor at the surface, then at one word: what it publishes, if anything.
TEST(BaroDrivers, AKellerWordBeyondTheTopOfItsRangePublishesNothing)
{
    const struct {
        int word;
        std::optional<double> pressure_pa;
    } rows[] = {
        {49152, 3101325},
        {49153, std::nullopt},
        {0xFFFF, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.word);
        Bench bench({8, 0x40, keller<0, 16384>});
        ASSERT_TRUE(bench.found());
        bench.sample();
        // A first good sample gives the time and pressure that a refused word must leave as they
        // are.
        const uint32_t surface_ms = bench.baro.get_last_update(0);
        ASSERT_NE(surface_ms, 0U);

        bench.chip.reply(0xAC, {0x40, uint8_t(row.word >> 8), uint8_t(row.word), 0x3E, 0x80});
        bench.sample(600ms);
        if (row.pressure_pa) {
            EXPECT_GT(bench.baro.get_last_update(0), surface_ms);
            EXPECT_NEAR(bench.baro.get_pressure(0), *row.pressure_pa, 0.5);
        } else {
            EXPECT_EQ(bench.baro.get_last_update(0), surface_ms);
            EXPECT_FLOAT_EQ(bench.baro.get_pressure(0), 101325);
        }
    }
}

TEST(BaroDrivers, BusErrorsNeverMixTheDepthSensorsConversions)
{
    RegisterMap chip;
    ms5837(chip);
    unsigned transfers = 0;
    bool lossy = false;

    // Bursts of failures outlast the retries. They fall on reads, and on commands that the chip took all the same.
    test::FunctionChip noisy_bus([&](std::span<const uint8_t> send, std::span<uint8_t> receive) {
        // The chip acts first, so a command can take effect and still be reported as failed. While
        // lossy, four successful transfers in a row out of every 17 are turned into failures.
        return chip.transfer(send, receive) && !(lossy && transfers++ % 17 < 4);
    });
    test::attach_i2c(6, 0x76, noisy_bus);
    QX_Baro baro;
    baro.init();
    // Set only after `init`, so that the probe and the PROM reads meet no errors.
    lossy = true;

    test::run_for(3s, 10ms, [&] {
        baro.update();
        // Before the first publication the pressure is 0; after that, a temperature result taken
        // for a pressure, or the reverse, would give some other number.
        ASSERT_TRUE(baro.get_pressure() == 0 || baro.get_pressure() == 399980) << baro.get_pressure();
    });
    // The loop would also pass if nothing were ever published, so this asks for a real reading.
    EXPECT_EQ(baro.get_pressure(), 399980);
}

TEST(BaroDrivers, AChipThatLosesItsSettingsGetsThemBack)
{
    {
        // The inner scope takes this chip off the bus before the next one is attached at the same
        // address.
        Bench bench({1, 0x77, bmp280});
        bench.chip.set(0xF4, {0, 0});
        bench.sample(2s);
        EXPECT_EQ(bench.chip[0xF4], 0x57);
        EXPECT_EQ(bench.chip[0xF5], 0x08);
    }
    Bench bench({6, 0x77, dps280});
    // Clears both the measuring mode and the ready bit.
    bench.chip[0x08] = 0;
    // The reset, 0x09 to register 0x0C, must come after 240 ms without a result but within 285 ms.
    bench.sample(16 * 15ms);
    EXPECT_FALSE(bench.chip.was_written(0x0C, 0x09));
    bench.sample(3 * 15ms);
    EXPECT_TRUE(bench.chip.was_written(0x0C, 0x09));
    EXPECT_NEAR(bench.baro.get_pressure(0), 99522.4, 0.3);
}

TEST(BaroDrivers, OnSpiTheTopBitMarksAReadAndTheBmp388SendsADummyByte)
{
    RegisterMap registers;
    test::FunctionChip chip([&](std::span<const uint8_t> send, std::span<uint8_t> receive) {
        Bytes plain(send.begin(), send.end());
        const bool is_bmp388 = registers[0x00] == 0x50;
        // BMP388 registers lie below 0x80, so the read mark is stripped. The BMP280's lie above,
        // so a write to 0xF4 arrives as 0x74 and gets its top bit back.
        plain[0] = is_bmp388 ? plain[0] & 0x7F : plain[0] | 0x80;
        // Fails a transfer whose read mark disagrees with its having a receive buffer. For a
        // BMP388 read the bool serves as an offset of 1, which leaves the dummy byte out of the
        // answer.
        return (send[0] >= 0x80) == !receive.empty() &&
               registers.transfer(plain, receive.subspan(is_bmp388 && !receive.empty()));
    });
    test::attach_spi("baro", chip);

    // The BMP280 must go first: both scripts fill the same map, and the BMP388's leaves 0x50 in
    // register 0x00, by which the chip above is told apart.
    for (const auto& [script, probe, pressure_pa] : {std::tuple{&bmp280, &QX_Baro_BMP280::probe, 100653.27},
                                                     std::tuple{&bmp388, &QX_Baro_BMP388::probe, 96261.8}}) {
        script(registers);
        QX_Baro baro;
        // Declared after `baro`, so the driver is destroyed before the front end it was given.
        const QX_HAL::OwnPtr<QX_Baro_Backend> driver(probe(baro, hal.spi->get_device("baro")));
        ASSERT_TRUE(driver);
        test::run_for(100ms);
        driver->update();
        EXPECT_NEAR(baro.get_pressure(), pressure_pa, 0.3);
    }
}

} // namespace
