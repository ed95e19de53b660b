#pragma once

#include "estimation/ekf3/shared.h"
#include "estimation/ekf_common/front_end.h"

class NavEKF3_core;

/// The third-generation navigation filter. Its base has most of the commands and queries, and says how to read them.
class NavEKF3 final : public ekf::FrontEnd {
public:
    QX_HAS_PARAMS(NavEKF3);
    static const QX_Param::GroupInfo var_info2[];

    NavEKF3();

    /// Creates and starts the lanes. Call it for every inertial sample until it is true, which takes a second or more.
    bool InitialiseFilter();

    /// Runs the lanes and chooses the primary. For every inertial sample, once started.
    void UpdateFilter();

    /// Switches to a better lane now if there is one, at most every five seconds.
    void checkLaneSwitch();

    /// Makes source set 0, 1 or 2 the active one.
    void setPosVelYawSourceSet(uint8_t set) { _shared.sources.setPosVelYawSourceSet(set); }

    /// False, with the reason in `failure`, when the filter is not fit to arm with.
    bool pre_arm_check(bool requires_position, char* failure, uint8_t failure_size) const;

    /// Motion over one interval in body axes, with a quality from 0 to 100.
    void writeBodyFrameOdom(float quality, const Vector3f& delta_position_m, const Vector3f& delta_angle_rad,
                            float delta_time_s, uint32_t time_ms, uint16_t delay_ms, const Vector3f& sensor_offset_m);

    /// Derives the source sets from the parameters that they replaced, unless they have been stored.
    void convert_parameters();

    /// Writes the lanes' records, at most once per inertial sample.
    void Log_Write();

    const NavEKF3_core* lane(int8_t instance) const;
    bool configuredToUseGPSForPosXY() const override;
    bool using_external_yaw() const;

    /// Measurement minus truth.
    void getAccelBias(int8_t instance, Vector3f& bias_mss) const;

    /// The airspeed sensor in use; 255 while there are no lanes.
    uint8_t getActiveAirspeed(int8_t instance) const;

    /// How well the velocity from GNSS or external navigation agrees with the filter, whether or not it is being fused.
    /// False without a measurement in the last half second.
    bool getVelInnovationsAndVariancesForSource(int8_t instance, QX_NavEKF_Source::SourceXY source,
                                                Vector3f& innovations, Vector3f& variances) const;

private:
    struct LaneRecord {
        bool setup_required = true;
        float error_score = 0;
        float relative_error = 0;     ///< the sum of its leads and lags against the primary, within -1 to 1
        uint64_t last_primary_us = 0; ///< a deposed lane waits as long as a new one
    };

    bool create_lanes();
    bool set_up_lanes();
    void select_primary();
    void update_relative_errors();
    bool coreBetterScore(uint8_t candidate, uint8_t current) const;
    void switch_primary(uint8_t new_primary);
    uint8_t configured_primary() const;

    ekf3::Shared _shared;
    std::array<LaneRecord, MAX_LANES> _records{};
};
