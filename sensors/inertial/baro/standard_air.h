#pragma once

/// The standard atmosphere, by which barometers and pitot tubes turn a pressure into a height or a speed.
namespace standard_air {

inline constexpr float ZERO_CELSIUS_K = 273.15f;
inline constexpr float GAS_CONSTANT_J_PER_KG_K = 287.26f;
inline constexpr float SEA_LEVEL_DENSITY_KGM3 = 1.225f;

constexpr float density_kgm3(float pressure_pa, float temperature_k)
{
    return pressure_pa / (GAS_CONSTANT_J_PER_KG_K * temperature_k);
}

} // namespace standard_air
