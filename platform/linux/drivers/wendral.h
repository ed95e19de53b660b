#pragma once

#include "platform/linux/drivers/analog_in_ads1115.h"
#include "platform/linux/drivers/gpio_wendral.h"
#include "platform/linux/drivers/pca9685.h"

/// The companion board's drivers, wired as the board is.
struct Wendral {
    static constexpr uint8_t OUTPUT_ENABLE_PIN = 26;
    static constexpr uint8_t LEAK_PIN = 27;
    static constexpr uint8_t PWM_BUS = 4;
    static constexpr uint8_t PWM_ADDRESS = 0x40;
    static constexpr uint32_t PWM_CLOCK_HZ = 24576000;

    /// Opens the PWM controller's bus, but sends nothing. The controller is its driver's alone from here on, before
    /// any other driver can be pointed at it.
    Wendral(std::function<int()> rpi_version, QX_HAL::I2CDeviceManager& i2c)
        : rcout(i2c.get_sole_device(PWM_BUS, PWM_ADDRESS), PWM_CLOCK_HZ, 0, OUTPUT_ENABLE_PIN),
          gpio(std::move(rpi_version), OUTPUT_ENABLE_PIN, LEAK_PIN)
    {
    }
    Wendral(int rpi_version, QX_HAL::I2CDeviceManager& i2c) : Wendral([rpi_version] { return rpi_version; }, i2c) {}

    Linux::RCOutput_PCA9685 rcout; ///< first, so that it holds its chip before the others are made
    AnalogIn_ADS1115 analogin;
    GPIO_Wendral gpio;
};
