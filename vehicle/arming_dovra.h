#pragma once

#include "vehicle/arming/arming.h"

class Dovra;

/// Adds the vehicle's own checks, and all that must happen as the thrusters become live or dead.
class QX_Arming_Dovra final : public QX_Arming {
public:
    explicit QX_Arming_Dovra(Dovra& vehicle) : _vehicle(vehicle) {}

    bool arm(Method method, bool do_arming_checks = true) override;
    bool disarm(Method method, bool do_disarm_checks = true) override;

    /// Disarms even when the motors have already been stopped from elsewhere.
    bool finish_disarm(Method method);

    bool pre_arm_checks(bool report) override;
    bool rc_calibration_checks(bool report) override;

private:
    bool ins_checks(bool report) override;
    bool resting_gyro_checks(bool report);
    bool resting_accel_checks(bool report);
    bool throttle_reads_neutral_at_rest() const;
    void become_armed();
    void save_learned_compass_offsets();

    Dovra& _vehicle;
    bool _arming_in_progress = false;
};
