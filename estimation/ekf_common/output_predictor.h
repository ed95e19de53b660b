#pragma once

#include "estimation/ekf_common/buffers.h"
#include "estimation/ekf_common/inertial.h"

namespace ekf {

/// The filter's states lag by the longest sensor delay. This carries them to the present: it integrates every new IMU
/// sample, remembers its solutions for as long as the filter lags, and steers itself so that the oldest of them agrees
/// with the filter.
class OutputPredictor {
public:
    struct Timing {
        double horizon_delay_s = 0; ///< by which the filter's states lag the newest IMU sample
        double imu_dt_s = 0;
        double prediction_dt_s = 0;
        double time_constant_s = 0; ///< of the velocity and position tracking
    };

    /// `length` is that of the lane's IMU history. False without memory.
    bool init(uint8_t length) { return storedOutput.init(length); }

    /// Forgets everything, as for a lane that starts afresh.
    void reset();

    /// For every IMU sample, whose biases have been removed. `imu_offset_m` is where the IMU sits in the body, and
    /// `climb_filter_hz` the bandwidth of the filter behind down_rate_ms().
    void predict(const imu_elements& imu, const Vector3d& imu_offset_m, double climb_filter_hz);

    /// After every step of the filter, with its states.
    void track(const output_elements& states, const Timing& timing);

    /// Sets the whole history to the states.
    void StoreOutputReset(const output_elements& states);

    /// These pass a jump of the filter's states on to the whole history.
    void StoreQuatRotate(const QuaternionD& delta);
    void set_velocity_ne(const Vector2d& velocity_ms);
    void set_velocity_down(double velocity_ms);
    void set_position_ne(const Vector2d& position_m);
    void set_position_down(double position_m);
    void shift_position_ne(const Vector2d& change_m);
    void shift_position_down(double change_m);

    /// The present solution at the IMU.
    const output_elements& at_imu() const { return _state.outputDataNew; }

    /// The present solution at the body's origin.
    Vector3d velocity_ms() const { return at_imu().velocity + _state.velOffsetNED; }
    Vector3d position_m() const { return at_imu().position + _state.posOffsetNED; }
    const Vector3d& position_offset_m() const { return _state.posOffsetNED; }

    /// A vertical velocity that is the derivative of the vertical position, which the velocity state need not be.
    double down_rate_ms() const { return _state.vertCompFiltState.vel + _state.velOffsetNED.z; }

    /// How far the history is from the filter: in attitude (rad), velocity (m/s) and position (m).
    const Vector3d& tracking_error() const { return _state.outputTrackError; }

private:
    /// A third-order complementary filter of down position and acceleration.
    struct VerticalFilter {
        void update(double position_m, double delta_velocity_ms, double dt_s, double bandwidth_hz);

        double pos = 0;
        double vel = 0;
        double acc = 0;
    };

    struct State {
        output_elements outputDataNew;
        Vector3d delAngCorrection; ///< added to every IMU sample
        Vector3d velErrintegral;
        Vector3d posErrintegral;
        Vector3d outputTrackError;
        Vector3d velOffsetNED; ///< from the IMU to the body's origin
        Vector3d posOffsetNED;
        VerticalFilter vertCompFiltState;
    };

    template <typename Change>
    void for_each_solution(Change change);

    ekf_imu_buffer<output_elements> storedOutput;
    State _state;
};

} // namespace ekf
