#pragma once

#include "sim/chips/ads1115.h"
#include "sim/chips/bmp280.h"
#include "sim/chips/compasses.h"
#include "sim/chips/gpio_block.h"
#include "sim/chips/icm20602.h"
#include "sim/chips/led.h"
#include "sim/chips/pca9685.h"
#include "sim/chips/water_sensors.h"
#include "sim/peers/echo_sounder.h"
#include "sim/peers/gnss_receiver.h"

#include <string_view>

namespace sim {

struct BoardOptions {
    Layout layout = Layout::VECTORED;
    uint64_t seed = 1;
};

enum class BusKind { I2C, SPI };

/// A chip's place on a bus.
class Socket : public Chip {
public:
    Socket(const char* chip_name, BusKind bus_kind, uint8_t bus_number, uint8_t bus_address, Chip& chip)
        : name(chip_name), kind(bus_kind), bus(bus_number), address(bus_address), _chip(chip)
    {
    }

    /// A dead chip fails on I2C. SPI has no acknowledgement, so there it reads as zeros.
    bool transfer(std::span<const uint8_t> send, std::span<uint8_t> receive) override;

    const char* const name; ///< the part number in lower case
    const BusKind kind;
    const uint8_t bus;
    const uint8_t address; ///< on SPI, the chip select
    bool dead = false;

private:
    Chip& _chip;
};

/// The hull and everything aboard that the autopilot talks to. It has no clock and no lock: whoever runs it, on the
/// wall clock or the virtual one, brings both.
class Board {
public:
    static constexpr uint64_t STEP_US = 1000;

    explicit Board(const BoardOptions& options = {});
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    /// Runs the hull and the chips' clocks, in whole steps, up to this time since power-on.
    void advance_to(uint64_t time_us);

    std::span<Socket> sockets() { return _sockets; }

    /// Null where there is no such chip.
    Socket* find(std::string_view name);
    Socket* find(BusKind kind, unsigned bus, unsigned address);

    uint32_t read_gpio_register(size_t word) const;
    void write_gpio_register(size_t word, uint32_t value);

private:
    Noise _seeds;

public:
    World world;

    PCA9685 pwm;
    ADS1115 adc{world, _seeds.fork()};
    ICM20602 imu{world, _seeds.fork()};
    BMP280 barometer{world, _seeds.fork()};
    MS5837 depth_sensor{world, _seeds.fork()};
    TSYS01 thermometer{world, _seeds.fork()};
    AK09916 i2c_compass{world, _seeds.fork()};
    MMC5983 spi_compass{world, _seeds.fork()};
    Led led;

    GnssReceiver gnss{world, _seeds.fork()};
    EchoSounder sounder{world, _seeds.fork()};

private:
    uint32_t outside_levels() const;

    GpioBlock _gpio;
    std::array<Socket, 9> _sockets{{
        {"pca9685", BusKind::I2C, 4, 0x40, pwm},
        {"ads1115", BusKind::I2C, 1, 0x48, adc},
        {"bmp280", BusKind::I2C, 1, 0x76, barometer},
        {"ak09916", BusKind::I2C, 1, 0x0C, i2c_compass},
        {"ms5837", BusKind::I2C, 6, 0x76, depth_sensor},
        {"tsys01", BusKind::I2C, 6, 0x77, thermometer},
        {"led", BusKind::SPI, 0, 0, led},
        {"mmc5983", BusKind::SPI, 1, 1, spi_compass},
        {"icm20602", BusKind::SPI, 1, 2, imu},
    }};
};

} // namespace sim
