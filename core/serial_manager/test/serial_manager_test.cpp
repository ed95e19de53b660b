/*
 * Runs a serial manager against in-memory ports and checks how they are opened, which port a
 * lookup finds and what start-up changes in the parameters. The tests set SERIAL parameters, call
 * `init`, then read back what the ports recorded. State left on a port is reset where it would
 * blur a result.
 */
#include "core/serial_manager/serial_manager.h"
#include "tests/support/params.h"
#include "tests/support/serial_port.h"

#include <gtest/gtest.h>

namespace {

using enum QX_SerialManager::SerialProtocol;

class SerialManager : public testing::Test {
protected:
    QX_SerialManager manager;
    test::Params params{"SERIAL", manager};
};

TEST_F(SerialManager, DefaultsGiveThreeLinksAndTwoReceivers)
{
    test::console().begin_count = 0;
    // `init` calls `init_console` again, and the count shows that port 0 was still begun once.
    manager.init_console();
    manager.init();
    const uint32_t rates[] = {115200, 57600, 57600, 38400, 38400, 0, 0, 0};
    for (uint8_t port = 0; port < 8; ++port) {
        EXPECT_EQ(test::serial(port).baud, rates[port]);
        EXPECT_EQ(test::serial(port).begin_count, rates[port] != 0 ? 1u : 0u);
    }
    EXPECT_EQ(manager.find_serial(SerialProtocol_MAVLink, 1), &test::serial(1));
    // GPS2 counts with GPS, so its instance 0 is port 3.
    EXPECT_EQ(manager.find_serial(SerialProtocol_GPS2, 0), &test::serial(3));
    EXPECT_EQ(manager.find_serial(SerialProtocol_GPS, 2), nullptr);
    EXPECT_EQ(manager.find_baudrate(SerialProtocol_GPS, 2), 0u);
    EXPECT_EQ(manager.get_mavlink_protocol(2), SerialProtocol_MAVLink2);
    EXPECT_EQ(manager.get_mavlink_protocol(3), SerialProtocol_None);

    uint8_t channel = 0;
    // Channel 4 is valid although just three ports carry MAVLink.
    EXPECT_TRUE(manager.get_mavlink_channel(SerialProtocol_MAVLink2, 4, channel));
    EXPECT_EQ(channel, 4);
    EXPECT_FALSE(manager.get_mavlink_channel(SerialProtocol_MAVLink, 5, channel));
}

TEST_F(SerialManager, ProtocolsGetTheLineTheyNeed)
{
    const struct {
        QX_SerialManager::SerialProtocol protocol;
        // 0 for a port that its user opens; the reported rate still comes from the setting: 9 for
        // Frsky_D, the operator's 19 for Generator.
        uint32_t opened_at;
        uint32_t reported;
    } cases[] = {
        {SerialProtocol_Rangefinder, 19200, 19200}, {SerialProtocol_Frsky_D, 0, 9600},
        {SerialProtocol_Alexmos, 115200, 115200},   {SerialProtocol_Generator, 0, 19200},
        {SerialProtocol_MSP, 115200, 115200},       {SerialProtocol_SBusOut, 100000, 100000},
    };
    test::MemoryPort& port = test::serial(5);
    for (const auto& each : cases) {
        // Clears the last round's rate, so a port left closed shows 0.
        port.baud = 0;
        // The baud is set again each round because `init` may have replaced it in memory.
        params.set({{"SERIAL5_PROTOCOL", each.protocol}, {"SERIAL5_BAUD", 19}});
        manager.init();
        EXPECT_EQ(port.baud, each.opened_at) << int(each.protocol);
        EXPECT_EQ(manager.find_baudrate(each.protocol, 0), each.reported) << int(each.protocol);
        EXPECT_EQ(port.stop_bits, each.protocol == SerialProtocol_SBusOut ? 2 : 1);
    }
    // SBusOut is the last case, so its parity is still on the port.
    EXPECT_EQ(port.parity, port.PARITY_EVEN);
    EXPECT_FALSE(params.stored("SERIAL5_BAUD"));

    params.set("SERIAL5_PROTOCOL", SerialProtocol_MSP);
    // MSP's 115 is just a default, so the saved 9 wins.
    params.save("SERIAL5_BAUD", 9);
    manager.init();
    EXPECT_EQ(port.baud, 9600u);
}

TEST_F(SerialManager, StartUpEndsPassThroughAndRenumbersTheOldRangefinderProtocol)
{
    params.save("SERIAL_PASS2", 3);
    // 12 is the old rangefinder number, and 0x400 is option bit 10, which stops forwarding.
    params.set({{"SERIAL6_PROTOCOL", 12}, {"SERIAL2_OPTIONS", 0x400}});
    QX_HAL::UARTDriver *first = nullptr, *second = nullptr;
    uint8_t timeout_s = 0;
    uint32_t first_baud = 0, second_baud = 0;
    ASSERT_TRUE(manager.get_passthru(first, second, timeout_s, first_baud, second_baud));
    EXPECT_EQ(second, &test::serial(3));
    EXPECT_EQ(std::tuple(timeout_s, first_baud, second_baud), std::tuple(15, 115200u, 38400u));

    manager.init();
    // Overwrites the value in memory, so that the 9 read after `load` must come from storage.
    params.set("SERIAL6_PROTOCOL", 0);
    params.load();
    EXPECT_FALSE(manager.get_passthru(first, second, timeout_s, first_baud, second_baud));
    EXPECT_EQ(params.get("SERIAL6_PROTOCOL"), 9);
    EXPECT_EQ(test::serial(6).begin_count, 0u);
    EXPECT_EQ(test::console().take_text(), "Unable to setup options for Serial2\n");
    // By default ports 0, 1 and 2 carry MAVLink, so instance 2 is port 2.
    EXPECT_FALSE(manager.should_forward_mavlink_telemetry(SerialProtocol_MAVLink, 2));
    EXPECT_TRUE(manager.should_forward_mavlink_telemetry(SerialProtocol_MAVLink, 1));
}

TEST_F(SerialManager, TellsEachPortWhetherItCarriesMavlink)
{
    // Before the parameters are loaded the console is taken to carry it, as it does by default.
    test::console().mavlink = false;
    manager.init_console();
    EXPECT_TRUE(test::console().mavlink);

    // From row to row each of the two ports switches between carrying MAVLink and not, so a mark
    // that is set but never cleared would be caught.
    const struct {
        int8_t console_protocol;
        int8_t port_5_protocol;
    } cases[] = {
        {SerialProtocol_None, SerialProtocol_MAVLink},
        {SerialProtocol_MAVLink, SerialProtocol_GPS},
        {SerialProtocol_Scripting, SerialProtocol_MAVLink2},
        {SerialProtocol_MAVLink2, SerialProtocol_None},
    };
    for (const auto& each : cases) {
        params.set({{"SERIAL0_PROTOCOL", each.console_protocol}, {"SERIAL5_PROTOCOL", each.port_5_protocol}});
        manager.init();
        const bool links[] = {
            each.console_protocol == SerialProtocol_MAVLink || each.console_protocol == SerialProtocol_MAVLink2,
            true,
            true,
            false,
            false,
            each.port_5_protocol == SerialProtocol_MAVLink || each.port_5_protocol == SerialProtocol_MAVLink2,
            false,
            false};
        for (uint8_t port = 0; port < 8; ++port) {
            EXPECT_EQ(test::serial(port).mavlink, links[port]) << int(each.console_protocol) << " port " << int(port);
        }
    }
}

TEST(BaudSetting, AbbreviatesTheUsualRates)
{
    // 3 is not a listed rate, so it is multiplied; 1 and 921 are listed. 2000 is the largest
    // abbreviation, and 2001 is taken as bits per second.
    const std::pair<int32_t, uint32_t> cases[] = {{-5, 57600},     {0, 57600},    {1, 1200},     {3, 3000},
                                                  {111, 111100},   {256, 256000}, {921, 921600}, {1500, 1500000},
                                                  {2000, 2000000}, {2001, 2001}};
    for (const auto& [setting, rate] : cases) {
        EXPECT_EQ(QX_SerialManager::map_baudrate(setting), rate);
    }
}

} // namespace
