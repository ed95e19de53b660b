/*
 * Tests the Invensense driver against a simulated board and against a scripted chip whose
 * registers and FIFO a test sets directly. Constructing a ScriptedChip attaches it as the device
 * the driver finds, so it has to exist before bench.start or a probe. The driver then polls the
 * FIFO as simulated time passes. Tests compare the scripted words with what the front end
 * publishes, and use the chip's recorded writes and read counts to see what the driver did on the
 * bus.
 */
#include "core/internal_error/internal_error.h"
#include "platform/hal/i2c_device.h"
#include "platform/hal/spi_device.h"
#include "sensors/inertial/imu/auxiliary_bus.h"
#include "sensors/inertial/imu/drivers/invensense.h"
#include "sensors/inertial/imu/log_records.h"
#include "sensors/inertial/imu/test/bench.h"
#include "tests/support/buses.h"
#include "tests/support/simulated_board.h"

using namespace test;

namespace {

/// A chip whose FIFO always holds `packets` copies of one reading.
class ScriptedChip : public RegisterMap {
public:
    explicit ScriptedChip(uint8_t who_am_i) : RegisterMap(0x7F)
    {
        (*this)[0x75] = who_am_i;
        // The same device name serves for every model, so only the identity register tells the
        // driver which chip it has.
        attach_spi("icm20602", *this);
    }

    bool transfer(std::span<const uint8_t> send, std::span<uint8_t> receive) override
    {
        // The top bit of the first byte marks a read and is not part of the register number.
        const uint8_t reg = send[0] & 0x7F;
        if (reg == 0x72 && receive.size() == 2) {
            // The FIFO count is in bytes, high byte first, at 14 bytes a packet: 8 packets are
            // 112, sent as 0x00 0x70.
            receive[0] = static_cast<uint8_t>(packets * 14 >> 8);
            receive[1] = static_cast<uint8_t>(packets * 14);
            return true;
        }
        if (reg != 0x74) {
            return RegisterMap::transfer(send, receive);
        }
        for (size_t i = 0; i < receive.size(); i++) {
            // Byte i belongs to word i / 2, high byte first, and after seven words the packet
            // repeats. Reading uses nothing up, so the count above stays the same until a test
            // changes it.
            receive[i] = static_cast<uint8_t>(words[i / 2 % 7] >> (i % 2 == 0 ? 8 : 0));
        }
        packets_read += receive.size() / 14;
        return true;
    }

    size_t fifo_resets() const
    {
        // Counts since the writes were last cleared, so a test either clears them first or
        // compares two counts.
        return std::count_if(writes.begin(), writes.end(), [](Write w) { return w.reg == 0x6A && (w.value & 0x04); });
    }

