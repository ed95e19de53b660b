// What a barometer in air makes of its pressure: the standard atmosphere, and the error from moving through it.

#include "core/math/scalar.h"
#include "estimation/ahrs/ahrs.h"
#include "sensors/inertial/airspeed/airspeed.h"
#include "sensors/inertial/baro/baro.h"
#include "sensors/inertial/baro/standard_air.h"

using namespace standard_air;

namespace {

constexpr float LAPSE_RATE_K_PER_M = 0.0065f;
// The inverse of the lapse rate, 1 / 0.0065, so the two must change together.
constexpr float METRES_PER_KELVIN = 153.8462f;
constexpr float PRESSURE_EXPONENT = 0.190259f;

constexpr float EAS2TAS_REFRESH_M = 25;
constexpr float MAX_EXTERNAL_TEMPERATURE = 35; // anything warmer is the electronics' own heat

} // namespace

float QX_Baro::get_ground_temperature() const
{
    // A user setting of 0 counts as not set and gives way to the guess.
    return is_zero(_user_ground_temperature) ? _guessed_ground_temperature.load() : _user_ground_temperature.get();
}

float QX_Baro::get_external_temperature(uint8_t instance) const
{
    // A speed sensor's thermometer is out in the flow, away from the warmth of the electronics.
    const QX_Airspeed* airspeed = QX::airspeed();
    if (float temperature = 0; airspeed != nullptr && airspeed->healthy() && airspeed->get_temperature(temperature)) {
        return temperature;
    }
    // The cap is for this sensor alone: 48 becomes 35 and 20 stays 20, while the speed sensor's
    // value above is returned uncapped.
    return std::fmin(get_temperature(instance), MAX_EXTERNAL_TEMPERATURE);
}

float QX_Baro::get_altitude_difference(float base_pressure_pa, float pressure_pa) const
{
    const float ground_temperature_k = get_ground_temperature() + ZERO_CELSIUS_K;
    // Positive when the pressure is below the base. expm1 keeps the digits that 1 - pow would lose
    // when the two pressures are nearly equal. With 15 degrees at the ground, a pressure ratio of
    // 0.9 gives about 880 m.
    return METRES_PER_KELVIN * ground_temperature_k *
           -std::expm1(PRESSURE_EXPONENT * std::log(pressure_pa / base_pressure_pa));
}

float QX_Baro::get_EAS2TAS()
{
    // update already holds this semaphore when it gets here through wind_pressure_correction, so
    // its holder must be able to take it again.
    WITH_SEMAPHORE(_semaphore);
    const float altitude_m = get_altitude();
    // Before the first result both altitudes can be 0, and then only the zero test forces the
    // computation.
    if (std::fabs(altitude_m - _eas2tas_altitude_m) < EAS2TAS_REFRESH_M && !is_zero(_eas2tas)) {
        return _eas2tas;
    }
    if (is_zero(get_pressure())) {
        return 1;
    }
    const float temperature_k = get_ground_temperature() + ZERO_CELSIUS_K - LAPSE_RATE_K_PER_M * altitude_m;
    const float ratio_squared = SEA_LEVEL_DENSITY_KGM3 / density_kgm3(get_pressure(), temperature_k);
    // Far enough up, the lapse takes the temperature to zero or below. The 1 returned is not
    // cached, so the next call tries again.
    if (!is_positive(ratio_squared)) {
        return 1;
    }
    _eas2tas = std::sqrt(ratio_squared);
    _eas2tas_altitude_m = altitude_m;
    return _eas2tas;
}

float QX_Baro::get_air_density_ratio()
{
    const float eas2tas = get_EAS2TAS();
    return eas2tas > 0 ? 1 / (eas2tas * eas2tas) : 1;
}

float QX_Baro::wind_pressure_correction(uint8_t instance)
{
    const QX_AHRS* const ahrs = QX_AHRS::get_singleton();
    Vector3f airspeed_ms;
    if (sensor(instance).wind_coeff.enable == 0 || ahrs == nullptr || !ahrs->airspeed_vector_true(airspeed_ms)) {
        return 0;
    }
    return wind_pressure_error(instance, airspeed_ms.x, airspeed_ms.y);
}

float QX_Baro::wind_pressure_error(uint8_t instance, float forward_ms, float right_ms)
{
    const WindCoefficients& wind = sensor(instance).wind_coeff;
    if (wind.enable == 0) {
        return 0;
    }
    // Squaring drops the sign, so the sign picks the coefficient: -10 forward with a backward
    // coefficient of 0.2 gives 20, and 5 right with 0.1 adds 2.5.
    const float error = (is_positive(forward_ms) ? wind.forward : wind.backward) * forward_ms * forward_ms +
                        (is_positive(right_ms) ? wind.right : wind.left) * right_ms * right_ms;
    return error * 0.5f * SEA_LEVEL_DENSITY_KGM3 * get_air_density_ratio();
}
