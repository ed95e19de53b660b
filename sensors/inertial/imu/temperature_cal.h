#pragma once

#include "core/filter/low_pass_filter_2p.h"
#include "core/math/poly_fit.h"
#include "core/math/vector3.h"
#include "core/param/param.h"
#include "sensors/inertial/imu/channel.h"

#include <array>
#include <optional>

/// Corrects one IMU for its temperature with a cubic on each axis, and learns those cubics while the vehicle stands
/// still and warms up. Runs on the IMU's sample thread.
class ImuTemperatureCal {
public:
    QX_HAS_PARAMS(ImuTemperatureCal);

    enum class Mode : int8_t { DISABLED = 0, CORRECTING = 1, LEARNING = 2 };

    /// Of the first, second and third power of the distance from 35 °C, times a million.
    using Coefficients = std::array<QX_ParamVector3f, 3>;

    explicit ImuTemperatureCal(uint8_t instance);

    /// Any thread.
    bool learning() const { return _mode.as<Mode>() == Mode::LEARNING; }

    /// Removes the drift since `calibration_temperature_c`, at which the offsets were taken.
    void correct_accel(float temperature_c, float calibration_temperature_c, Vector3f& accel) const;
    void correct_gyro(float temperature_c, float calibration_temperature_c, Vector3f& gyro) const;

    /// Every setting that the corrections are made from, as stored, so that a change of any is seen.
    using Settings = std::array<uint32_t, 12>;
    Settings settings(ImuSensorType type) const;

    /// What those take off a sample now; zero while no correction is made.
    Vector3f accel_correction(float temperature_c, float calibration_temperature_c) const;
    Vector3f gyro_correction(float temperature_c, float calibration_temperature_c) const;

    /// Take uncorrected samples and a measured temperature. The first accelerometer sample starts the run.
    void update_accel_learning(const Vector3f& accel, float temperature_c);
    void update_gyro_learning(const Vector3f& gyro, float temperature_c);

    /// Whether a station, a script or a file may give an IMU this temperature of its offsets' calibration.
    static bool is_acceptable_calibration_temperature(float temperature_c);

    static Vector3f polynomial_eval(float t, const Coefficients& coefficients);

private:
    class Learn {
    public:
        Learn(ImuTemperatureCal& owner, float start_temperature_c);

        void add_sample(const Vector3f& sample, float temperature_c, ImuSensorType type);

    private:
        /// Samples are averaged over steps of half a degree, and each average is one point of the fit.
        struct State {
            float last_temperature_c = 0.0f;
            std::optional<uint32_t> last_point_ms;
            Vector3d sum{}; ///< A step can take minutes: a float would lose the drift under gravity.
            uint32_t sum_count = 0;
            LowPassFilter2p<double> temperature_filter;
            PolyFit<> fit;
        };

        State& state(ImuSensorType type) { return _states[static_cast<uint8_t>(type)]; }
        bool risen_enough(float temperature_c) const;
        void add_point(float temperature_c, ImuSensorType type);
        bool save_calibration(float temperature_c);
        void finish_calibration(float temperature_c);

        ImuTemperatureCal& _owner;
        std::array<State, 2> _states{};
        float _start_temperature_c = 0.0f;
        float _target_temperature_c = 0.0f;
        uint32_t _last_save_ms = 0;
        Vector3f _accel_start{}; ///< Gravity is in the samples, so only the change from here is fitted.
    };

    Vector3f correction(const Coefficients& coefficients, float temperature_c, float calibration_temperature_c) const;

    /// As the operator counts, from 1.
    unsigned imu_number() const { return _instance + 1U; }

    const uint8_t _instance;
    QX_ParamInt8 _mode;
    QX_ParamFloat _min_temperature_c;
    QX_ParamFloat _max_temperature_c;
    Coefficients _accel_coefficients;
    Coefficients _gyro_coefficients;
    std::optional<Learn> _learn;
};