    unsigned packets = 8;
    size_t packets_read = 0;
    // In FIFO order: three accelerometer axes, the temperature, three gyro axes. Only x is
    // non-zero on either sensor, which shows where the driver's rotation takes it.
    std::array<int16_t, 7> words{2048, 0, 0, 340, 164, 0, 0};
};

TEST(BoardImu, ReadsEachAxisWithTheRightSign)
{
    SimulatedBoard board;
    board.world.enclosure_temperature_c = 41;
    ImuBench bench;
    bench.start();
    EXPECT_EQ(bench.params.get("INS_GYR_ID"), 0x2F020A);
    EXPECT_EQ(bench.params.get("INS_ACC_ID"), 0x2F020A);
    EXPECT_NEAR(bench.ins.get_temperature(0), 41, 0.01);
    char banner[50];
    ASSERT_TRUE(bench.ins.get_output_banner(0, banner, sizeof banner));
    EXPECT_STREQ(banner, "IMU0: fast sampling enabled 8.0kHz/1.0kHz");

    board.hull().set_held(true);
    board.hull().orient(30, 20, 0);
    bench.run(300ms);
    // A level hull reads -g on z. With roll 30 and pitch 20 degrees the axes are g sin 20 = 3.354,
    // -g sin 30 cos 20 = -4.608 and -g cos 30 cos 20 = -7.981.
    EXPECT_TRUE(near(bench.ins.get_accel(), {3.354f, -4.608f, -7.981f}, 0.05f));

    board.hull().turn_by_hand({0.1, -0.2, 0.3});
    bench.run(300ms);
    EXPECT_TRUE(near(bench.ins.get_gyro(), {0.1f, -0.2f, 0.3f}, 0.003f));
    Vector3f delta;
    float dt_s = 0.0f;
    ASSERT_TRUE(bench.ins.get_delta_angle(0, delta, dt_s));
    // Dividing by the 5 ms loop turns the angle back into a rate, to be held against the same turn
    // as the gyro reading.
    EXPECT_TRUE(near(delta / 0.005f, {0.1f, -0.2f, 0.3f}, 0.005f));
    EXPECT_EQ(QX::internalerror().errors(), 0U);
}

TEST(BoardImu, EvenItsFirstSamplesAreToScale)
{
    SimulatedBoard board;
    ImuBench bench;
    // Set before the start, so that the samples taken during start-up are logged too.
    bench.ins.set_log_raw_bit(1U << 19);
    bench.start();

    const auto samples = bench.log.all<RawAccelRecord>();
    ASSERT_GT(samples.size(), 100U);
    for (const auto& sample : samples) {
        // At rest z is about -9.8. A sample scaled for half the true sensitivity would read near
        // 19.6 and fail here.
        ASSERT_LT(std::abs(sample["AccZ"]), 10.0);
    }
}

TEST(BoardImu, GivesTheBatchSamplerItsFullRate)
{
    SimulatedBoard board;
    ImuBench bench({{"INS_LOG_BAT_MASK", 1}, {"INS_LOG_BAT_CNT", 64}, {"INS_LOG_BAT_OPT", 1}});
    bench.start();

    const auto headers = bench.log.all<ImuBatchHeaderRecord>();
    EXPECT_EQ(headers.at(0)["smp_rate"], 8000);
    // One IMU is selected, so its gyro and accelerometer batches alternate, gyro first. The
    // accelerometer delivers at half the gyro's rate.
    EXPECT_EQ(headers.at(1)["smp_rate"], 4000);
    EXPECT_EQ(headers.at(1)["mul"], 128);
}

// What one chip model should be recognised as, and the physical values that the fixed words of
// ScriptedChip should come out as. For example, 2048 counts are 1 g on a chip set to 2048 counts
// per g, but 0.5 g on one set to 4096.
struct ModelCase {
    const char* name;
    uint8_t who_am_i;
    uint8_t product_id;
    uint8_t gyro_type;
    uint8_t accel_type;
    float g_in_2048_counts;
    float dps_in_164_counts;
    float celsius_at_340_counts;
    int accel_sensor_rate_hz;
};

class InvensenseModel : public testing::TestWithParam<ModelCase> {};

TEST_P(InvensenseModel, IsIdentifiedAndScaled)
{
    const ModelCase& model = GetParam();
    ScriptedChip chip(model.who_am_i);
    chip[0x0C] = model.product_id;
    ImuBench bench;
    bench.start();
    bench.ins.Write_IMU();

    EXPECT_EQ(static_cast<int>(bench.params.get("INS_GYR_ID")) >> 16, model.gyro_type);
    EXPECT_EQ(static_cast<int>(bench.params.get("INS_ACC_ID")) >> 16, model.accel_type);
    // Negative because the driver turns the chip's x axis to point the other way on the body.
    EXPECT_NEAR(bench.ins.get_accel().x, -model.g_in_2048_counts * GRAVITY_MSS, 1e-3);
    EXPECT_NEAR(degrees(bench.ins.get_gyro().x), -model.dps_in_164_counts, 1e-3);
    EXPECT_NEAR(bench.ins.get_temperature(0), model.celsius_at_340_counts, 0.01);
    EXPECT_EQ(bench.log.all<ImuRecord>().at(0)["AHz"], model.accel_sensor_rate_hz);
    EXPECT_EQ(chip[0x1C], model.g_in_2048_counts == 1 ? 0x18 : 0x08);
}

// The two MPU6000 rows share an identity and differ only in product id, which halves the scale of
// the early one. The MPU6500 row also has a product id, and its scale is not affected.
INSTANTIATE_TEST_SUITE_P(, InvensenseModel,
                         testing::Values(ModelCase{"MPU6000", 0x68, 0x58, 0x21, 0x13, 1, 10, 37.53f, 1000},
                                         ModelCase{"EarlyMPU6000", 0x68, 0x55, 0x21, 0x13, 0.5f, 10, 37.53f, 1000},
                                         ModelCase{"MPU6500", 0x70, 0x14, 0x21, 0x13, 1, 10, 37.53f, 1000},
                                         ModelCase{"MPU9250", 0x73, 0, 0x24, 0x16, 1, 10, 22, 4000},
                                         ModelCase{"ICM20608", 0xAF, 0, 0x21, 0x13, 1, 10, 26.04f, 4000},
                                         ModelCase{"ICM20601", 0xAC, 0, 0x30, 0x30, 0.5f, 20, 26.04f, 4000},
                                         ModelCase{"ICM20789", 0x03, 0, 0x27, 0x27, 1, 10, 26.02f, 4000},
                                         ModelCase{"ICM20689", 0x98, 0, 0x28, 0x28, 1, 10, 26.02f, 4000}),
                         [](const auto& row) { return row.param.name; });

struct RateCase {
    const char* name;
    float fast_sample;
    float gyro_rate;
    uint16_t loop_rate_hz;
    // Has to match how often the driver polls, so that a fast chip yields 8 packets per
    // millisecond: 8 polls of 1, 2 polls of 4 or 1 poll of 8.
    unsigned packets_per_poll;
    size_t gyro_samples_per_ms;
    size_t accel_samples_per_ms;
};

class InvensenseRate : public testing::TestWithParam<RateCase> {};

TEST_P(InvensenseRate, AveragesDownToTheChosenRate)
{
    const RateCase& rate = GetParam();
    ScriptedChip chip(0x12);
    chip.packets = rate.packets_per_poll;
    ImuBench bench({{"INS_FAST_SAMPLE", rate.fast_sample}, {"INS_GYRO_RATE", rate.gyro_rate}});
    bench.start(rate.loop_rate_hz);
    // Steps just past a poll, so that the 10 ms window below holds a whole number of polls and the
    // counts can be exact.
    run_for(10us);
    bench.ins.set_log_raw_bit(1);
    run_for(10ms);

    EXPECT_EQ(chip[0x1A], rate.fast_sample != 0 ? 0x40 : 0x41);
    EXPECT_EQ(bench.log.count(LOG_GYR_MSG), 10 * rate.gyro_samples_per_ms);
    EXPECT_EQ(bench.log.count(LOG_ACC_MSG), 10 * rate.accel_samples_per_ms);
    EXPECT_NEAR(degrees(bench.ins.get_gyro().x), -10, 0.05);
    EXPECT_NEAR(bench.ins.get_accel().x, -GRAVITY_MSS, 0.05);
}

// Without fast sampling the rate setting of 3 has no effect. With it, 3 gives 8 gyro samples a
// millisecond, a negative value falls back to 1, and a 2000 Hz loop raises a setting of 0 to 2.
INSTANTIATE_TEST_SUITE_P(, InvensenseRate,
                         testing::Values(RateCase{"Plain", 0, 3, 200, 1, 1, 1}, RateCase{"Fastest", 1, 3, 200, 1, 8, 4},
                                         RateCase{"Nonsense", 1, -3, 200, 8, 1, 1},
                                         RateCase{"RaisedForAFastLoop", 1, 0, 2000, 4, 2, 2}),
                         [](const auto& row) { return row.param.name; });

TEST(Invensense, RefusesAStrangerAndAChipThatStaysAsleep)
{
    ScriptedChip chip(0x55);
    const auto probe = [] {
        return QX_InertialSensor_Invensense::probe(QX::ins(), hal.spi->get_device("icm20602"), Rotation::NONE);
    };
    EXPECT_EQ(probe(), nullptr);
    // An unknown identity must leave the device untouched, since it may be some other chip.
    EXPECT_TRUE(chip.writes.empty());

    chip[0x75] = 0x12;
    // Puts the register back to its sleeping value after each write, so no attempt to wake the
    // chip succeeds.
    chip.on_write = [&](uint8_t, uint8_t) { chip[0x6B] = 0x40; };
    EXPECT_EQ(probe(), nullptr);
    EXPECT_EQ(console().take_text(), "Failed to boot Invensense 5 times\n");
}

TEST(Invensense, SalvagesTheStartOfAnOverfullFifo)
{
    ScriptedChip chip(0x12);
    ImuBench bench;
    bench.start();
    // Moves to midway between two polls, so that each 1 ms step below contains exactly one.
    run_for(500us);

    // Up to 32 packets are all read and kept. From 33 on, only the first 24 are read and the FIFO
    // is reset once, however full it is.
    for (const auto& [packets, read, resets] : {std::array<size_t, 3>{32, 32, 0}, {33, 24, 1}, {256, 24, 1}}) {
        chip.packets = packets;
        chip.packets_read = 0;
        chip.writes.clear();
        run_for(1ms);
        EXPECT_EQ(chip.packets_read, read);
        EXPECT_EQ(chip.fifo_resets(), resets);
    }
}

TEST(Invensense, OnI2cSamplesPlainlyAndTrustsOnlyFourPackets)
{
    ScriptedChip chip(0x71);
    chip.packets = 1;
    attach_i2c(1, 0x68, chip);
    // With the enable mask at 0, the IMU under test is the one added by hand, not the same chip
    // found over SPI.
    ImuBench bench({{"INS_ENABLE_MASK", 0}});
    bench.ins.add_backend(
        QX_InertialSensor_Invensense::probe(bench.ins, hal.i2c_mgr->get_device(1, 0x68), Rotation::NONE));
    bench.start();

    EXPECT_TRUE(near(bench.ins.get_accel(), {0, GRAVITY_MSS, 0}, 1e-3f));
    EXPECT_EQ(chip[0x1A], 0x41) << "no fast sampling";
    EXPECT_EQ(chip[0x37], 0x02) << "the compass in the package is reachable";
    EXPECT_EQ(chip[0x6A] & 0x10, 0) << "the I2C interface stays on";

    run_for(500us);
    chip.packets = 5;
    chip.packets_read = 0;
    chip.writes.clear();
    run_for(1ms);
    // Over I2C the limit is lower: of 5 packets the first 4 are used and the FIFO is reset.
    EXPECT_EQ(chip.packets_read, 4U);
    EXPECT_EQ(chip.fifo_resets(), 1U);
}

TEST(Invensense, DropsAShiftedFifoAndReportsOneThatKeepsShifting)
{
    ScriptedChip chip(0x12);
    ImuBench bench;
    bench.start();
    const auto corrupt_one_read = [&] {
        // Equal words put a sensor-sized value in the temperature slot, as a FIFO that has slipped
        // by some bytes would.
        const auto sound = std::exchange(chip.words, {9000, 9000, 9000, 9000, 9000, 9000, 9000});
        const size_t resets = chip.fifo_resets();
        // The bad words stay only until the driver resets the FIFO, so each call causes one reset.
        ASSERT_TRUE(run_until([&] { return chip.fifo_resets() > resets; }, 2ms, 100us));
        chip.words = sound;
        bench.run(20ms);
    };

    for (int i = 0; i < 9; i++) {
        corrupt_one_read();
    }
    // Nine resets are tolerated and eleven quiet seconds clear the tally, so nine more raise no
    // error. The tenth of the second group does.
    bench.run(11s);
    for (int i = 0; i < 9; i++) {
        corrupt_one_read();
    }
    // The readings of 9000 never reached the filters, or the acceleration would be off.
    EXPECT_TRUE(near(bench.ins.get_accel(), {-GRAVITY_MSS, 0, 0}, 1e-3f));
    EXPECT_EQ(QX::internalerror().errors(), 0U);
    corrupt_one_read();
    EXPECT_TRUE(QX::internalerror().has(QX_InternalError::error_t::imu_reset));
}

TEST(Invensense, RepairsAndLogsRegistersThatLoseTheirValue)
{
    ScriptedChip chip(0x12);
    // Set before the start, because the driver takes the value found there as the right one to
    // restore later.
    chip[0x7A] = 0x1F;
    ImuBench bench;
    bench.start();
    // Assigning to the chip changes the register without a bus write, so the driver can only
    // notice by reading it back.
    chip[0x7A] = 0x03;
    chip[0x1B] = 0x00;
    bench.run(300ms);

    EXPECT_EQ(chip[0x7A], 0x1F);
    EXPECT_EQ(bench.log.messages(), std::vector<std::string>{"ICM20602 yofs fix: 3 1F"});
    EXPECT_EQ(chip[0x1B], 0x18);
    const auto repairs = bench.log.all("IREG");
    // Only the lost 0x1B setting counts as a register error. The offset at 0x7A is repaired with a
    // text message and adds no IREG record.
    ASSERT_EQ(repairs.size(), 1U);
    EXPECT_EQ(repairs[0]["DevID"], 0x020A);
    EXPECT_EQ(repairs[0]["Reg"], 0x1B);
    bench.ins.Write_IMU();
    EXPECT_EQ(bench.log.all<ImuRecord>().at(0)["EG"], 1);
}

TEST(Invensense, ReachesChipsOnItsAuxiliaryBus)
{
    ScriptedChip chip(0x71);
    chip.set(0x49, {1, 2, 3, 4, 5});
    QX_HAL::OwnPtr imu(QX_InertialSensor_Invensense::probe(QX::ins(), hal.spi->get_device("icm20602"), Rotation::NONE));
    AuxiliaryBus& bus = *imu->get_auxiliary_bus();
    AuxiliaryBusSlave& first = *bus.request_next_slave(0x0C);
    AuxiliaryBusSlave& second = *bus.request_next_slave(0x1E);
    EXPECT_EQ(chip[0x6A], 0x30);

    std::array<uint8_t, 2> data{};
    // Without a periodic read there is no data to fetch yet.
    EXPECT_EQ(second.read(data.data()), -1);
    chip.writes.clear();
    EXPECT_EQ(second.passthrough_write(0x0A, 0x16), 1);
    // The slave is switched off, loaded with data, address and register, switched on for one byte,
    // and switched off again. Changing the address while it was on could send the byte to the
    // wrong place.
    EXPECT_EQ(chip.writes, (std::vector<RegisterMap::Write>{
                               {0x2A, 0}, {0x64, 0x16}, {0x28, 0x1E}, {0x29, 0x0A}, {0x2A, 0x81}, {0x2A, 0}}));

    EXPECT_EQ(bus.register_periodic_read(first, 0x03, 3), 0);
    // Refused, and it takes up no room: the 2-byte read that follows is placed right after the
    // first slave's 3 bytes.
    EXPECT_EQ(bus.register_periodic_read(second, 0x10, 22), -1);
    EXPECT_EQ(bus.register_periodic_read(second, 0x10, 2), 0);
    // The address 0x1E with the read bit 0x80.
    EXPECT_EQ(chip[0x28], 0x9E);
    EXPECT_EQ(second.read(data.data()), 2);
    // The slaves share one block of data in order of registration, so the first owns 1, 2, 3 and
    // the second 4, 5.
    EXPECT_EQ(data, (std::array<uint8_t, 2>{4, 5}));
    // Once a slave reads periodically, a passthrough would overwrite its setup, so it is refused.
    EXPECT_EQ(second.passthrough_read(0, data.data(), 1), -1);
}

} // namespace
