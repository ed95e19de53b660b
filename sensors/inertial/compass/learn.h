#pragma once

#include "core/math/matrix3.h"
#include "core/math/vector3.h"

#include <array>
#include <atomic>
#include <cstdint>

class Compass;

/// Learns the offsets while the vehicle is under way, from the field that the world model expects. The heading is not
/// known without a calibrated compass, so it tries 72 of them: under the right one, every sample implies the same
/// offsets.
class CompassLearn {
public:
    explicit CompassLearn(Compass& compass);

    /// Main thread, while COMPASS_LEARN asks for it.
    void update();

private:
    static constexpr uint8_t NUM_GUESSES = 72;

    struct sample {
        Vector3f field;
        Vector3f offsets; ///< In force when the field was measured.
        Vector3f attitude_rad;
    };

    /// That the true heading is so much more than the AHRS's.
    struct Guess {
        Vector3f offsets;
        float error = 0.0f; ///< How far its samples scatter, milligauss.
    };

    struct Result {
        Vector3f best_offsets;
        float best_error = 0.0f;
        float best_yaw_deg = 0.0f;
        float worst_error = 0.0f;
    };

    bool in_use(uint8_t slot) const;
    bool find_earth_field();
    void apply_offsets();
    bool converged() const;
    void finish();

    void io_timer();
    void process_sample(const sample& s);
    void report_progress();

    Compass& _compass;
    bool _have_earth_field = false;
    Vector3f _last_field{};

    /// What follows belongs to the I/O thread while this is set, and to the main thread while it is clear.
    std::atomic<bool> _sample_available{false};
    sample _new_sample;
    uint32_t _sample_count = 0;
    Vector3f _earth_field{}; ///< North, east and down, milligauss.
    Matrix3f _mat;           ///< Undoes the first compass's soft-iron correction.
    std::array<Guess, NUM_GUESSES> _guesses{};
    Result _result;
    uint32_t _last_progress_ms = 0;
};
