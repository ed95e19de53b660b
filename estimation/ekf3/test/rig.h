/*
 * Gives the tests a filter rig with this filter's defaults, and a probe that reads and alters the
 * primary lane's internal state.
 */
#pragma once

#include "estimation/ekf3/core.h"
#include "estimation/ekf3/ekf3.h"
#include "estimation/ekf_common/test/filter_rig.h"

struct Rig : FilterRig<NavEKF3> {
    explicit Rig(const test::Equipment& equipment = {}, test::Params::Settings settings = {})
        : FilterRig(equipment, "EK3_", {{"EK3_ALT_M_NSE", 0.1f}, {"EK3_SRC1_VELZ", 0}})
    {
        // Applied after the base's two settings, so that a test can override those as well.
        params.set(settings);
    }
};

/// The primary lane's insides.
struct CoreProbe {
    // Binds to the lane that is primary now, which must exist; a probe kept across a lane switch
    // goes on showing the old one.
    explicit CoreProbe(NavEKF3& filter) : core(const_cast<NavEKF3_core&>(*filter.lane(-1))) {}

    void write_wheel(const ekf3::wheel_odm_elements& wheel) { core.storedWheelOdm.push(wheel); }

    ekf::Covariance& covariance() { return core.P; }
    void predict_covariance() { core.CovariancePrediction(); }
    uint32_t& vertical_velocity_clips() { return core.vertVelVarClipCounter; }
    double step_s() const { return core._imu.dtEkfAvg; }
    const Vector3d& gyro_bias_state() const { return core._states.gyro_bias; }
    bool yaw_estimator_runs() const { return core._gsf.EKFGSF_run_filterbank; }
    int yaw_valid_count() const { return core._gsf.EKFGSF_yaw_valid_count; }

    NavEKF3_core& core;
};
