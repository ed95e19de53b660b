#pragma once

#include "platform/hal/uart_driver.h"
#include "sensors/positioning/rangefinder/backend.h"
#include "sensors/positioning/rangefinder/mean.h"

/// A sensor on a serial port, which is polled on the main thread.
class QX_RangeFinder_Backend_Serial : public QX_RangeFinder_Backend {
public:
    using QX_RangeFinder_Backend::QX_RangeFinder_Backend;

    /// True when there is a `serial_instance`-th rangefinder port.
    static bool detect(uint8_t serial_instance);

    void init_serial(uint8_t serial_instance) override;
    void update() override;

protected:
    /// The port's configured rate, unless the sensor has a fixed one.
    virtual uint32_t initial_baudrate(uint8_t serial_instance) const;

    /// 0 leaves the port's own size.
    virtual uint16_t rx_bufsize() const { return 0; }
    virtual uint16_t tx_bufsize() const { return 0; }

    /// Takes what has arrived; true when it held a reading. Called only while there is a port.
    virtual bool get_reading(uint16_t& distance_cm) = 0;

    virtual uint16_t read_timeout_ms() const { return 200; }

    /// Hands over the bytes that are waiting now, so that a sensor that never pauses cannot hold up the loop.
    template <typename Handler>
    void for_each_byte(Handler handle)
    {
        for (uint32_t waiting = _port->available(); waiting > 0; waiting--) {
            const int16_t byte = _port->read();
            if (byte < 0) {
                break;
            }
            handle(static_cast<uint8_t>(byte));
        }
    }

    /// End a `get_reading` with the mean of its distances, if there were any: truncated from centimetres, or rounded
    /// from metres, since a decimal such as 4.2 has no exact binary form and would lose a centimetre.
    static bool truncate_mean(const Mean& distances_cm, uint16_t& distance_cm);
    static bool round_mean(const Mean& distances_m, uint16_t& distance_cm);

    /// Ends a `get_reading` that had no distance: a sensor that said it sees nothing still counts as a reading.
    bool beyond_range(bool saw_nothing, uint16_t least_cm, uint16_t& distance_cm);

    QX_HAL::UARTDriver* _port = nullptr;

private:
    bool _saw_nothing = false; ///< the reading that `get_reading` returns is `beyond_range`
};
