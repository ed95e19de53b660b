#include "sensors/positioning/rangefinder/drivers/tfmini_plus.h"

#include "core/bytes/byte_reader.h"
#include "gcs/status_text.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/uart_driver.h"
#include "sensors/positioning/rangefinder/framing.h"

namespace {

// A command is 0x5A, its whole length, its id, its arguments and the sum of all that.
constexpr uint8_t CMD_READ_VERSION[] = {0x5A, 0x04, 0x01, 0x5F};
constexpr uint8_t CMD_OUTPUT_CENTIMETRES[] = {0x5A, 0x05, 0x05, 0x01, 0x65};
constexpr uint8_t CMD_FRAME_RATE_250_HZ[] = {0x5A, 0x06, 0x03, 0xFA, 0x00, 0x5D};
constexpr uint8_t CMD_ENABLE_OUTPUT[] = {0x5A, 0x05, 0x07, 0x01, 0x67};
constexpr uint8_t CMD_SAVE_SETTINGS[] = {0x5A, 0x04, 0x11, 0x6F};
constexpr uint8_t CMD_END_CONFIGURATION[] = {0x5A, 0x04, 0x04, 0x62};
constexpr uint8_t CMD_OBTAIN_FRAME[] = {0x5A, 0x05, 0x00, 0x07, 0x66};
constexpr size_t COMMAND_ID_OFFSET = 2;

constexpr std::span<const uint8_t> CONFIGURATION[] = {CMD_OUTPUT_CENTIMETRES, CMD_FRAME_RATE_250_HZ, CMD_ENABLE_OUTPUT,
                                                      CMD_SAVE_SETTINGS};

constexpr uint32_t VERSION_HEADER = 0x5A0701;
constexpr uint16_t FRAME_HEADER = 0x5959;
constexpr size_t VERSION_SIZE = 7;
constexpr size_t FRAME_SIZE = 11;

constexpr uint16_t NEAREST_CM = 10;
constexpr uint16_t FARTHEST_CM = 1200;
constexpr uint16_t LEAST_STRENGTH = 100;
constexpr uint16_t SATURATED_STRENGTH = 0xFFFF;

constexpr uint16_t COMMAND_MS = 100;
constexpr uint32_t SAMPLE_PERIOD_MS = 20;
constexpr uint32_t TIMEOUT_MS = 200;

constexpr unsigned version_number(unsigned major, unsigned minor, unsigned patch)
{
    return major * 10000 + minor * 100 + patch;
}

} // namespace

bool QX_RangeFinder_Benewake_TFMiniPlus::init()
{
    _device->set_retries(0);
    return check_firmware() && configure();
}

bool QX_RangeFinder_Benewake_TFMiniPlus::check_firmware()
{
    if (!send(CMD_READ_VERSION)) {
        return false;
    }
    hal.scheduler->delay(COMMAND_MS);

    uint8_t answer[VERSION_SIZE] = {};
    ByteReader in(answer);
    if (!receive(answer) || in.u24_be() != VERSION_HEADER || !ends_in_byte_sum(answer)) {
        return false;
    }
    const unsigned patch = in.u8();
    const unsigned minor = in.u8();
    const unsigned major = in.u8();
    if (version_number(major, minor, patch) < version_number(2, 0, 3)) {
        send_text(MAV_SEVERITY_ERROR, "TFMini: FW ver %u.%u.%u (need>=2.0.3)", major, minor, patch);
        return false;
    }
    hal.console->printf("TFMiniPlus: found fw version %u.%u.%u\n", major, minor, patch);
    return true;
}

bool QX_RangeFinder_Benewake_TFMiniPlus::configure()
{
    for (const std::span<const uint8_t> command : CONFIGURATION) {
        if (!send(command)) {
            hal.console->printf("TFMiniPlus: Unable to set configuration register %u\n",
                                unsigned{command[COMMAND_ID_OFFSET]});
            return false;
        }
        hal.scheduler->delay(COMMAND_MS);
    }
    send(CMD_END_CONFIGURATION);
    return true;
}

void QX_RangeFinder_Benewake_TFMiniPlus::start_sampling()
{
    hal.scheduler->delay(COMMAND_MS);
    sample_every(SAMPLE_PERIOD_MS);
}

void QX_RangeFinder_Benewake_TFMiniPlus::sample()
{
    uint8_t frame[FRAME_SIZE] = {};
    ByteReader in(frame);
    if (!send(CMD_OBTAIN_FRAME) || !receive(frame) || in.u16_le() != FRAME_HEADER || !ends_in_byte_sum(frame)) {
        return;
    }
    const uint16_t distance_cm = in.u16_le();
    const uint16_t strength = in.u16_le();
    if (distance_cm <= FARTHEST_CM && strength >= LEAST_STRENGTH && strength != SATURATED_STRENGTH) {
        accumulate(distance_cm < NEAREST_CM ? NEAREST_CM : distance_cm);
    } else {
        accumulate(out_of_range_cm(FARTHEST_CM), true);
    }
}

void QX_RangeFinder_Benewake_TFMiniPlus::update()
{
    publish_mean();
    lapse_after(TIMEOUT_MS);
}
