#pragma once

#include "platform/hal/device.h"

namespace QX_HAL {

class SPIDevice : public Device {
public:
    SPIDevice() : Device(BUS_TYPE_SPI) {}

    /// Sends and receives `length` bytes at the same time.
    virtual bool transfer_fullduplex(const uint8_t* send, uint8_t* recv, uint32_t length) = 0;

    virtual bool clock_pulse(uint32_t /*count*/) { return false; }
    virtual void set_slowdown(uint8_t /*factor*/) {}
    bool adjust_periodic_callback(PeriodicHandle /*handle*/, uint32_t /*period_us*/) override { return false; }
};

class SPIDeviceManager {
public:
    virtual ~SPIDeviceManager() = default;

    /// Null when the board has no device of this name.
    virtual OwnPtr<SPIDevice> get_device(const char* /*name*/) { return nullptr; }

    virtual uint8_t get_count() { return 0; }
    virtual const char* get_device_name(uint8_t /*index*/) { return nullptr; }
};

} // namespace QX_HAL
