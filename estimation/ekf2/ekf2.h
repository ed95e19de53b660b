#pragma once

#include "estimation/ekf2/shared.h"
#include "estimation/ekf_common/front_end.h"

/// The second-generation navigation filter. It runs whenever EK2_ENABLE is set, in place of the third or beside it. Its
/// base has most of the commands and queries, and says how to read them.
class NavEKF2 final : public ekf::FrontEnd {
public:
    QX_HAS_PARAMS(NavEKF2);

    NavEKF2();

    /// Creates and starts the lanes. Call it for every inertial sample until it is true, which takes half a second.
    /// Lanes that have started only read their sensors.
    bool InitialiseFilter();

    /// Runs the lanes and chooses the primary. For every inertial sample, once started.
    void UpdateFilter();

    /// Switches to a better lane now if there is one, at most every five seconds.
    void checkLaneSwitch();

    /// False, with the reason in `failure`, when the filter is not fit to arm with.
    bool pre_arm_check(char* failure, uint8_t failure_size) const { return lanes_are_healthy(failure, failure_size); }

    /// Writes the lanes' records, at most once per inertial sample.
    void Log_Write();

    bool configuredToUseGPSForPosXY() const override { return _shared.params.uses_gps(); }
    bool isExtNavUsedForYaw() const;

    /// Measurement minus truth. The other two axes' biases are not estimated.
    void getAccelZBias(int8_t instance, float& bias_mss) const;

private:
    bool create_lanes();
    bool set_up_lanes();
    void select_primary(const std::array<bool, MAX_LANES>& may_predict);
    bool coreBetterScore(uint8_t candidate, uint8_t current) const;

    ekf2::Shared _shared;
    bool _allocation_failed = false; ///< for good
};
