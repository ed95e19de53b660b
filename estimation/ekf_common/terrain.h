#pragma once

// What looks at the ground below the vehicle: the rangefinders, optical flow and the estimate of the terrain's level.

#include "estimation/ekf_common/buffers.h"
#include "estimation/ekf_common/inertial.h"

#include <array>
#include <optional>

struct QX_DAL_RangeFinder;

struct range_elements {
    uint32_t stamp_ms = 0;
    double rng = 0; ///< m
    uint8_t sensor_idx = 0;
};

/// The apparent rotation of the ground, in rad/s about the body's X and Y axes.
struct of_elements {
    uint32_t stamp_ms = 0;
    Vector2d flowRadXY;     ///< as measured
    Vector2d flowRadXYcomp; ///< without the part that the body's rotation causes
    Vector3d bodyRadXYZ;    ///< the body's rotation
    Vector3d body_offset;   ///< the sensor's place in the body, m
};

namespace ekf {

/// Reads the first two rangefinders if they face down, and passes on the median of each one's last three ranges.
class RangeIntake {
public:
    /// Lets the first reading wait a full interval.
    void start(uint32_t now_ms) { _last_read_ms = now_ms; }

    /// Gives the sensors the benefit of the doubt, as if one had just been valid.
    void assume_valid(uint32_t now_ms) { _last_valid_ms = now_ms; }

    /// Before take-off, a sensor that has too few recent ranges is taken to be on the ground.
    void readRangeFinder(const QX_DAL_RangeFinder& sensors, uint32_t now_ms, bool takeoff_detected,
                         ekf_ring_buffer<range_elements>& store);

    /// The range that the sensor reads on the ground, m.
    double rngOnGnd() const { return _range_on_ground_m; }
    const range_elements& rangeDataNew() const { return _newest; }
    uint32_t rngValidMeaTime_ms() const { return _last_valid_ms; }

private:
    static constexpr double LEAST_GROUND_RANGE_M = 0.05;

    struct History {
        void add(const range_elements& sample);
        bool is_recent(uint32_t now_ms) const;
        const range_elements& median() const;

        std::array<range_elements, 3> samples{};
        uint8_t newest = 0;
    };

    std::array<History, 2> _histories{};
    range_elements _newest;
    double _range_on_ground_m = LEAST_GROUND_RANGE_M;
    uint32_t _last_read_ms = 0;
    uint32_t _last_valid_ms = 0;
};

/// The flow that a sensor moving at this velocity in body axes sees at this range.
inline Vector2d predicted_flow(const Vector3d& body_velocity_ms, double range_m)
{
    return Vector2d(body_velocity_ms.y, -body_velocity_ms.x) / range_m;
}

/// A one-state filter of the terrain's down position, beside the main filter.
struct TerrainEstimator {
    /// The main filter's view of the vehicle.
    struct Vehicle {
        output_elements states;
        Matrix3d Tnb;
        double range_on_ground_m = 0;
    };

    /// Lets the variance grow with the distance travelled and with the doubt about the vehicle's own climb.
    void predict(const Vector3d& position_m, double down_velocity_variance, double gradient, uint32_t now_ms);

    /// A range that fails its gate is taken outright while none has been taken yet, or none for five seconds: the
    /// bottom under a vehicle that starts afloat may be far below the guess that the estimate starts from.
    void fuse_range(const Vehicle& vehicle, double range_m, double variance, double gate_percent, uint32_t now_ms);
    void fuse_flow(const Vehicle& vehicle, const Vector2d& compensated_flow_rads, double variance, double gate_percent);

    /// Until a range says otherwise, which the next one may at once.
    void assume_standing_on_it(double down_m, double range_on_ground_m)
    {
        terrainState = down_m + range_on_ground_m;
        last_range_pass_ms.reset();
    }

    /// The terrain cannot be nearer than when the vehicle stands on it.
    void keep_below(double down_m, double range_on_ground_m)
    {
        terrainState = std::fmax(terrainState, down_m + range_on_ground_m);
    }

    /// Along the body's Z axis.
    double predicted_range(const Vehicle& vehicle) const
    {
        return std::fmax(vehicle.range_on_ground_m, terrainState - vehicle.states.position.z) / vehicle.Tnb[2][2];
    }

    double terrainState = 0; ///< m, down
    double variance_m2 = 0;
    double range_innovation_m = 0;
    double auxRngTestRatio = 0;
    Vector2d flow_innovation_rads;
    Vector2d last_position_m;
    uint32_t last_predict_ms = 0;
    std::optional<uint32_t> last_range_pass_ms; ///< empty until a range has been taken
};

} // namespace ekf
