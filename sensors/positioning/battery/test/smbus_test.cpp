#include <set>

#include "accessories/notify/flags.h"
#include "gcs/routing.h"
#include "gcs/wire.h"
#include "mavlink/messages/command_long.h"
#include "mavlink/messages/heartbeat.h"
#include "sensors/positioning/battery/log_records.h"
#include "sensors/positioning/battery/test/bench.h"
#include "tests/support/buses.h"
#include "tests/support/mavlink_peer.h"

namespace {

using test::Bytes;

constexpr uint16_t NONE = QX_BattMonitor::INVALID_CELL;

Bytes words(std::initializer_list<int> values)
{
    Bytes bytes;
    for (const int value : values) {
        bytes.insert(bytes.end(), {uint8_t(value), uint8_t(value >> 8)});
    }
    return bytes;
}

/// A smart battery that refuses the registers it lacks. It holds 2000 of 2600 units, at 25 degrees.
class Pack : public sim::Chip {
public:
    explicit Pack(uint8_t bus) : _bus(bus)
    {
        test::attach_i2c(bus, 0x0B, *this);
        for (const auto& [reg, value] : {std::pair{0x08, 2981}, {0x0F, 2000}, {0x10, 2600}, {0x17, 42}, {0x1C, 777}}) {
            word(uint8_t(reg), value);
        }
    }
    ~Pack() override { test::detach_i2c(_bus, 0x0B); }

    void word(uint8_t reg, int value) { registers[reg] = words({value}); }
    void block(uint8_t reg, Bytes data)
    {
        data.insert(data.begin(), uint8_t(data.size()));
        registers[reg] = data;
    }

    /// Four cells of 3.8 V and more, giving 5 A.
    void become_standard(int version)
    {
        word(0x1A, version << 4 | 1);
        word(0x09, 15260);
        word(0x0A, -5000);
        for (int i = 0; i < 4; i++) {
            word(uint8_t(0x3F - i), 3800 + 10 * i);
        }
    }

    bool transfer(std::span<const uint8_t> send, std::span<uint8_t> receive) override
    {
        const uint8_t reg = send[0];
        asked.insert(reg);
        if (!registers.contains(reg)) {
            return false;
        }
        Bytes reply = registers[reg];
        reply.push_back(sends_pec ? pec(reg, reply) : 0xFF);
        reply[0] ^= corrupted.contains(reg) ? 1 : 0;
        reply.resize(receive.size(), 0xFF);
        std::copy(reply.begin(), reply.end(), receive.begin());
        return true;
    }

    std::map<uint8_t, Bytes> registers;
    std::set<uint8_t> corrupted;
    std::set<uint8_t> asked;
    bool sends_pec = true;

private:
    static uint8_t pec(uint8_t reg, Bytes message)
    {
        message.insert(message.begin(), {0x16, reg, 0x17});
        unsigned crc = 0;
        for (const uint8_t byte : message) {
            crc ^= byte;
            for (int bit = 0; bit < 8; bit++) {
                crc = (crc & 0x80) != 0 ? (crc << 1) ^ 0x107 : crc << 1;
            }
        }
        return uint8_t(crc);
    }

