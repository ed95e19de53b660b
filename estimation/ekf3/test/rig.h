#pragma once

#include "estimation/ekf3/core.h"
#include "estimation/ekf3/ekf3.h"
#include "estimation/ekf_common/test/filter_rig.h"

struct Rig : FilterRig<NavEKF3> {
    explicit Rig(const test::Equipment& equipment = {}, test::Params::Settings settings = {})
        : FilterRig(equipment, "EK3_", {{"EK3_ALT_M_NSE", 0.1f}, {"EK3_SRC1_VELZ", 0}})
    {
        params.set(settings);
    }
};

struct WheelProbe {
    static void write(NavEKF3& filter, const ekf3::wheel_odm_elements& wheel)
    {
        const_cast<NavEKF3_core*>(filter.lane(-1))->storedWheelOdm.push(wheel);
    }
};
