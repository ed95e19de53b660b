#pragma once

#include "platform/hal/i2c_device.h"
#include "platform/hal/spi_device.h"

namespace test {

/// What `hal.i2c_mgr` and `hal.spi` point to. Tests use tests/support/buses.h.
QX_HAL::I2CDeviceManager& i2c_manager();
QX_HAL::SPIDeviceManager& spi_manager();

} // namespace test
