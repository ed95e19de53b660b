#pragma once

#include "sensors/positioning/rangefinder/i2c_backend.h"

/// LightWare lasers on I2C: the SF20's text protocol, or the registers of the older models.
class QX_RangeFinder_LightWareI2C : public QX_RangeFinder_Backend_I2C {
public:
    static constexpr uint16_t BOOT_TIME_MS = 1500;

    using QX_RangeFinder_Backend_I2C::QX_RangeFinder_Backend_I2C;

    void update() override { publish_latest(); }

private:
    bool init() override;
    void start_sampling() override { sample_every(50); }
    void sample() override;

    bool init_text();
    void print_version();
    bool command(const char* request, const char* expected);
    bool send_line(const char* line);

    /// Sends `request` and fills `answer` with a reply that begins with the first two characters of `opening`.
    bool ask(const char* request, const char* opening, std::span<uint8_t> answer);
    bool await_answer(const char* opening);
    /// Each sets `nothing_seen` when the sensor saw nothing.
    std::optional<uint16_t> read_text(bool& nothing_seen);

    bool init_legacy();
    std::optional<uint16_t> read_legacy(bool& nothing_seen);

    bool _speaks_text = false;
};
