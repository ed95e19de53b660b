#pragma once

#include "sensors/positioning/rangefinder/i2c_backend.h"

/// The LidarLite family. The instance's TYPE names the hardware, or leaves it to be asked.
class QX_RangeFinder_PulsedLightLRF : public QX_RangeFinder_Backend_I2C {
public:
    static constexpr uint8_t ADDRESS = 0x62;

    using QX_RangeFinder_Backend_I2C::QX_RangeFinder_Backend_I2C;

    void update() override { publish_latest(); }

private:
    /// V2 measures by itself; the others once for each command.
    enum class Hardware : uint8_t { V1, V2, V3HP };

    bool init() override;
    void start_sampling() override { sample_every(20); }
    void sample() override;

    std::optional<Hardware> identify();
    bool configure();
    bool start_measurement();
    void collect();

    Hardware _hardware = Hardware::V1;
    bool _measuring = false;
    uint16_t _last_raw_cm = 0;
};
