#pragma once

#include "accessories/telemetry/msp/sensor_data.h"
#include "sensors/inertial/common/test/helpers.h"
#include "sensors/inertial/compass/compass.h"
#include "sensors/inertial/compass/context.h"
#include "tests/support/status_texts.h"

namespace test {

/// The rest of the vehicle, as the test would have it.
struct Surroundings : CompassContext {
    std::optional<Location> position() const override { return ahrs_position; }
    Matrix3f dcm_attitude() const override { return attitude; }
    std::optional<Location> gnss_position(GPS_FixStatus) const override { return fix; }
    std::optional<float> battery_current_a() const override { return current_a; }
    std::optional<uint8_t> external_ahrs_port() const override { return ahrs_port; }

    Vector3f attitude_rad() const override
    {
        Vector3f euler;
        attitude.to_euler(&euler.x, &euler.y, &euler.z);
        return euler;
    }

    std::optional<uint8_t> motor_channel(uint8_t motor) const override
    {
        return motor < motors ? std::optional(motor) : std::nullopt;
    }

    Matrix3f attitude = Matrix3f::identity();
    std::optional<Location> ahrs_position;
    std::optional<Location> fix;
    std::optional<float> current_a;
    std::optional<uint8_t> ahrs_port;
    uint8_t motors = 0;
};

/// Where the simulation plays, and the field that the world model gives there.
inline constexpr Location HOME{500'000'000, 0, 0, Location::AltFrame::ABSOLUTE};
inline constexpr Vector3f HOME_FIELD{203.322f, 0.279f, 438.903f};

constexpr int32_t msp_id(uint8_t instance)
{
    return instance * 256 + 5;
}

/// The front end with whatever the storage holds. Compasses that are fed over MSP read exactly what the test says.
class CompassBench {
public:
    static constexpr uint16_t PARAMETER_KEY = 31;

    explicit CompassBench(Params::Settings settings = {})
    {
        params.add("COMPASS_", compass, PARAMETER_KEY);
        params.load();
        params.set(settings);
    }
    ~CompassBench() { QX_Param::save_io_handler(); }

    void start(std::initializer_list<uint8_t> msp_instances = {})
    {
        for (const uint8_t instance : msp_instances) {
            feed(instance, {});
        }
        compass.init();
    }

    void feed(uint8_t instance, const Vector3f& field)
    {
        const auto counts = [](float value) { return static_cast<int16_t>(std::lround(value)); };
        compass.handle_msp({instance, 0, counts(field.x), counts(field.y), counts(field.z)});
    }

    /// What the first slot makes of one reading from MSP compass 0.
    Vector3f measure(const Vector3f& field)
    {
        feed(0, field);
        compass.read();
        return compass.get_field(0);
    }

    void run(Duration duration)
    {
        run_for(duration, 100ms, [this] { compass.read(); });
    }

    /// Empty when the compasses are fit for arming.
    std::string complaint()
    {
        QX_Param::save_io_handler();
        char reason[50] = "";
        return compass.configured(reason, sizeof reason) ? "" : reason;
    }

    StatusTexts texts;
    Surroundings vehicle;
    Compass& compass = *new Compass(vehicle); // it lives as long as its threads, which is for good
    Params params;
};

} // namespace test
