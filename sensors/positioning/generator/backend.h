#pragma once

#include "sensors/positioning/generator/generator.h"

enum mavlink_channel_t : uint8_t;

namespace QX_HAL {
class UARTDriver;
}

/// The driver of one make of generator. Main thread.
class QX_Generator_Backend {
public:
    /// Takes the generator's serial port, and tells the front end what the device measures.
    QX_Generator_Backend(QX_Generator& frontend, const QX_Generator::Capabilities& capabilities);
    virtual ~QX_Generator_Backend() = default;

    virtual void init() = 0;
    virtual void update() = 0;
    virtual bool healthy() const = 0;
    virtual bool pre_arm_check(char* /*failure*/, size_t /*size*/) const { return true; }
    virtual BattFailsafeLevel update_failsafes() const { return BattFailsafeLevel::NONE; }
    virtual bool stop() { return false; }
    virtual bool idle() { return false; }
    virtual bool run() { return false; }
    virtual void send_generator_status(mavlink_channel_t /*channel*/) const {}

    /// Writes the reason for a failed check, and gives false.
    [[gnu::format(printf, 3, 4)]] static bool refuse(char* failure, size_t size, const char* format, ...);

protected:
    /// The generators' records are written whenever anything at all is logged.
    static constexpr uint32_t ANY_LOG_BIT = 0xFFFF;

    static uint32_t baud_rate();

    /// Publishes the readings and the health.
    void update_frontend();

    /// Null when no port is set to the generator protocol.
    QX_HAL::UARTDriver* const _port;
    QX_Generator::Readings _readings;

private:
    QX_Generator& _frontend;
};
