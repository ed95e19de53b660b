/*
 * Commands a ping before every reading: init() makes one complete ping to prove that the sensor
 * answers, then starts another for the first sample() to collect.
 */
#include "sensors/positioning/rangefinder/drivers/maxsonar_i2c.h"

#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"

namespace {

constexpr uint8_t CMD_TAKE_RANGE = 0x51;
constexpr uint32_t TIMEOUT_MS = 300;

} // namespace

bool QX_RangeFinder_MaxsonarI2CXL::init()
{
    if (!send(CMD_TAKE_RANGE)) {
        return false;
    }
    hal.scheduler->delay(PING_MS);
    return receive_word() && send(CMD_TAKE_RANGE);
}

void QX_RangeFinder_MaxsonarI2CXL::sample()
{
    if (const std::optional<uint16_t> distance_cm = receive_word()) {
        // Sent only after a successful read.
        send(CMD_TAKE_RANGE);
        hand_over(distance_cm);
    }
}

void QX_RangeFinder_MaxsonarI2CXL::update()
{
    publish_latest();
    lapse_after(TIMEOUT_MS);
}
