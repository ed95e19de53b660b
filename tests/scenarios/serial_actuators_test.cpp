/*
 * Checks what the drivers for servos and ESCs put on a serial wire, byte by byte, against frames
 * built here without the drivers' own code. A test picks the protocol of port 5 through
 * parameters, sets outputs by command, lets simulated time run and then reads the bytes the port
 * collected. One bitwise CRC serves the checksums of Volz, Robotis and FETtec. FETtec needs a
 * partner that answers, so a fake bus hooks into the port's writes and must be in place before the
 * vehicle starts.
 */
#include "accessories/actuators/fettec.h"
#include "tests/support/dive.h"
#include "tests/support/platform.h"
#include "tests/support/serial_port.h"

#include <gtest/gtest.h>

namespace test {
namespace {

constexpr uint8_t PORT = 5;
// For tests that never arm the vehicle and so need not wait for its estimator.
const DiveOptions AT_ONCE{.wait_for_estimator = false};

/// Long division, most significant bit first.
unsigned crc(std::span<const uint8_t> data, unsigned width, unsigned polynomial, unsigned remainder = 0)
{
    for (size_t bit = 0; bit < data.size() * 8; bit++) {
        // The outgoing top bit and the next data bit together decide the subtraction. With width 8
        // and polynomial 0x07, the byte 0x01 leaves 0 for seven bits and 0x07 after the last.
        const bool subtract = ((remainder >> (width - 1)) ^ (data[bit / 8] >> (7 - bit % 8))) & 1;
        remainder = ((remainder << 1) ^ (subtract ? polynomial : 0)) & ((1U << width) - 1);
    }
    return remainder;
}

Bytes joined(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

Bytes last_sent(size_t count)
{
    const Bytes sent = serial(PORT).take_sent();
    // With fewer bytes than asked for, min() returns them all, so the comparison fails instead of
    // reading ahead of the buffer.
    return {sent.end() - std::min(count, sent.size()), sent.end()};
}

void set_output(Dive& dive, float number, float pulse_us)
{
    // A failed ASSERT leaves only this helper, and it compiles only because the return type is
    // void. The calling test goes on.
    ASSERT_EQ(dive.command(MAV_CMD_DO_SET_SERVO, {number, pulse_us}), MAV_RESULT_ACCEPTED);
    dive.run(50ms);
}

size_t bytes_in_a_second(Dive& dive)
{
    // Drops what was sent earlier, so that only the bytes of the coming second are counted.
    serial(PORT).take_sent();
    dive.run(1s);
    return serial(PORT).sent().size();
}

TEST(Volz, ServosOfTheMaskFollowTheirOutputs)
{
    Dive dive({{"SERIAL5_PROTOCOL", 14}, {"SERVO_VOLZ_MASK", 1 << 11}}, AT_ONCE);
    // The values fit 1000 to 2000 us spread over 128 to 3968, or 3.84 per us: 1001 gives 131.84,
    // cut to 131. 2100 and 900 stop at the ends.
    for (const auto& [pulse_us, position] : {std::pair{1500, 2048}, {2100, 3968}, {900, 128}, {1001, 131}}) {
        set_output(dive, 12, pulse_us);
        const Bytes command = {0xDC, 12, uint8_t(position >> 8), uint8_t(position)};
        const unsigned check = crc(command, 16, 0x8005, 0xFFFF);
        EXPECT_EQ(last_sent(6), joined({command, {uint8_t(check >> 8), uint8_t(check)}}));
    }

    // Sixteen commands take 9.4 ms, which is two passes of the main loop.
    dive.set_param("SERVO_VOLZ_MASK", 0xFFFF);
    EXPECT_NEAR(bytes_in_a_second(dive) / (16 * 6), 100, 3);
}

unsigned sbus_value(const Bytes& frame, unsigned output)
{
    unsigned value = 0;
    for (unsigned bit = 0; bit < 11; bit++) {
        // Outputs count from 1 and take 11 bits each, lowest bit first, behind one header byte.
        // Output 12 starts at bit 8 + 11 * 11 = 129, which is bit 1 of byte 16.
        const unsigned at = 8 + (output - 1) * 11 + bit;
        value |= ((frame.at(at / 8) >> (at % 8)) & 1U) << bit;
    }
    return value;
}

TEST(Sbus, CarriesAllOutputsAndFallsBackToFiftyHertz)
{
    Dive dive({{"SERIAL5_PROTOCOL", 15}, {"SERVO_SBUS_RATE", 0}}, AT_ONCE);
    set_output(dive, 12, 2200);
    set_output(dive, 13, 870);
    const Bytes frame = last_sent(25);
    EXPECT_EQ(std::tuple(frame.at(0), frame.at(23), frame.at(24)), std::tuple(0x0F, 0, 0));
    for (const auto& [output, value] : {std::pair{1, 995}, {12, 2047}, {13, 0}, {16, 995}}) {
        EXPECT_EQ(sbus_value(frame, output), unsigned(value)) << output;
    }
    EXPECT_NEAR(bytes_in_a_second(dive) / 25, 50, 1);
}

Bytes robotis_packet(uint8_t id, const Bytes& body)
{
    // The length byte counts the body and the two check bytes. The check goes out low byte first,
    // unlike Volz. Bodies that hold the header pattern must be passed in already stuffed.
    const Bytes packet = joined({{0xFF, 0xFF, 0xFD, 0, id, uint8_t(body.size() + 2), 0}, body});
    const unsigned check = crc(packet, 16, 0x8005);
    return joined({packet, {uint8_t(check), uint8_t(check >> 8)}});
}

TEST(Robotis, ServosThatAnswerAreConfiguredAndDriven)
{
    Dive dive({{"SERIAL5_PROTOCOL", 19}}, AT_ONCE);
    MemoryPort& port = serial(PORT);
    dive.run(2s);
    const Bytes ping = {0xFF, 0xFF, 0xFD, 0, 0xFE, 3, 0, 1, 0x31, 0x42};
    EXPECT_EQ(port.take_sent(), joined({ping, ping, ping, ping}));

    std::string printed;
    console().on_write = [&](auto bytes) { printed.append(bytes.begin(), bytes.end()); };
    const Bytes answer = robotis_packet(12, {0x55, 0, 6, 4, 38});
    Bytes damaged = robotis_packet(1, {0x55, 0, 6, 4, 38});
    damaged.back()++;
    // Only servo 12 may come out of this: ahead of it are stray bytes, a packet with a wrong check
    // byte and a short one from id 17, and its own answer comes twice.
    port.feed(joined({{0xFF, 7}, damaged, robotis_packet(17, {0x55, 0}), answer, answer}));
    dive.run(1s);
    // The hook refers to a local string that is destroyed before the vehicle, so it has to go
    // first.
    console().on_write = nullptr;
    EXPECT_NE(printed.find("Robotis: new servo 12\n"), std::string::npos);
    // First and last match coincide, so the name was printed once; the line above rules out that
    // it was not printed at all.
    EXPECT_EQ(printed.find("Robotis"), printed.rfind("Robotis"));
    const Bytes setup = joined({robotis_packet(0xFE, {3, 64, 0, 0}), robotis_packet(0xFE, {3, 68, 0, 1}),
                                robotis_packet(0xFE, {3, 11, 0, 3}), robotis_packet(0xFE, {3, 64, 0, 1})});
    EXPECT_EQ(port.take_sent(), joined({setup, setup, setup, setup})) << "and no goal for an unwritten output";

    for (const auto& [pulse_us, goal] : {std::pair{1500, 2047}, {2200, 4095}, {900, 0}}) {
        set_output(dive, 12, pulse_us);
        EXPECT_EQ(last_sent(16), robotis_packet(12, {3, 116, 0, uint8_t(goal), uint8_t(goal >> 8), 0, 0}));
    }
    // Output 12 still stands at 900, so its goal is this minimum. Low byte first it reads FF FF
    // FD, the start of a header, and one more FD is inserted: 17 bytes instead of 16.
    dive.set_param("SERVO_ROB_POSMIN", 0xFDFFFF);
    dive.run(50ms);
    EXPECT_EQ(last_sent(17), robotis_packet(12, {3, 116, 0, 0xFF, 0xFF, 0xFD, 0xFD, 0})) << "stuffed";

    dive.set_param("SERVO12_MAX", 1100);
    EXPECT_EQ(bytes_in_a_second(dive), 0u);
}

// Appending its own CRC makes the remainder over the whole frame zero, which is how the bus checks
// what it receives.
Bytes with_crc8(const Bytes& bytes)
{
    return joined({bytes, {uint8_t(crc(bytes, 8, 0x07))}});
}

/// ESCs that start in their bootloaders, on a wire that echoes.
struct FettecBus {
    FettecBus()
    {
        // The echo is fed before any answer, as on a shared wire. Five set low bits in the second
        // byte mark a throttle frame; other frames are requests to one ESC.
        serial(PORT).on_write = [this](std::span<const uint8_t> written) {
            const Bytes frame(written.begin(), written.end());
            serial(PORT).feed(frame);
            EXPECT_EQ(crc(frame, 8, 0x07), 0u);
            (frame[1] & 0x1F) == 0x1F ? take_throttles(frame) : answer(frame);
        };
    }
    ~FettecBus() { serial(PORT).on_write = nullptr; }

    void answer(const Bytes& message)
    {
        const uint8_t id = message[1], type = message[5];
        in_firmware[id] |= type == 0x03;
        if (type == 0x1A) {
            layout = {message[6], message[7], message[8]};
        }
        // The layout is noted above even when the reply is lost, so the driver has to ask again.
        // Ids beyond the fitted ESCs stay silent.
        if (type == 0x1A && replies_to_lose > 0) {
            replies_to_lose--;
        } else if (id <= fitted) {
            serial(PORT).feed(joined({noise, with_crc8({uint8_t(in_firmware[id] ? 3 : 2), id, 0, 0, 7, 0})}));
        }
    }

    void take_throttles(const Bytes& frame)
    {
        std::string bits;
        for (size_t at = 0; at < frame.size() * 8; at++) {
            bits += '0' + ((frame[at / 8] >> (7 - at % 8)) & 1);
        }
        EXPECT_EQ(bits.substr(0, 4) + bits.substr(5, 3), "0000001");
        EXPECT_EQ(frame.size(), layout.at(0));
        // The first throttle is split up: its top bit is bit 4, the next three are bits 8 to 10
        // and the other seven start at bit 16. Bits 11 to 15 are the marker. Joined, the throttles
        // follow in steps of 11 bits.
        bits = bits.substr(4, 1) + bits.substr(8, 3) + bits.substr(16);
        throttles.clear();
        for (size_t esc = 0; esc < layout.at(2); esc++) {
            throttles.push_back(std::stoi(bits.substr(esc * 11, 11), nullptr, 2));
        }
    }

    uint8_t fitted = 16;
    int replies_to_lose = 0;
    Bytes noise;
    std::array<bool, 17> in_firmware{};
    Bytes layout;
    std::vector<int> throttles;
};

std::string fettec_complaint()
{
    char text[50] = "";
    QX_FETtecOneWire::get_singleton()->pre_arm_check(text, sizeof text);
    return text;
}

TEST(Fettec, StartsEveryEscAndThenSendsTheThrottles)
{
    FettecBus bus;
    bus.fitted = 2;
    // 0x1801 has bits 0, 11 and 12 set, so ESCs 1 to 3 are outputs 1, 12 and 13. 0x1000 reverses
    // output 13.
    Dive dive({{"SERIAL5_PROTOCOL", 38}, {"SERVO_FTW_MASK", 0x1801}, {"SERVO_FTW_RVMASK", 0x1000}});
    EXPECT_EQ(serial(PORT).baud, 500000u);
    EXPECT_EQ(dive.command(MAV_CMD_COMPONENT_ARM_DISARM, {1}), MAV_RESULT_FAILED);
    dive.run(200ms);
    EXPECT_TRUE(dive.heard("FETtec: 1 of 3 ESCs are not running"));
    EXPECT_TRUE(bus.throttles.empty());

    // Neither a lost reply nor impossible lengths stall the last one.
    bus.fitted = 3;
    bus.replies_to_lose = 1;
    // The fifth byte of a reply is its length, here 0 and then 200. Next come a frame with a wrong
    // checksum and a valid one from id 9, which raises the unknown_id count.
    bus.noise = joined({{3, 3, 0, 0, 0, 2, 3, 0, 0, 200}, {3, 3, 0, 0, 7, 0, 0xEE}, with_crc8({3, 9, 0, 0, 7, 0})});
    dive.run(500ms);
    EXPECT_EQ(fettec_complaint(), "");
    // Three throttles are 33 bits: 4 fit in the first two bytes, 29 need four more, and the CRC
    // makes 7.
    EXPECT_EQ(bus.layout, (Bytes{7, 1, 3}));
    EXPECT_GT(QX_FETtecOneWire::get_singleton()->faults().unknown_id, 0u);

    set_output(dive, 12, 2100);
    set_output(dive, 13, 1200);
    // 2100 is capped at 2000, and the reversed 1200 arrives as 2000 - 1200 = 800.
    EXPECT_EQ(bus.throttles, (std::vector{1500, 2000, 800}));
    dive.arm();
    dive.sticks.x = 1000;
    dive.run(500ms);
    // Shows that the throttle left neutral, since the comparison with the board's output would
    // also hold if neither had moved.
    EXPECT_GT(std::abs(bus.throttles[0] - 1500), 100);
    EXPECT_NEAR(bus.throttles[0], dive.board().pwm_us(1), 3);

    util().safety_switch = QX_HAL::Util::SAFETY_DISARMED;
    dive.run(20ms);
    EXPECT_EQ(bus.throttles, (std::vector{1000, 1000, 1000}));
}

TEST(Fettec, WaitsForAValidMaskAndConfiguresOnlyWhileDisarmed)
{
    FettecBus bus;
    Dive dive({{"SERIAL5_PROTOCOL", 38}});
    dive.arm();
    // Bit 16 lies beyond the sixteen outputs.
    dive.set_param("SERVO_FTW_MASK", 0x10000);
    dive.run(100ms);
    EXPECT_EQ(fettec_complaint(), "Invalid motor mask");

    dive.set_param("SERVO_FTW_MASK", 0xFFFF);
    // While armed, the valid mask is accepted but nothing goes out on the wire. Setup starts after
    // disarming.
    EXPECT_EQ(bytes_in_a_second(dive), 0u);
    EXPECT_TRUE(dive.heard("FETtec: allocated 16 motors"));
    dive.disarm();
    dive.run(1s);
    EXPECT_EQ(bus.throttles.size(), 16u);
}

TEST(Fettec, NeedsItsPort)
{
    // The mask is set, but no serial port is given the protocol.
    Dive dive({{"SERVO_FTW_MASK", 1}}, AT_ONCE);
    EXPECT_EQ(fettec_complaint(), "No uart");
}

} // namespace
} // namespace test