    const uint8_t _bus;
};

std::vector<uint16_t> cells(const BatteryBench& bench, size_t count)
{
    const QX_BattMonitor::Cells all = bench.battery.get_cell_voltages();
    return {all.begin(), all.begin() + count};
}

TEST(SmartBattery, EveryTypeIsReadOnItsBusAndLapsesWhenSilent)
{
    const auto standard = [](Pack& pack) { pack.become_standard(3); };
    const auto in_blocks = [](Pack& pack) {
        pack.block(0x28, words({4000, 4001, 4002, 3997}));
        pack.block(0x09, words({24300}));
        pack.registers[0x2A] = words({-5000, -1});
    };
    const struct {
        float type;
        uint8_t bus;
        std::function<void(Pack&)> fill;
        float volts;
        std::vector<uint16_t> cells;
        int capacity_mah = 2600;
        float temperature = 25;
    } cases[] = {
        {7, 1, standard, 15.26f, {3800, 3810, 3820, 3830, NONE}},
        {16, 1, standard, 15.26f, {3800, 3810, 3820, 3830, NONE}, 5200},
        {19, 0, [&](Pack& pack) { standard(pack), pack.word(0x07, 3031); }, 15.26f, {3800}, 2600, 29.95f},
        {5,
         0,
         [&](Pack& pack) {
             in_blocks(pack), pack.block(0x2A, words({-5000, -1}));
         },
         16,
         {4000, 4001, 4002, 3997, NONE}},
        {13, 0, in_blocks, 12.003f, {4000, 4001, 4002, NONE}},
        {14, 0, in_blocks, 24.3f, {4000, 4001, 4002, 3997, 4150, 4150, NONE}},
        {14,
         0,
         [&](Pack& pack) { in_blocks(pack), pack.corrupted = {0x09}; },
         24,
         {4000, 4001, 4002, 3997, 4000, 4000}},
        {15,
         0,
         [&](Pack& pack) { standard(pack), pack.word(0x5C, 2), pack.word(0x30, 4100), pack.word(0x31, 4000); },
         8.1f,
         {4100, 4000, NONE}},
        {15, 0, [&](Pack& pack) { standard(pack), pack.word(0x5C, 2), pack.word(0x30, 4100); }, 15.26f, {4100, NONE}},
        {15, 0, standard, 15.26f, {NONE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " at " << c.volts << " V");
        BatteryBench bench({{"BATT_MONITOR", c.type}});
        bench.run(300ms);
        EXPECT_FALSE(bench.battery.healthy());

        Pack pack(c.bus);
        c.fill(pack);
        bench.run(500ms);
        EXPECT_TRUE(bench.battery.healthy());
        EXPECT_FLOAT_EQ(bench.battery.voltage(), c.volts);
        EXPECT_FLOAT_EQ(bench.amps(), 5);
        EXPECT_EQ(cells(bench, c.cells.size()), c.cells);
        EXPECT_EQ(bench.params.get("BATT_CAPACITY"), c.capacity_mah);
        EXPECT_EQ(bench.percent(), 76);
        EXPECT_NEAR(bench.temperature(), c.temperature, 0.001);
        EXPECT_FALSE(bench.battery.reset_remaining_mask(1, 100));

        // The current goes on arriving, which must not pass an old voltage off as sound.
        for (const uint8_t reg : {0x09, 0x28, 0x30, 0x31}) {
            pack.registers.erase(reg);
        }
        bench.run(4800ms);
        EXPECT_TRUE(bench.battery.healthy());
        bench.run(500ms);
        EXPECT_FALSE(bench.battery.healthy());
    }
}

TEST(SmartBattery, StaysUnhealthyWithoutItsBus)
{
    test::remove_i2c_bus(0);
    test::remove_i2c_bus(1);
    for (const float type : {5, 7, 13, 14, 15, 16, 19}) {
        BatteryBench bench({{"BATT_MONITOR", type}});
        bench.run(300ms);
        EXPECT_FALSE(bench.battery.healthy()) << type;
    }
}

TEST(StandardPack, IsCheckedByItsErrorCodeOnlyWhenItSendsOne)
{
    const struct {
        int version;
        std::string maker;
        bool checked;
    } cases[] = {{3, "Acme", true}, {3, "", true}, {3, "Hitachi maxell", false}, {2, "Acme", false}};
    for (const auto& c : cases) {
        Pack pack(1);
        pack.become_standard(c.version);
        pack.block(0x20, Bytes(c.maker.begin(), c.maker.end()));
        pack.sends_pec = c.checked;
        BatteryBench bench({{"BATT_MONITOR", 7}});
        bench.run(200ms);
        pack.corrupted = {0x09};
        bench.run(200ms);
        EXPECT_FLOAT_EQ(bench.battery.voltage(), c.checked ? 15.26f : 15.261f) << c.version << c.maker;
    }
}

TEST(StandardPack, SettlesItsCellCountAndLogsItsCells)
{
    Pack pack(1);
    pack.become_standard(3);
    BatteryBench bench({{"BATT_MONITOR", 7}});
    bench.run(14s);
    pack.word(0x3B, 3840);
    bench.run(2s);
    pack.word(0x3A, 3850);
    pack.word(0x3E, 0);
    pack.asked.clear();
    bench.run(4s);
    EXPECT_EQ(cells(bench, 6), (std::vector<uint16_t>{3800, 3810, 3820, 3830, 3840, NONE}));
    EXPECT_FALSE(pack.asked.contains(0x3A));
    bench.run(2s);

    const LogEntry record = bench.log.all<BatteryCellsRecord>().back();
    EXPECT_EQ(record["V1"], 3801);
    EXPECT_EQ(record["V2"], 0);
    EXPECT_TRUE(bench.log.all("BCL2").empty());
    EXPECT_EQ(bench.log.all<BatteryRecord>().back()["Temp"], 2500);
    EXPECT_EQ(bench.params.get("BATT_SERIAL_NUM"), 777);
    uint16_t cycles = 0;
    EXPECT_TRUE(bench.battery.get_cycle_count(0, cycles));
    EXPECT_EQ(cycles, 42);
}

TEST(PackWithButton, WarnsEveryComponentOnceAfterALongPress)
{
    mavlink_wire(MAVLINK_COMM_1).open(test::serial(1));
    test::MavlinkPeer companion(test::serial(1), 1, 191);
    mavlink_message_t heartbeat = mavlink::as_received(mavlink_heartbeat_t{});
    heartbeat.sysid = 1;
    heartbeat.compid = 191;
    mavlink_routing().check_and_forward(MAVLINK_COMM_1, heartbeat);

    Pack pack(0);
    pack.block(0x28, words({4000, 4000, 4000, 0}));
    BatteryBench bench({{"BATT2_MONITOR", 5}});
    test::run_for(50ms);
    const auto hold_button = [&](bool pressed, test::Duration duration) {
        pack.block(0x23, {0, uint8_t(pressed ? 0x08 : 0xF7), 0, 0, 0, 0});
        bench.run(duration);
    };
    hold_button(true, 500ms);
    hold_button(false, 100ms);
    hold_button(true, 600ms);
    EXPECT_FALSE(QX_Notify::flags.powering_off);
    hold_button(false, 1s);
    EXPECT_TRUE(QX_Notify::flags.powering_off);
    EXPECT_EQ(bench.texts.all(), std::vector<std::string>{"Vehicle 1 battery 2 is powering off"});
    const auto commands = companion.take<mavlink_command_long_t>();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].command, 42000);
    EXPECT_EQ(commands[0].param1, 2);
}

} // namespace
